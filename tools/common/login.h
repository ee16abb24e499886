// Logging in before a setting: the account, its password from a file, the
// environment or a prompt (never from the command line), and the wait for
// control told as one line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace vornctl {

enum class Level { view = 0, operator_ = 1, expert = 2 };

const char* level_name(int level);

struct LoginOptions {
    std::string account;        // empty: the account that the needed level calls for
    std::string password_file;  // empty: VORN_PASSWORD, else a prompt on the terminal
    std::chrono::duration<double> takeover_timeout{5.0};
};

// The process that holds the control lock, when another one does.
struct LockHolder {
    pid_t pid;
    std::string name;
};
std::optional<LockHolder> lock_holder();
// "process 1234 (vornctl)", or "another process" when it is not known.
std::string describe_holder(const std::optional<LockHolder>& holder);

// Logs in at `needed` or above and returns once this process is in control,
// or throws a Failure: unknown account, a level too low for the command,
// wrong password, no password to be had, control not obtained in time.
// A contested login prints one line on standard error.
void log_in(const LoginOptions& options, Level needed, const std::string& command);

}  // namespace vornctl
