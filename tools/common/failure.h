// How vornctl reports a failure: one line "vornctl: what failed: system error
// text: what to try" on standard error, and a non-zero exit status.
#pragma once

#include <stdexcept>
#include <string>

namespace vornctl {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

class Failure : public std::runtime_error {
public:
    Failure(std::string what_failed, std::string reason, std::string what_to_try,
            int exit_status = kExitFailure);

    const std::string& what_failed() const {
        return what_failed_;
    }
    const std::string& reason() const {
        return reason_;
    }
    const std::string& what_to_try() const {
        return what_to_try_;
    }
    int exit_status() const {
        return exit_status_;
    }

private:
    std::string what_failed_;
    std::string reason_;
    std::string what_to_try_;
    int exit_status_;
};

[[noreturn]] void fail(std::string what_failed, std::string reason, std::string what_to_try);
// The same with the system's text for `error_number` as the reason.
[[noreturn]] void fail_with_errno(std::string what_failed, int error_number,
                                  std::string what_to_try);

// Writes "vornctl: <message>" on standard error.
void report_on_stderr(const std::string& message);

}  // namespace vornctl
