// The unit's settings as the server sends them, and the limits of what it
// sends.  The unit reads back only the setpoints and the PID configuration
// byte; every other setting is known to the server only once it has written
// it.  Each group is what one library call sends, so writing one member of a
// group sends the group with its other members as last written (their
// power-on values while unknown).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "vorn_if.h"

namespace vorn_ds {

enum class Plane : char { x = 0, y = 1 };

// The closed range a value must lie in.
struct Range {
    double lowest;
    double highest;
};

// What the controllers take; wider values reach no useful or safe setting.
constexpr Range kGainRange{0, 1000};            // Kp
constexpr Range kIntegralGainRange{0, 1e6};     // Ki, 1/s
constexpr Range kTimeConstantRange{0, 10};      // Kd and the derivative filter, s
constexpr Range kOutputRange{-32768, 32767};    // output limits and biases
constexpr Range kIntegralLimitRange{0, 32768};
constexpr Range kDeadbandRange{0, 1e6};
constexpr Range kRateLimitRange{0, 1e9};        // 1/s, 0: no limit
constexpr Range kBeamThresholdRange{0, 1e4};    // mA
constexpr double kDefaultSetpointLimit = 2.0;   // calibrated units: mm with the usual calibration
constexpr std::uint8_t kPidConfigurationBits = 0x0F;  // X in loop, Y in loop, hold, invert

// Each group: validate() throws std::invalid_argument saying what is wrong,
// send() makes the library call and returns its result, and
// kRequiredLevel is the lowest login level the library accepts for it.
struct Setpoint {
    static constexpr int kRequiredLevel = LEVEL_OPERATOR;
    Plane plane;
    double value;
    double limit;  // the setpoint must lie within ±limit
    void validate() const;
    int send() const;
};

struct PidParameters {
    static constexpr int kRequiredLevel = LEVEL_EXPERT;
    static constexpr std::size_t kCount = 8;
    Plane plane;
    // Kp, Ki, Kd, output minimum, output maximum, integral limit,
    // derivative filter, deadband.
    std::array<double, kCount> values{0.3, 250, 0, -2000, 2000, 2000, 0.001, 0};
    static constexpr std::array<Range, kCount> kRanges{kGainRange,     kIntegralGainRange,  kTimeConstantRange,
                                                       kOutputRange,   kOutputRange,        kIntegralLimitRange,
                                                       kTimeConstantRange, kDeadbandRange};
    void validate() const;
    int send() const;
};

struct PidConfiguration {
    static constexpr int kRequiredLevel = LEVEL_OPERATOR;
    std::uint8_t byte;
    void validate() const;
    int send() const;
};

struct OutputSelection {
    static constexpr int kRequiredLevel = LEVEL_EXPERT;
    std::uint8_t x_source = 1;  // 0 none, 1 X controller, 2 Y controller
    std::uint8_t y_source = 2;
    std::uint8_t monitor = 0;  // 0 to 6
    void validate() const;
    int send() const;
};

struct Offsets {
    static constexpr int kRequiredLevel = LEVEL_EXPERT;
    double x_bias = 0;
    double y_bias = 0;
    double beam_threshold = 10;
    void validate() const;
    int send() const;
};

struct RateLimits {
    static constexpr int kRequiredLevel = LEVEL_EXPERT;
    Plane plane;
    double up = 0;  // 0: no limit
    double down = 0;
    void validate() const;
    int send() const;
};

struct WindowAverage {
    static constexpr int kRequiredLevel = LEVEL_EXPERT;
    static constexpr std::uint32_t kLongest = 1024;
    std::uint8_t mode = 0;  // 0 off, 1 on
    std::uint32_t length = 1;
    void validate() const;
    int send() const;
};

struct Crossbar {
    static constexpr int kRequiredLevel = LEVEL_EXPERT;
    std::array<std::uint8_t, 4> routing{0, 1, 2, 3};  // processing channel of electrodes A to D
    std::uint8_t period = 0;                          // records per rotation; 0: none
    void validate() const;
    int send() const;
};

struct Orientation {
    static constexpr int kRequiredLevel = LEVEL_EXPERT;
    bool invert_x = false;
    bool invert_y = false;
    void validate() const {}
    int send() const;
};

struct FeedbackEnable {
    static constexpr int kRequiredLevel = LEVEL_OPERATOR;
    bool enabled = false;
    void validate() const {}
    int send() const;
};

struct ControllerReset {
    static constexpr int kRequiredLevel = LEVEL_OPERATOR;
    void validate() const {}
    int send() const;
};

// A group the unit cannot report back, as this process last wrote it.
template <typename Group>
struct Written {
    Group value;
    bool known = false;  // false until this process wrote the group
    std::chrono::system_clock::time_point when{};
};

struct SentSettings {
    Written<PidParameters> pid_x{{Plane::x}};
    Written<PidParameters> pid_y{{Plane::y}};
    Written<OutputSelection> output_selection;
    Written<Offsets> offsets;
    Written<RateLimits> rate_limits_x{{Plane::x}};
    Written<RateLimits> rate_limits_y{{Plane::y}};
    Written<WindowAverage> window_average;
    Written<Crossbar> crossbar;
    Written<Orientation> orientation;
    Written<FeedbackEnable> feedback;
};

// What this process has written, kept for its whole life: the unit keeps its
// settings across a device's restart, and so does this record.
class SentRecord {
public:
    static SentRecord& process();

    SentSettings settings() const {
        std::lock_guard lock(mutex_);
        return settings_;
    }
    template <typename Group>
    void note(Written<Group> SentSettings::*member, const Group& value) {
        std::lock_guard lock(mutex_);
        settings_.*member = {value, true, std::chrono::system_clock::now()};
    }

private:
    mutable std::mutex mutex_;
    SentSettings settings_;
};

}  // namespace vorn_ds
