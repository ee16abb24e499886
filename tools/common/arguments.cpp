/*
 * Builds CLI11 validators for numeric options. Each validator parses the text itself with
 * std::from_chars. When the text is rejected, it returns a message naming the value and the
 * allowed range. When the text is accepted, it rewrites it in place as canonical decimal, so that
 * CLI11's later conversion reads exactly the number that was checked. Whole numbers go through
 * whole_number. The four real-number checks share finite_number_where, which pairs a predicate
 * with the range text that appears in both the error message and the option's description.
 */
#include "common/arguments.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <string>

namespace vornctl {
namespace {

// The whole of `text` as a finite double, if it is one.
std::optional<double> finite_value(const std::string& text) {
    double value = 0;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, value);
    // end != last rejects trailing text such as "1.5x", and an empty string fails with an error.
    // isfinite rejects "inf" and "nan", which from_chars reads as numbers. An overflow such as
    // "1e999" comes back as result_out_of_range.
    if (error != std::errc{} || end != last || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// The shortest text that reads back as `value`.
std::string canonical(double value) {
    // The shortest round-trip form of a double, such as "-2.2250738585072014e-308" (24
    // characters), fits in 32; to_string runs only if to_chars reports an error.
    char text[32];
    const auto [end, error] = std::to_chars(std::begin(text), std::end(text), value);
    return error == std::errc{} ? std::string(text, end) : std::to_string(value);
}

}  // namespace

CLI::Validator whole_number(long long low, long long high, bool allow_hex) {
    const std::string range = std::to_string(low) + " to " + std::to_string(high);
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            // from_chars in base 16 does not take the "0x" prefix itself, so it is skipped here.
            // Without allow_hex, "0x10" stops at 'x' and is reported as not a whole number.
            const bool hex = allow_hex && (text.starts_with("0x") || text.starts_with("0X"));
            const char* first = text.data() + (hex ? 2 : 0);
            const char* last = text.data() + text.size();
            long long value = 0;
            const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
            // An overflow is checked before the other errors so that it reads as out of range.
            // With low 1 and high 10, "12" is outside, while "12abc" falls through to "not a whole
            // number".
            if (error == std::errc::result_out_of_range ||
                (error == std::errc{} && end == last && (value < low || value > high))) {
                return "'" + text + "' is outside " + range;
            }
            // Also rejects a bare "0x", which leaves nothing to parse.
            if (error != std::errc{} || end != last || first == last) {
                return "'" + text + "' is not a whole number (" + range + ")";
            }
            // Canonical decimal text, so that the later conversion reads no octal.
            text = std::to_string(value);
            return {};
        },
        "INT in " + range);
}

namespace {

// A finite number for which `takes` holds, described by `range`.
CLI::Validator finite_number_where(const std::string& range, std::function<bool(double)> takes) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            const std::optional<double> value = finite_value(text);
            if (!value) {
                return "'" + text + "' is not a finite number";
            }
            if (!takes(*value)) {
                return "'" + text + "' is not " + range;
            }
            // Example: "1.50" becomes "1.5", and "1e3" becomes "1000", since to_chars picks the
            // shorter of fixed and scientific.
            text = canonical(*value);
            return {};
        },
        range.empty() ? "NUMBER" : "NUMBER " + range);
}

}  // namespace

CLI::Validator finite_number() {
    // The predicate takes every finite value, so only the "not a finite number" message can occur,
    // and the description is just "NUMBER".
    return finite_number_where("", [](double) { return true; });
}

CLI::Validator non_negative_number() {
    return finite_number_where("0 or more", [](double value) { return value >= 0; });
}

CLI::Validator positive_number(double high) {
    // canonical picks the shorter form, so positive_number(kLongestWait) is described as "above 0
    // and at most 1e+06".
    return finite_number_where("above 0 and at most " + canonical(high),
                               [high](double value) { return value > 0 && value <= high; });
}

CLI::Validator number_in(double low, double high) {
    // Both bounds are inclusive: number_in(0, 1) takes 0 and 1 and rejects 1.0001.
    return finite_number_where("from " + canonical(low) + " to " + canonical(high),
                               [low, high](double value) { return value >= low && value <= high; });
}

}  // namespace vornctl
