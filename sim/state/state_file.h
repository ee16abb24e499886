// Plain files of a sim root: the calibration file and the staged record
// file.  Failures throw std::system_error naming the file.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace vornsim {

// Throws std::system_error for the current errno as "WHAT PATH: reason".
[[noreturn]] void throw_file_error(const std::string& what, const std::filesystem::path& path);

// Creates the file or replaces it whole: the content is written under a
// private name beside it and renamed into place, so that a reader sees the
// old file or the new one, never an empty one, and a symbolic link planted at
// the path is replaced, not followed.
void replace_state_file(const std::filesystem::path& path, std::string_view content);

// Why `root` may not serve as a sim root, or empty when it may: the root and
// its control directory must belong to this user and be closed to writes by
// others, and the state file, when there is one, must be a regular file of
// this user closed to others.
std::string root_problem(const std::filesystem::path& root);

// Why a file shared by a root's processes (the state, a ring's state) may not
// be trusted, or empty when it may: a regular file of this user, closed to
// others.
std::string private_file_problem(const std::filesystem::path& path, const struct stat& status);

}  // namespace vornsim
