#include "common/arguments.h"

#include <charconv>
#include <cmath>
#include <string>

namespace vornctl {

CLI::Validator whole_number(long long low, long long high, bool allow_hex) {
    const std::string range = std::to_string(low) + " to " + std::to_string(high);
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            const bool hex = allow_hex && (text.starts_with("0x") || text.starts_with("0X"));
            const char* first = text.data() + (hex ? 2 : 0);
            const char* last = text.data() + text.size();
            long long value = 0;
            const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
            if (error == std::errc::result_out_of_range ||
                (error == std::errc{} && end == last && (value < low || value > high))) {
                return "'" + text + "' is outside " + range;
            }
            if (error != std::errc{} || end != last || first == last) {
                return "'" + text + "' is not a whole number (" + range + ")";
            }
            // Canonical decimal text, so that the later conversion reads no octal.
            text = std::to_string(value);
            return {};
        },
        "INT in " + range);
}

CLI::Validator finite_number() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double value = 0;
            const char* last = text.data() + text.size();
            const auto [end, error] = std::from_chars(text.data(), last, value);
            if (error != std::errc{} || end != last || !std::isfinite(value)) {
                return "'" + text + "' is not a finite number";
            }
            return {};
        },
        "NUMBER");
}

}  // namespace vornctl
