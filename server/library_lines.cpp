#include "library_lines.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "takeover_signal.h"

namespace vorn_ds {
namespace {

// A line that a client's own code cannot produce, and that marks how far the
// filter has read.
constexpr std::string_view kMarkPrefix = "\x1e" "vorn-ds-mark ";

bool is_library_line(std::string_view line) {
    static constexpr std::string_view kLines[] = {
        ".", "Error getting lock", "Sending signal", "Got lock", "Gave up waiting for lock",
        "Signal Handler", "vorn_if lib loaded"};
    for (std::string_view known : kLines) {
        if (line == known) {
            return true;
        }
    }
    return line.rfind("fcntl(): ", 0) == 0;
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;  // the original stream is gone; nothing else can be done with the text
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// One stream: the pipe the process now writes into, and where its other
// lines go on to.
struct Stream {
    int target = -1;    // the original descriptor, 1 or 2
    int original = -1;  // a copy of it, where the filter forwards
    int read_end = -1;
    int write_end = -1;
    std::string pending;  // a line not yet ended
};

class Filter {
public:
    bool start() {
        for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
            Stream& stream = streams_[static_cast<std::size_t>(target - 1)];
            stream.target = target;
            stream.original = fcntl(target, F_DUPFD_CLOEXEC, 3);
            int ends[2];
            if (stream.original < 0 || pipe2(ends, O_CLOEXEC) != 0) {
                return false;
            }
            stream.read_end = ends[0];
            stream.write_end = ends[1];
        }
        std::fflush(stdout);
        std::fflush(stderr);
        for (Stream& stream : streams_) {
            dup2(stream.write_end, stream.target);
            close(stream.write_end);
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }

    std::uint64_t settled_signals_sent() {
        std::unique_lock lock(mutex_);
        const std::uint64_t mark = ++marks_written_;
        lock.unlock();
        std::fflush(stdout);
        write_all(STDOUT_FILENO, std::string(kMarkPrefix) + std::to_string(mark) + "\n");
        lock.lock();
        settled_.wait_for(lock, std::chrono::seconds(1), [&] { return marks_read_ >= mark; });
        return signals_sent_;
    }

    void stop() {
        std::fflush(stdout);
        std::fflush(stderr);
        // Closing the pipes' last write ends lets the filter read to their end.
        for (const Stream& stream : streams_) {
            dup2(stream.original, stream.target);
        }
        thread_.join();
    }

private:
    void run() {
        keep_takeover_signal_away();
        std::array<pollfd, 2> watched{};
        for (std::size_t index = 0; index < streams_.size(); ++index) {
            watched[index] = {streams_[index].read_end, POLLIN, 0};
        }
        int open_streams = 2;
        char buffer[4096];
        while (open_streams > 0) {
            if (poll(watched.data(), watched.size(), -1) < 0) {
                continue;  // EINTR
            }
            for (std::size_t index = 0; index < streams_.size(); ++index) {
                if (watched[index].fd < 0 || watched[index].revents == 0) {
                    continue;
                }
                const ssize_t got = read(watched[index].fd, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got <= 0) {
                    forward(streams_[index], streams_[index].pending);
                    close(watched[index].fd);
                    watched[index].fd = -1;
                    --open_streams;
                    continue;
                }
                take(streams_[index], std::string_view(buffer, static_cast<std::size_t>(got)));
            }
        }
    }

    void take(Stream& stream, std::string_view text) {
        stream.pending.append(text);
        std::size_t start = 0;
        for (std::size_t end; (end = stream.pending.find('\n', start)) != std::string::npos; start = end + 1) {
            sort(stream, std::string_view(stream.pending).substr(start, end - start));
        }
        stream.pending.erase(0, start);
        if (stream.pending.size() > 65536) {  // a very long line: let it through as it comes
            forward(stream, stream.pending);
            stream.pending.clear();
        }
    }

    void sort(Stream& stream, std::string_view line) {
        std::lock_guard lock(mutex_);
        if (line.rfind(kMarkPrefix, 0) == 0) {
            marks_read_ = std::stoull(std::string(line.substr(kMarkPrefix.size())));
            settled_.notify_all();
        } else if (is_library_line(line)) {
            signals_sent_ += line == "Sending signal";
        } else {
            forward(stream, std::string(line) + "\n");
        }
    }

    static void forward(const Stream& stream, std::string_view text) { write_all(stream.original, text); }

    std::array<Stream, 2> streams_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable settled_;
    std::uint64_t marks_written_ = 0;
    std::uint64_t marks_read_ = 0;
    std::uint64_t signals_sent_ = 0;
};

// Never destroyed: the library may write until the process's very end.
Filter* filter = nullptr;

}  // namespace

bool filter_library_lines() {
    auto* started = new Filter;
    if (!started->start()) {
        return false;  // nothing was redirected: the streams are as they were
    }
    filter = started;
    return true;
}

std::uint64_t library_signals_sent() {
    return filter != nullptr ? filter->settled_signals_sent() : 0;
}

void stop_filtering_library_lines() {
    if (filter != nullptr) {
        filter->stop();
    }
}

}  // namespace vorn_ds
