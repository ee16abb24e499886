/*
 * Writes and checks the plain files of a sim root. replace_state_file stages content beside its
 * target and renames it into place. root_problem checks the root, then its control directory, then
 * the state file, with owner and mode rules it shares with private_file_problem; it returns the
 * reason as text instead of throwing. Failures to write become std::system_error through
 * throw_file_error.
 */
#include "state/state_file.h"

#include "state/root_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace vornsim {
namespace fs = std::filesystem;

void throw_file_error(const std::string& what, const fs::path& path) {
    // The current errno is read here, so callers must not make another call that can fail between
    // the failing one and this.
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

void replace_state_file(const fs::path& path, std::string_view content) {
    std::string staging = path.string() + ".XXXXXX";
    // mkostemp fills in the XXXXXX in place, which is why staging is a mutable string. O_CLOEXEC
    // keeps the descriptor out of programs this process runs.
    const int fd = ::mkostemp(staging.data(), O_CLOEXEC);
    if (fd < 0) {
        throw_file_error("cannot create", staging);
    }
    const auto give_up = [&](const char* what, const fs::path& named) {
        // close and unlink can overwrite errno, so the failing step's error is saved and restored
        // before it is reported.
        const int error = errno;
        ::close(fd);
        ::unlink(staging.c_str());
        errno = error;
        throw_file_error(what, named);
    };
    std::size_t done = 0;
    // write may take fewer bytes than asked, so done advances until all are written. Empty content
    // skips the loop and installs an empty file.
    while (done < content.size()) {
        const ssize_t written = ::write(fd, content.data() + done, content.size() - done);
        if (written < 0) {
            give_up("cannot write", path);
        }
        done += static_cast<std::size_t>(written);
    }
    // Readable by the root's processes, whatever their file-creation mask.
    if (::fchmod(fd, 0644) != 0) {
        give_up("cannot set the mode of", path);
    }
    // The staging name sits in the same directory as path, so rename replaces the old file in one
    // step.
    if (::rename(staging.c_str(), path.c_str()) != 0) {
        give_up("cannot install", path);
    }
    ::close(fd);
}

namespace {

std::string mode_text(mode_t mode) {
    char text[8];
    // Keeps only the permission and special bits, so a regular file with mode 0100664 prints as
    // 0664.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string owner_problem(const fs::path& path, const struct stat& status, mode_t closed) {
    if (status.st_uid != ::geteuid()) {
        return path.string() + " belongs to another account (uid " +
               std::to_string(status.st_uid) + "); a sim root belongs to the account that " +
               "made it: use a root of your own";
    }
    // The caller passes the bits that must be clear: directories only refuse group or other write,
    // while the state file refuses every group and other bit.
    if ((status.st_mode & closed) != 0) {
        return path.string() + " is open to other accounts (mode " + mode_text(status.st_mode) +
               "); run chmod go-w (go-rwx for the state file) or use a fresh root";
    }
    return {};
}

}  // namespace

std::string root_problem(const fs::path& root) {
    struct stat status {};
    for (const fs::path& directory : {root, layout::control_dir(root)}) {
        if (::stat(directory.c_str(), &status) != 0) {
            // A missing root also lacks its control directory and state, so all three checks pass
            // and the result is empty.
            if (errno == ENOENT) {
                continue;  // made with the root
            }
            return directory.string() + " cannot be examined: " + std::strerror(errno);
        }
        if (!S_ISDIR(status.st_mode)) {
            return directory.string() + " is not a directory";
        }
        if (std::string problem = owner_problem(directory, status, S_IWGRP | S_IWOTH);
            !problem.empty()) {
            return problem;
        }
    }
    const fs::path state = layout::state_file(root);
    // lstat, not stat, so a symbolic link at the state path is reported as not a regular file
    // instead of being followed.
    if (::lstat(state.c_str(), &status) != 0) {
        return errno == ENOENT ? std::string{}
                               : state.string() + " cannot be examined: " + std::strerror(errno);
    }
    return private_file_problem(state, status);
}

std::string private_file_problem(const fs::path& path, const struct stat& status) {
    if (!S_ISREG(status.st_mode)) {
        return path.string() + " is not a regular file";
    }
    return owner_problem(path, status, S_IRWXG | S_IRWXO);
}

}  // namespace vornsim
