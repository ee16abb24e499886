// Plain files of a sim root: the calibration file and the staged record
// file.  Failures throw std::system_error naming the file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vornsim {

// Throws std::system_error for the current errno as "WHAT PATH: reason".
[[noreturn]] void throw_file_error(const std::string& what, const std::filesystem::path& path);

// Creates the file or replaces its content.
void replace_state_file(const std::filesystem::path& path, std::string_view content);

}  // namespace vornsim
