/*
 * Restarts, paces and inspects a root's simulated unit through the shared state. restart builds a
 * configuration from defaults, an optional unit file and a rate override. It starts a fresh unit
 * outside the lock, then copies it in and clears the stream bookkeeping left by the previous unit.
 * follow_wall_clock switches pacing to real time and backdates its start so that records already
 * made count as already due. readings gathers the settled unit's settings and statistics into one
 * value under a single lock.
 */
#include "vornsim/unit_control.h"

#include <time.h>

#include <stdexcept>

#include "state/shared_state.h"
#include "unit/unit.h"
#include "unit/unit_state.h"

namespace vornsim {

namespace {

// The monotonic clock keeps pacing unaffected by changes to wall time. Example: 2 s and 5 ns give
// 2'000'000'005.
std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Brace initialisation follows ControllerSettings' field order. The PID values come from the
// plane's parameter block, and the setpoint, bias and rates are taken per plane.
ControllerSettings controller_of(const unit::Settings& settings, unsigned plane) {
    const unit::PidParameters& pid = settings.pid[plane];
    return {pid.kp,
            pid.ki,
            pid.kd,
            pid.output_min,
            pid.output_max,
            pid.integral_limit,
            pid.derivative_filter,
            pid.deadband,
            settings.setpoints[plane],
            settings.bias[plane],
            settings.rate_up[plane],
            settings.rate_down[plane]};
}

}  // namespace

UnitControl::UnitControl(const SimRoot& root) : state_(root.state()) {}

void UnitControl::restart(const UnitSetup& setup) const {
    unit::UnitConfig config = unit::default_config();
    unit::apply_unit_file(config, setup.unit_file);
    if (setup.rate_hz) {
        config.rate_hz = *setup.rate_hz;
    }
    // Started outside the lock, the warm-up costs other processes nothing.
    auto started = std::make_unique<unit::UnitState>();
    unit::start(*started, config, setup.seed);
    const state::LockedState shared = state_->lock();
    // The whole unit is replaced at once, so nothing of the previous unit's state survives.
    shared->unit = *started;
    shared->stream.taken.pending = 0;  // a read's records of the unit before, let go
    shared->stream.carried.present = 0;
    // Pacing restarts from now, matching the fresh unit's zero records.
    shared->stream.pacing.start_ns = monotonic_ns();
}

void UnitControl::follow_wall_clock(std::uint64_t buffer_records) const {
    if (buffer_records == 0) {
        throw std::invalid_argument("the unit's buffer holds at least one record");
    }
    const state::LockedState shared = state_->lock();
    state::Pacing& pacing = shared->stream.pacing;
    pacing.realtime = 1;
    pacing.buffer_records = buffer_records;
    // Records already made count as made at the start.
    const unit::UnitState& current = state::settled_unit(*shared);
    // The start is moved back by records produced divided by the rate. Example: 1000 records at
    // 100 Hz put the start 10 s, or 1e10 ns, in the past.
    pacing.start_ns = monotonic_ns() - static_cast<std::int64_t>(
                                           static_cast<double>(unit::records_produced(current)) /
                                           current.config.rate_hz * 1e9);
}

std::uint64_t UnitControl::dropped_records() const {
    return state_->lock()->stream.pacing.dropped_records;
}

void UnitControl::set_link_down(unsigned index, bool down) const {
    // An out-of-range index is refused before the lock is taken.
    if (index >= unit::kTransceivers) {
        throw std::invalid_argument("the unit has transceivers 0 to 3");
    }
    unit::set_link_down(state::settled_unit(*state_->lock()), index, down);
}

UnitReadings UnitControl::readings() const {
    const state::LockedState shared = state_->lock();
    const unit::UnitState& unit = state::settled_unit(*shared);
    const unit::Settings& settings = unit.settings;
    UnitReadings readings{};
    readings.window_average_on = settings.window_average_on != 0;
    readings.window_average_length = settings.window_average_length;
    // The loops use fixed counts of four electrodes, three statistics channels and two planes.
    for (unsigned electrode = 0; electrode < 4; ++electrode) {
        readings.crossbar_route[electrode] = settings.crossbar_route[electrode];
    }
    readings.crossbar_period = settings.crossbar_period;
    readings.feedback_enabled = settings.feedback_enable != 0;
    for (unsigned channel = 0; channel < 3; ++channel) {
        const unit::PositionStatistics statistics = unit::position_statistics(unit, channel);
        readings.statistics[channel] = {statistics.mean, statistics.deviation};
    }
    for (unsigned plane = 0; plane < 2; ++plane) {
        readings.inverted[plane] = settings.invert[plane] != 0;
        readings.controllers[plane] = controller_of(settings, plane);
        readings.corrector_source[plane] = static_cast<unsigned>(settings.corrector_source[plane]);
    }
    readings.configuration = settings.configuration;
    readings.monitor = static_cast<unsigned>(settings.monitor);
    readings.beam_threshold_ma = settings.beam_threshold_ma;
    readings.status = unit::status_byte(unit);
    readings.links_down = unit.links_down;
    readings.rate_hz = unit.config.rate_hz;
    readings.records_produced = unit::records_produced(unit);
    return readings;
}

}  // namespace vornsim
