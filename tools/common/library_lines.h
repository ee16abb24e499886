// The library writes lines of its own to standard output: a line and an empty
// line when it loads, "." and "Got lock" and more while it logs in, "Signal
// Handler" from its signal handler at any moment.  vornctl keeps them out of
// its data: before the library loads, the original standard output is put
// aside for vornctl's own output (std::cout) and descriptor 1 is pointed at
// a memory file; once the options are read, its lines go to standard error
// when the user asks to see them, and descriptor 1 then leads there or to
// /dev/null.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace vornctl {

// Sends std::cout to the original standard output, for the rest of the
// process.
void route_output();
// Shows the library's lines on standard error from now on, those it wrote
// while loading included, or discards them.
void place_library_lines(bool show_library_lines);
// Flushes std::cout; false when writing the data failed.
bool finish_output();
// Whether the original standard output is a terminal.
bool output_is_terminal();

// Everything the library writes on standard output and standard error while
// one call runs, read line by line on a thread of its own.
struct LockLines {
    unsigned signals_sent = 0;      // "Sending signal": the holder was signalled once more
    unsigned refused_requests = 0;  // "Error getting lock": one refused lock request
    bool got_lock = false;          // "Got lock"
    std::string last_system_error;  // the last perror line, "fcntl(): ..."
};

}  // namespace vornctl

namespace vornctl {

// While it exists, descriptors 1 and 2 lead into a pipe whose lines are
// tallied as LockLines; stop() or destruction puts both descriptors back.
class LockLineCapture {
public:
    LockLineCapture();
    ~LockLineCapture();
    LockLineCapture(const LockLineCapture&) = delete;
    LockLineCapture& operator=(const LockLineCapture&) = delete;

    LockLines stop();
    LockLines so_far() const;
    // Writes "vornctl: <message>" where standard error led before the
    // capture, while the library's lines still go into the pipe: a last
    // message before the process ends with the library still waiting.
    void report_on_stderr(const std::string& message) const;

private:
    struct State;
    State* state_;
};

}  // namespace vornctl
