/*
 * Checks and sends each group of unit settings declared in the header. Each validate() goes
 * through require, which throws std::invalid_argument with a message naming the setting, its
 * allowed range or values, and the value given. Each send() passes the group's fields to one
 * library call and returns that call's result unchanged. SentRecord::process supplies the
 * process-wide record of what was sent.
 */
#include "unit_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace vorn_ds {
namespace {

void require(bool condition, const std::string& what) {
    if (!condition) {
        throw std::invalid_argument(what);
    }
}

// %g keeps the messages short: 0.001 prints as "0.001" and 1e6 as "1e+06".
std::string number_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

void require_finite(double value, const std::string& name) {
    require(std::isfinite(value), name + " must be a finite number, not " + number_text(value));
}

// The finiteness check runs first, so a NaN gets the "finite number" message. A range message, by
// contrast, reads for example "Kp must lie in 0 to 1000, not 2500".
void require_within(double value, Range range, const std::string& name) {
    require_finite(value, name);
    require(value >= range.lowest && value <= range.highest,
            name + " must lie in " + number_text(range.lowest) + " to " + number_text(range.highest) +
                ", not " + number_text(value));
}

const char* plane_name(Plane plane) {
    return plane == Plane::x ? "X" : "Y";
}

// The channel is the enum's underlying value: 0 for X and 1 for Y.
char channel_of(Plane plane) {
    return static_cast<char>(plane);
}

}  // namespace

void Setpoint::validate() const {
    const std::string name = std::string("the ") + plane_name(plane) + " setpoint";
    require_finite(value, name);
    // The bound is inclusive. With a limit of 2, a value of -2 passes and -2.5 is refused.
    require(std::abs(value) <= limit, name + " must lie within the setpoint limit ±" + number_text(limit) +
                                          " (property SetpointLimit" + plane_name(plane) + "), not " +
                                          number_text(value));
}

int Setpoint::send() const {
    return setSetpoint(channel_of(plane), value);
}

void PidParameters::validate() const {
    static constexpr const char* kNames[kCount] = {"Kp", "Ki", "Kd", "the output minimum",
                                                   "the output maximum", "the integral limit",
                                                   "the derivative filter", "the deadband"};
    for (std::size_t index = 0; index < kCount; ++index) {
        require_within(values[index], kRanges[index], kNames[index]);
    }
    // Indices 3 and 4 are the output minimum and maximum. Equal values are refused; the defaults,
    // -2000 and 2000, pass.
    require(values[3] < values[4], "the output minimum must lie below the output maximum");
}

int PidParameters::send() const {
    const auto& v = values;
    return setPIDparams(channel_of(plane), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
}

void PidConfiguration::validate() const {
    // Any bit above the low four is refused. For example, 0x0B passes and 0x1B fails.
    require((byte & ~kPidConfigurationBits) == 0,
            "the PID configuration byte has bits 0 to 3 only (X in the loop, Y in the loop, hold, "
            "invert output), not " + std::to_string(byte));
}

int PidConfiguration::send() const {
    return setPIDconf(static_cast<char>(byte));
}

void OutputSelection::validate() const {
    // The fields are unsigned bytes, so only the upper bounds need checking.
    require(x_source <= 2 && y_source <= 2,
            "a corrector source must be 0 (none), 1 (X controller) or 2 (Y controller)");
    require(monitor <= 6, "the monitor source must lie in 0 to 6");
}

int OutputSelection::send() const {
    return setPIDoutSel(x_source, y_source, monitor);
}

void Offsets::validate() const {
    require_within(x_bias, kOutputRange, "the X bias");
    require_within(y_bias, kOutputRange, "the Y bias");
    require_within(beam_threshold, kBeamThresholdRange, "the beam threshold");
}

int Offsets::send() const {
    return setOffset(x_bias, y_bias, beam_threshold);
}

void RateLimits::validate() const {
    const std::string plane_text = plane_name(plane);
    require_within(up, kRateLimitRange, "the " + plane_text + " upward rate limit (0: no limit)");
    require_within(down, kRateLimitRange, "the " + plane_text + " downward rate limit (0: no limit)");
}

int RateLimits::send() const {
    return setROC(channel_of(plane), up, down);
}

void WindowAverage::validate() const {
    require(mode <= 1, "the window mode must be 0 (off) or 1 (on)");
    // A length of 0 or of 1025 is refused; the 1024 in the message is kLongest.
    require(length >= 1 && length <= kLongest, "the window length must lie in 1 to 1024 records");
}

int WindowAverage::send() const {
    return setWindAvg(static_cast<char>(mode), length);
}

void Crossbar::validate() const {
    // A sorted copy is used, so routing keeps its order. The check demands a permutation:
    // {2,0,3,1} passes, while {0,0,2,3} fails.
    auto sorted = routing;
    std::sort(sorted.begin(), sorted.end());
    require(sorted == std::array<std::uint8_t, 4>{0, 1, 2, 3},
            "the crossbar must route electrodes A to D to the channels 0 to 3, each once");
}

int Crossbar::send() const {
    return setCrossBar(routing[0], routing[1], routing[2], routing[3], period);
}

int Orientation::send() const {
    return setBPMorient(invert_x ? 1 : 0, invert_y ? 1 : 0);
}

int FeedbackEnable::send() const {
    return setFBenable(enabled ? 1 : 0);
}

int ControllerReset::send() const {
    return setCtrlReset();
}

// The record is created on first use and shared by every caller in the process.
SentRecord& SentRecord::process() {
    // Never destroyed: threads of the server may still ask it while the
    // process ends.
    static SentRecord* const record = new SentRecord;
    return *record;
}

}  // namespace vorn_ds
