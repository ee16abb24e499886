#include "unit_settings.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vorn_ds {
namespace {

void require(bool condition, const std::string& what) {
    if (!condition) {
        throw std::invalid_argument(what);
    }
}

void require_finite(double value, const std::string& name) {
    require(std::isfinite(value), name + " must be a finite number, not " + std::to_string(value));
}

const char* plane_name(Plane plane) {
    return plane == Plane::x ? "X" : "Y";
}

char channel_of(Plane plane) {
    return static_cast<char>(plane);
}

}  // namespace

void Setpoint::validate() const {
    require_finite(value, std::string("the ") + plane_name(plane) + " setpoint");
}

int Setpoint::send() const {
    return setSetpoint(channel_of(plane), value);
}

void PidParameters::validate() const {
    static constexpr const char* kNames[kCount] = {"Kp", "Ki", "Kd", "the output minimum",
                                                   "the output maximum", "the integral limit",
                                                   "the derivative filter", "the deadband"};
    for (std::size_t index = 0; index < kCount; ++index) {
        require_finite(values[index], kNames[index]);
    }
    require(values[3] <= values[4], "the output minimum must not exceed the output maximum");
    require(values[5] >= 0 && values[6] >= 0 && values[7] >= 0,
            "the integral limit, the derivative filter and the deadband must not be negative");
}

int PidParameters::send() const {
    const auto& v = values;
    return setPIDparams(channel_of(plane), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
}

int PidConfiguration::send() const {
    return setPIDconf(static_cast<char>(byte));
}

void OutputSelection::validate() const {
    require(x_source <= 2 && y_source <= 2,
            "a corrector source must be 0 (none), 1 (X controller) or 2 (Y controller)");
    require(monitor <= 6, "the monitor source must lie in 0 to 6");
}

int OutputSelection::send() const {
    return setPIDoutSel(x_source, y_source, monitor);
}

void Offsets::validate() const {
    require_finite(x_bias, "the X bias");
    require_finite(y_bias, "the Y bias");
    require_finite(beam_threshold, "the beam threshold");
}

int Offsets::send() const {
    return setOffset(x_bias, y_bias, beam_threshold);
}

void RateLimits::validate() const {
    const std::string plane_text = plane_name(plane);
    require_finite(up, "the " + plane_text + " upward rate limit");
    require_finite(down, "the " + plane_text + " downward rate limit");
    require(up >= 0 && down >= 0, "a rate limit must not be negative (0 means no limit)");
}

int RateLimits::send() const {
    return setROC(channel_of(plane), up, down);
}

void WindowAverage::validate() const {
    require(mode <= 1, "the window mode must be 0 (off) or 1 (on)");
    require(length >= 1 && length <= kLongest, "the window length must lie in 1 to 1024 records");
}

int WindowAverage::send() const {
    return setWindAvg(static_cast<char>(mode), length);
}

void Crossbar::validate() const {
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

}  // namespace vorn_ds
