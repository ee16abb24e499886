// The unit file: INI text whose sections [x], [y] and [intensity] override
// the beam of the default configuration.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>

#include <ini.h>

#include "unit/unit.h"

namespace vornsim::unit {
namespace {

// Only spaces are trimmed, not tabs, and from_chars must consume every remaining character, so '
// 2.5 ' gives 2.5 while '2.5x', '' and ' ' throw. A value from_chars reports out of range, such as
// 1e400, or one that parses to infinity or NaN, also throws.
double parse_number(std::string_view text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
        !std::isfinite(value)) {
        throw std::invalid_argument("'" + std::string(text) + "' is not a number");
    }
    return value;
}

// "Hz:amplitude" pairs separated by commas or blanks.
void parse_lines(PlaneMotion& plane, std::string_view text) {
    // Resetting the count first makes a lines key replace the plane's lines rather than add to
    // them, so an empty value leaves none. For '50:0.1, 120:0.05' the loop stores two lines and
    // returns once only separators remain.
    plane.line_count = 0;
    std::size_t at = 0;
    while (true) {
        at = text.find_first_not_of(", \t", at);
        if (at == std::string_view::npos) {
            return;
        }
        // The npos from find_first_of is clamped to the text's size, so the last pair runs to the
        // end of the text.
        const std::size_t end = std::min(text.find_first_of(", \t", at), text.size());
        const std::string_view pair = text.substr(at, end - at);
        const std::size_t colon = pair.find(':');
        if (colon == std::string_view::npos) {
            throw std::invalid_argument("'" + std::string(pair) + "' is not Hz:amplitude");
        }
        // The count is checked before a pair is stored, so lines[] is never written past
        // kMaxLines: a ninth pair throws even when it would parse.
        if (plane.line_count == kMaxLines) {
            throw std::invalid_argument("more than " + std::to_string(kMaxLines) + " lines");
        }
        const double frequency = within(kLineFrequencyRange, parse_number(pair.substr(0, colon)),
                                        "a line's frequency");
        const double amplitude = within(kMotionRange, parse_number(pair.substr(colon + 1)),
                                        "a line's amplitude");
        plane.lines[plane.line_count++] = {frequency, amplitude};
        at = end;
    }
}

// A number in `range`.
double parse_in(const Range& range, std::string_view text) {
    // Its message reads 'the value must be from ...'; on_key puts the section and key in front of
    // it.
    return within(range, parse_number(text), "the value");
}

// Keys are matched exactly, and a key given twice leaves its last value.
void apply_plane_key(PlaneMotion& plane, std::string_view key, std::string_view value) {
    if (key == "offset") {
        plane.offset = parse_in(kMotionRange, value);
    } else if (key == "drift_amplitude") {
        plane.drift_amplitude = parse_in(kMotionRange, value);
    } else if (key == "drift_period") {
        plane.drift_period_s = parse_in(kTimeRange, value);
    } else if (key == "noise") {
        plane.noise_rms = parse_in(kNoiseRange, value);
    } else if (key == "lines") {
        parse_lines(plane, value);
    } else {
        throw std::invalid_argument("unknown key");
    }
}

void apply_intensity_key(IntensityModel& intensity, std::string_view key, std::string_view value) {
    if (key == "current") {
        intensity.current_ma = parse_in(kCurrentRange, value);
    } else if (key == "lifetime") {
        intensity.lifetime_s = parse_in(kTimeRange, value);
    } else if (key == "refill_period") {
        intensity.refill_period_s = parse_in(kTimeRange, value);
    } else {
        throw std::invalid_argument("unknown key");
    }
}

// The parse works on a copy, so the caller's configuration changes only when the whole file is
// accepted. first_error keeps the first message that on_key sets.
struct Parse {
    UnitConfig config;
    std::string first_error;
};

// Returning 0 tells the ini parser that the line failed. A key before any section has an empty
// section name and is reported as 'unknown section []'.
int on_key(void* user, const char* section, const char* key, const char* value) {
    auto& parse = *static_cast<Parse*>(user);
    const std::string_view name(section);
    try {
        if (name == "x") {
            apply_plane_key(parse.config.x, key, value);
        } else if (name == "y") {
            apply_plane_key(parse.config.y, key, value);
        } else if (name == "intensity") {
            apply_intensity_key(parse.config.intensity, key, value);
        } else {
            throw std::invalid_argument("unknown section [" + std::string(name) + "]");
        }
    } catch (const std::invalid_argument& error) {
        if (parse.first_error.empty()) {
            parse.first_error = "[" + std::string(name) + "] " + key + ": " + error.what();
        }
        return 0;
    }
    return 1;
}

}  // namespace

void apply_unit_file(UnitConfig& config, std::string_view text) {
    Parse parse{config, {}};
    // The copy adds the terminating NUL that ini_parse_string needs and a string_view need not
    // have.
    const std::string terminated(text);
    const int error_line = ini_parse_string(terminated.c_str(), on_key, &parse);
    if (error_line < 0) {
        throw std::invalid_argument("unit file could not be parsed");
    }
    // A positive result with no message from on_key means the parser rejected the line itself,
    // before any key reached on_key.
    if (error_line != 0) {
        const std::string what = parse.first_error.empty() ? "not a key = value line" : parse.first_error;
        throw std::invalid_argument("unit file line " + std::to_string(error_line) + ": " + what);
    }
    config = parse.config;
}

}  // namespace vornsim::unit
