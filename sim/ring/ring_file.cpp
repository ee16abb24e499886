// The ring file: INI text over the ring's defaults.
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <ini.h>

#include "ring/ring.h"

namespace vornsim::ring {
namespace {

// Leaves every unit's beta at 0 and phase at NaN, the markers that resolved() later replaces from
// mean_beta and the regular lattice. A kick of 0 asks set_up_response to size the kick itself.
RingPlane default_plane(double tune, double mean_beta, double static_rms, double noise,
                        std::initializer_list<unit::SpectralLine> lines) {
    RingPlane plane{};
    plane.tune = tune;
    plane.mean_beta = mean_beta;
    for (std::size_t i = 0; i < kMaxUnits; ++i) {
        plane.beta[i] = 0;
        plane.phase[i] = std::numeric_limits<double>::quiet_NaN();
        plane.kick[i] = 0;
    }
    plane.static_rms = static_rms;
    plane.noise_rms = noise;
    for (const unit::SpectralLine& line : lines) {
        plane.lines[plane.line_count++] = line;
    }
    return plane;
}

// Only spaces and tabs are removed.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// The whole trimmed text must be one finite number. "1e3" passes, while "12 m", "+5", "", "inf"
// and "nan" throw; from_chars reads the same way in any locale.
double parse_number(std::string_view text) {
    text = trimmed(text);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
        throw std::invalid_argument("'" + std::string(text) + "' is not a number");
    }
    return value;
}

// "Hz:amplitude" pairs separated by commas or blanks.
void parse_lines(RingPlane& plane, std::string_view text) {
    plane.line_count = 0;
    std::size_t at = 0;
    while ((at = text.find_first_not_of(", \t", at)) != std::string_view::npos) {
        const std::size_t end = std::min(text.find_first_of(", \t", at), text.size());
        const std::string_view pair = text.substr(at, end - at);
        const std::size_t colon = pair.find(':');
        if (colon == std::string_view::npos) {
            throw std::invalid_argument("'" + std::string(pair) + "' is not Hz:amplitude");
        }
        // The count is checked before each pair is stored, so an excess line throws rather than
        // writing past the array.
        if (plane.line_count == unit::kMaxLines) {
            throw std::invalid_argument("more than " + std::to_string(unit::kMaxLines) + " lines");
        }
        plane.lines[plane.line_count++] = {
            unit::within(unit::kLineFrequencyRange, parse_number(pair.substr(0, colon)), "a line's frequency"),
            unit::within(unit::kMotionRange, parse_number(pair.substr(colon + 1)), "a line's amplitude")};
        at = end;
    }
}

struct Entry {
    std::string section;
    std::string key;
    std::string value;
};

// One Parse lives through both passes, so the unit count from the first pass is in config when the
// second applies the other keys. Only the first caught message is kept.
struct Parse {
    RingConfig config;
    bool units_only;  // the first pass: a ring file's size comes before every other key
    std::string first_error;
};

// Only the rate is range-checked here; bump_error is left to check_runnable when the ring starts.
void apply_ring_key(RingConfig& config, std::string_view key, std::string_view value) {
    if (key == "units") {
        return;  // taken before every other key
    } else if (key == "rate") {
        config.rate_hz = unit::within(unit::kRateRange, parse_number(value), "the rate");
    } else if (key == "corrector") {
        const std::string_view kind = trimmed(value);
        if (kind == "bump") {
            config.corrector = Corrector::bump;
        } else if (kind == "kick") {
            config.corrector = Corrector::kick;
        } else {
            throw std::invalid_argument("'" + std::string(kind) + "' is neither bump nor kick");
        }
    } else if (key == "bump_error") {
        config.bump_error = parse_number(value);
    } else {
        throw std::invalid_argument("unknown key");
    }
}

// A plane's kick is written to every current unit, and entries apply in file order. A [x.K] kick
// placed after [x] therefore overrides it, while one placed before is overwritten. Here beta sets
// mean_beta, the beta of units given none; tune is checked only at start_ring.
void apply_plane_key(RingConfig& config, RingPlane& plane, std::string_view key, std::string_view value) {
    if (key == "tune") {
        plane.tune = parse_number(value);
    } else if (key == "beta") {
        plane.mean_beta = parse_number(value);
    } else if (key == "kick") {
        const double kick = parse_number(value);
        for (std::size_t i = 0; i < config.units; ++i) {
            plane.kick[i] = kick;
        }
    } else if (key == "static") {
        plane.static_rms = unit::within(unit::kMotionRange, parse_number(value), "the static orbit");
    } else if (key == "noise") {
        plane.noise_rms = unit::within(unit::kNoiseRange, parse_number(value), "the noise");
    } else if (key == "lines") {
        parse_lines(plane, value);
    } else {
        throw std::invalid_argument("unknown key");
    }
}

void apply_unit_key(RingPlane& plane, std::size_t index, std::string_view key, std::string_view value) {
    if (key == "beta") {
        plane.beta[index] = parse_number(value);
    } else if (key == "phase") {
        plane.phase[index] = parse_number(value);
    } else if (key == "kick") {
        plane.kick[index] = parse_number(value);
    } else {
        throw std::invalid_argument("unknown key");
    }
}

void apply_intensity_key(unit::IntensityModel& intensity, std::string_view key, std::string_view value) {
    if (key == "current") {
        intensity.current_ma = unit::within(unit::kCurrentRange, parse_number(value), "the current");
    } else if (key == "lifetime") {
        intensity.lifetime_s = unit::within(unit::kTimeRange, parse_number(value), "the lifetime");
    } else if (key == "refill_period") {
        intensity.refill_period_s = unit::within(unit::kTimeRange, parse_number(value), "the refill period");
    } else {
        throw std::invalid_argument("unknown key");
    }
}

// "x.K" or "y.K": the plane and unit K of a per-unit section.
bool unit_section(const RingConfig& config, std::string_view name, std::size_t& plane, std::size_t& index) {
    if (name.size() < 3 || (name[0] != 'x' && name[0] != 'y') || name[1] != '.') {
        return false;
    }
    plane = name[0] == 'x' ? 0 : 1;
    const std::string_view number = name.substr(2);
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), index);
    if (error != std::errc{} || end != number.data() + number.size() || index >= config.units) {
        throw std::invalid_argument("no unit " + std::string(number) + " in a ring of " +
                                    std::to_string(config.units));
    }
    return true;
}

// Section names are matched exactly. Anything that is neither a known section nor a unit section
// throws.
void apply_entry(RingConfig& config, const Entry& entry) {
    const std::string_view name = entry.section;
    std::size_t plane = 0;
    std::size_t index = 0;
    if (name == "ring") {
        apply_ring_key(config, entry.key, entry.value);
    } else if (name == "x" || name == "y") {
        apply_plane_key(config, config.plane[name == "x" ? 0 : 1], entry.key, entry.value);
    } else if (name == "intensity") {
        apply_intensity_key(config.intensity, entry.key, entry.value);
    } else if (unit_section(config, name, plane, index)) {
        apply_unit_key(config.plane[plane], index, entry.key, entry.value);
    } else {
        throw std::invalid_argument("unknown section [" + entry.section + "]");
    }
}

// Replaces the whole configuration with the defaults for that size, discarding what the caller
// passed in. "16.0" is accepted; "16.5" and "0" throw.
void apply_units(RingConfig& config, std::string_view value) {
    const double units = parse_number(value);
    if (!(units >= 1 && units <= kMaxUnits) || units != std::floor(units)) {
        throw std::invalid_argument("a ring has 1 to " + std::to_string(kMaxUnits) + " units");
    }
    config = default_ring_config(static_cast<std::uint32_t>(units));
}

// Returning 0 makes the INI parser report this line. In the first pass only [ring] units is
// applied; in the second every other key is applied, and units is passed by.
int on_key(void* user, const char* section, const char* key, const char* value) {
    auto& parse = *static_cast<Parse*>(user);
    const Entry entry{section, key, value};
    try {
        const bool is_units = entry.section == "ring" && entry.key == "units";
        if (parse.units_only && is_units) {
            apply_units(parse.config, entry.value);
        } else if (!parse.units_only) {
            apply_entry(parse.config, entry);
        }
    } catch (const std::invalid_argument& error) {
        if (parse.first_error.empty()) {
            parse.first_error = "[" + entry.section + "] " + entry.key + ": " + error.what();
        }
        return 0;
    }
    return 1;
}

// A negative result is a failure of the parser itself rather than of a line. A positive result is
// a line number, reported with the first caught message, or as a malformed line if none was
// caught.
void run_pass(Parse& parse, const std::string& text) {
    const int error_line = ini_parse_string(text.c_str(), on_key, &parse);
    if (error_line < 0) {
        throw std::invalid_argument("ring file could not be parsed");
    }
    if (error_line != 0) {
        const std::string what = parse.first_error.empty() ? "not a key = value line" : parse.first_error;
        throw std::invalid_argument("ring file line " + std::to_string(error_line) + ": " + what);
    }
}

}  // namespace

// Leaves every beta and phase unset, so start_ring places all units on the regular lattice.
RingConfig default_ring_config(std::uint32_t units) {
    RingConfig config{};
    config.units = units;
    config.rate_hz = 1000;
    config.corrector = Corrector::bump;
    config.bump_error = 0.03;
    config.plane[0] = default_plane(17.1, 10, 120, 0.8, {{2.9, 8}, {11.3, 3}, {27.4, 4}, {50, 2}});
    config.plane[1] = default_plane(9.1, 5, 45, 0.5, {{2.9, 3}, {11.3, 2}, {27.4, 5}, {50, 1.5}});
    config.intensity = unit::default_config().intensity;
    return config;
}

// The text is copied so that ini_parse_string gets a terminated string. Two passes let units
// appear anywhere in the file while keys written before it still count. Because the caller's
// config is written only after both passes succeed, a throw leaves it unchanged.
void apply_ring_file(RingConfig& config, std::string_view text) {
    const std::string terminated(text);
    Parse parse{config, true, {}};
    run_pass(parse, terminated);
    parse.units_only = false;
    run_pass(parse, terminated);
    config = parse.config;
}

}  // namespace vornsim::ring
