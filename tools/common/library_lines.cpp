#include "common/library_lines.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <mutex>
#include <string_view>
#include <thread>

namespace vornctl {
namespace {

int original_stdout = -1;
// What the library wrote while it loaded, kept until the user's choice is known.
int load_lines = -1;
bool library_lines_shown = false;

void point_stdout_at(int descriptor) {
    if (descriptor >= 0) {
        std::fflush(stdout);
        dup2(descriptor, STDOUT_FILENO);
    }
}

// Runs before any shared library's constructor, so before the library's load
// line: the executable's pre-initialisation functions come first.
void divert_stdout_before_libraries_load(int, char**, char**) {
    original_stdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    load_lines = memfd_create("vornctl-load-lines", MFD_CLOEXEC);
    point_stdout_at(load_lines >= 0 ? load_lines : open("/dev/null", O_WRONLY | O_CLOEXEC));
}

using StartHook = void (*)(int, char**, char**);
[[gnu::section(".preinit_array"), gnu::used]] const StartHook divert_at_start =
    divert_stdout_before_libraries_load;

// Lives to the end of the process: std::cout may be flushed after main returns.
__gnu_cxx::stdio_filebuf<char>* data_buffer = nullptr;

}  // namespace

void route_output() {
    if (original_stdout >= 0 && data_buffer == nullptr) {
        data_buffer = new __gnu_cxx::stdio_filebuf<char>(original_stdout, std::ios::out);
        std::cout.rdbuf(data_buffer);
    } else if (original_stdout < 0) {
        // Standard output was closed when the process started: whatever is
        // written to it is lost, which is a failure to say, not a success.
        std::cout.setstate(std::ios::badbit);
    }
}

void place_library_lines(bool show_library_lines) {
    library_lines_shown = show_library_lines;
    if (show_library_lines) {
        point_stdout_at(STDERR_FILENO);
        if (load_lines >= 0) {
            lseek(load_lines, 0, SEEK_SET);
            char chunk[512];
            ssize_t got;
            while ((got = read(load_lines, chunk, sizeof chunk)) > 0) {
                [[maybe_unused]] const ssize_t written =
                    write(STDERR_FILENO, chunk, static_cast<std::size_t>(got));
            }
        }
    } else {
        const int null_device = open("/dev/null", O_WRONLY | O_CLOEXEC);
        point_stdout_at(null_device);
        if (null_device >= 0) {
            close(null_device);
        }
    }
    if (load_lines >= 0) {
        close(load_lines);
        load_lines = -1;
    }
}

bool finish_output() {
    std::cout.flush();
    return static_cast<bool>(std::cout);
}

bool output_is_terminal() {
    return original_stdout >= 0 && isatty(original_stdout) == 1;
}

struct LockLineCapture::State {
    int saved_stdout = -1;
    int saved_stderr = -1;
    int pipe_read = -1;
    std::thread reader;
    mutable std::mutex mutex;
    LockLines lines;
    bool stopped = false;

    void tally(std::string_view line) {
        if (library_lines_shown) {
            const std::string shown = std::string(line) + '\n';
            [[maybe_unused]] const ssize_t written =
                write(saved_stderr, shown.data(), shown.size());
        }
        const std::lock_guard<std::mutex> hold(mutex);
        if (line == "Sending signal") {
            ++lines.signals_sent;
        } else if (line == "Error getting lock") {
            ++lines.refused_requests;
        } else if (line == "Got lock") {
            lines.got_lock = true;
        } else if (line.starts_with("fcntl()")) {
            lines.last_system_error = line;
        }
    }

    void read_lines() {
        std::string pending;
        char chunk[4096];
        for (;;) {
            const ssize_t got = read(pipe_read, chunk, sizeof chunk);
            if (got <= 0) {
                break;
            }
            pending.append(chunk, static_cast<std::size_t>(got));
            std::size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                tally(std::string_view(pending).substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        close(pipe_read);
    }
};

LockLineCapture::LockLineCapture() : state_(new State) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        // Nothing to tally then; the lines go where they went before.
        return;
    }
    std::fflush(stdout);
    state_->saved_stdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    state_->saved_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    dup2(ends[1], STDOUT_FILENO);
    dup2(ends[1], STDERR_FILENO);
    close(ends[1]);
    state_->pipe_read = ends[0];
    state_->reader = std::thread([state = state_] { state->read_lines(); });
}

LockLineCapture::~LockLineCapture() {
    stop();
    delete state_;
}

LockLines LockLineCapture::stop() {
    if (!state_->stopped && state_->reader.joinable()) {
        std::fflush(stdout);
        std::fflush(stderr);
        // The pipe's last writers are descriptors 1 and 2: putting them back
        // ends the reader's input.  The saved ones close only after the
        // reader is done, as it may still show lines on standard error.
        dup2(state_->saved_stdout, STDOUT_FILENO);
        dup2(state_->saved_stderr, STDERR_FILENO);
        state_->reader.join();
        close(state_->saved_stdout);
        close(state_->saved_stderr);
    }
    state_->stopped = true;
    return so_far();
}

LockLines LockLineCapture::so_far() const {
    const std::lock_guard<std::mutex> hold(state_->mutex);
    return state_->lines;
}

void LockLineCapture::report_on_stderr(const std::string& message) const {
    const std::string line = "vornctl: " + message + "\n";
    [[maybe_unused]] const ssize_t written = write(
        state_->saved_stderr >= 0 ? state_->saved_stderr : STDERR_FILENO, line.data(), line.size());
}

}  // namespace vornctl
