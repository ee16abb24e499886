/*
 * Builds Failure exceptions that keep the failed action, reason and hint apart, while what() holds
 * them joined by ": ". fail and fail_with_errno throw one with exit status kExitFailure, and
 * report_on_stderr writes the program's prefixed line.
 */
#include "common/failure.h"

#include <cstring>
#include <iostream>

namespace vornctl {

// Example: ("opening x", "No such file", "check the path") gives what() "opening x: No such file:
// check the path".
Failure::Failure(std::string what_failed, std::string reason, std::string what_to_try,
                 int exit_status)
    : std::runtime_error(what_failed + ": " + reason + ": " + what_to_try),
      what_failed_(std::move(what_failed)),
      reason_(std::move(reason)),
      what_to_try_(std::move(what_to_try)),
      exit_status_(exit_status) {}

void fail(std::string what_failed, std::string reason, std::string what_to_try) {
    throw Failure(std::move(what_failed), std::move(reason), std::move(what_to_try));
}

void fail_with_errno(std::string what_failed, int error_number, std::string what_to_try) {
    fail(std::move(what_failed), std::strerror(error_number), std::move(what_to_try));
}

void report_on_stderr(const std::string& message) {
    std::cerr << "vornctl: " << message << std::endl;
}

}  // namespace vornctl
