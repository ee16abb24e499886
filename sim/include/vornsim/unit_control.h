// The simulated unit behind a sim root's devices, as a test or a user drives
// it from outside: start it afresh from a unit file, a rate and a seed, pace
// it by the wall clock, take a transceiver down, and read back what clients
// have set and what the unit reports.  docs/simulated-unit.md says what every
// setting means.  Works from any process, while clients of the root run.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vornsim/sim_root.h"

namespace vornsim {

struct UnitSetup {
    std::string unit_file;          // the text of a unit file, applied over the defaults
    std::optional<double> rate_hz;  // records per second of unit time (default 1000)
    std::uint64_t seed = 0;
};

// One plane's controller, as clients set it.
struct ControllerSettings {
    double kp, ki, kd, output_min, output_max, integral_limit, derivative_filter, deadband;
    double setpoint;  // device units
    double bias;      // corrector units
    double rate_up, rate_down;
};

struct Statistics {
    double mean;
    double deviation;
};

struct UnitReadings {
    // position processing
    bool window_average_on;
    unsigned window_average_length;
    std::array<unsigned, 4> crossbar_route;  // electrode A..D -> processing channel
    unsigned crossbar_period;
    std::array<bool, 2> inverted;  // X, Y
    bool feedback_enabled;
    std::array<Statistics, 3> statistics;  // X, Y, I0 as getPosStats reports them
    // controllers: X, Y
    std::array<ControllerSettings, 2> controllers;
    unsigned configuration;                  // the configuration byte
    std::array<unsigned, 2> corrector_source;  // 0 none, 1 X controller, 2 Y controller
    unsigned monitor;
    double beam_threshold_ma;
    unsigned status;  // the status byte as getPIDstatus reports it
    // optical link and time
    unsigned links_down;  // bit i: transceiver i is down
    double rate_hz;
    std::uint64_t records_produced;
};

class UnitControl {
public:
    explicit UnitControl(const SimRoot& root);

    // Starts the unit afresh: defaults, the unit file over them, then the
    // rate.  Throws std::invalid_argument naming what the unit cannot run.
    void restart(const UnitSetup& setup) const;

    // From now on unit time follows the wall clock: a read of the unit's
    // stream waits until its records exist, and records that nobody reads
    // within `buffer_records` are dropped and counted.
    void follow_wall_clock(std::uint64_t buffer_records) const;
    // Records dropped so.
    std::uint64_t dropped_records() const;

    void set_link_down(unsigned index, bool down = true) const;

    UnitReadings readings() const;

private:
    std::shared_ptr<const state::StateMapping> state_;
};

}  // namespace vornsim
