// Checks of command-line values that say what is wrong with them.  A value
// they let through is rewritten as canonical text, so that the option's own
// conversion reads exactly the number that was checked.
#pragma once

#include <CLI/CLI.hpp>

namespace vornctl {

// The longest wait in seconds that an option may ask for: a wait counts its
// time in nanoseconds, which hold some 290 years.
inline constexpr double kLongestWait = 1e6;

// A decimal whole number from `low` to `high` (with `allow_hex`, also 0x...).
CLI::Validator whole_number(long long low, long long high, bool allow_hex = false);
// A finite decimal number.
CLI::Validator finite_number();
// A finite decimal number above 0 and at most `high`.
CLI::Validator positive_number(double high);
// A finite decimal number, 0 or more.
CLI::Validator non_negative_number();
// A finite decimal number from `low` to `high`.
CLI::Validator number_in(double low, double high);

}  // namespace vornctl
