// The unit's settings as the server sends them.  The unit reads back only the
// setpoints and the PID configuration byte; for every other setting the
// server shows what it last sent, or the unit's power-on value before that.
// Each group is what one library call sends, so writing one member of a group
// sends the group with its other members as they are.
#pragma once

#include <array>
#include <cstdint>

#include "vorn_if.h"

namespace vorn_ds {

enum class Plane : char { x = 0, y = 1 };

// Each group: validate() throws std::invalid_argument saying what is wrong,
// send() makes the library call and returns its result, and
// kRequiredLevel is the lowest login level the library accepts for it.
struct Setpoint {
    static constexpr int kRequiredLevel = LEVEL_OPERATOR;
    Plane plane;
    double value;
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
    void validate() const;
    int send() const;
};

struct PidConfiguration {
    static constexpr int kRequiredLevel = LEVEL_OPERATOR;
    std::uint8_t byte;
    void validate() const {}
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

// What the server last sent of each group without a read-back.
struct SentSettings {
    PidParameters pid_x{Plane::x};
    PidParameters pid_y{Plane::y};
    OutputSelection output_selection;
    Offsets offsets;
    RateLimits rate_limits_x{Plane::x};
    RateLimits rate_limits_y{Plane::y};
    WindowAverage window_average;
    Crossbar crossbar;
    Orientation orientation;
    FeedbackEnable feedback;
};

}  // namespace vorn_ds
