#include "state/state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vornsim {
namespace fs = std::filesystem;

void throw_file_error(const std::string& what, const fs::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

void replace_state_file(const fs::path& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw_file_error("cannot open", path);
    }
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t written = ::write(fd, content.data() + done, content.size() - done);
        if (written < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            throw_file_error("cannot write", path);
        }
        done += static_cast<std::size_t>(written);
    }
    ::close(fd);
}

}  // namespace vornsim
