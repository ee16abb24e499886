#include "credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vorn_ds {
namespace {

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

[[noreturn]] void refuse(const std::string& why) {
    throw std::runtime_error(why);
}

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The longest password file read: a password is a line, not a document.
constexpr off_t kLongestPasswordFile = 4096;

// Empty when the file is a short regular file that only the server's own
// user may read and change: the rule vornctl follows too.
std::string ownership_problem(const std::string& path, const struct stat& status) {
    if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) ||
        S_ISSOCK(status.st_mode)) {
        return "the password file " + path + " is a FIFO, socket or device, not a regular file";
    }
    if (!S_ISREG(status.st_mode)) {
        return "the password file " + path + " is not a regular file";
    }
    if (status.st_uid != geteuid()) {
        return "the password file " + path + " belongs to another user (uid " +
               std::to_string(status.st_uid) + "); it must belong to the server's user (uid " +
               std::to_string(geteuid()) + ")";
    }
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return "the password file " + path + " is open to other users (mode " +
               mode_text(status.st_mode) + "); run chmod 600 " + path;
    }
    if (status.st_size > kLongestPasswordFile) {
        return "the password file " + path + " is longer than " +
               std::to_string(kLongestPasswordFile) + " bytes; put the password alone on its "
               "first line";
    }
    return "";
}

// The first line, without its line end: LF, or CRLF as an editor on
// another system leaves it.
std::string first_line(int fd) {
    std::string content;
    char chunk[256];
    ssize_t got;
    while (content.find('\n') == std::string::npos &&
           content.size() <= static_cast<std::size_t>(kLongestPasswordFile) &&
           (got = read(fd, chunk, sizeof chunk)) > 0) {
        content.append(chunk, static_cast<std::size_t>(got));
    }
    std::string line = content.substr(0, content.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

}  // namespace

CredentialSource credential_source_from_environment() {
    return {environment_value("VORN_ACCOUNT"), environment_value("VORN_PASSWORD_FILE")};
}

Credentials load_credentials(const CredentialSource& source) {
    if (source.account.empty()) {
        refuse("no account is configured: set the device property Account (or, without a "
               "database, the environment variable VORN_ACCOUNT) before starting the server");
    }
    if (source.password_file.empty()) {
        refuse("no password file is configured: set the device property PasswordFile (or, "
               "without a database, the environment variable VORN_PASSWORD_FILE)");
    }
    const std::string& path = source.password_file;
    // Open first and check what was opened, so that the file cannot be swapped
    // between the check and the read; a FIFO must not block the server.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        refuse("the password file " + path + " cannot be opened: " + std::strerror(errno));
    }
    struct stat status = {};
    if (fstat(fd, &status) != 0) {
        const int error = errno;
        close(fd);
        refuse("the password file " + path + " cannot be examined: " + std::strerror(error));
    }
    const std::string problem = ownership_problem(path, status);
    std::string content;
    if (problem.empty()) {
        content = first_line(fd);
    }
    close(fd);
    if (!problem.empty()) {
        refuse(problem);
    }
    if (content.empty()) {
        refuse("the password file " + path + " holds no password: put it on the first line");
    }
    return {source.account, content};
}

}  // namespace vorn_ds
