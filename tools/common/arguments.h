// Checks of command-line values that say what is wrong with them.
#pragma once

#include <CLI/CLI.hpp>

namespace vornctl {

// A decimal whole number from `low` to `high` (with `allow_hex`, also 0x...).
CLI::Validator whole_number(long long low, long long high, bool allow_hex = false);
// A finite decimal number.
CLI::Validator finite_number();

}  // namespace vornctl
