// The simulated unit: a beam under closed-loop feedback, as pure code.  It
// touches no file, lock or process: whoever holds a UnitState (the shared
// state of a sim root keeps one, mapped by every process of the root) drives
// it.  The same configuration, seed and calls give the same records, bit for
// bit.  docs/simulated-unit.md says what every setting and slot means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "vorn_protocol/mailbox.h"

namespace vornsim::unit {

inline constexpr std::size_t kMaxLines = 8;

// The ranges the model runs in: beyond them its phases and sums would leave
// the finite numbers.
struct Range {
    double low;
    double high;
    const char* unit;
};
inline constexpr Range kRateRange{1e-3, 1e9, "Hz"};
inline constexpr Range kLineFrequencyRange{1e-9, 1e9, "Hz"};
inline constexpr Range kTimeRange{1e-9, 1e12, "s"};  // periods and the lifetime
inline constexpr Range kMotionRange{-1e9, 1e9, "device units"};  // offsets and amplitudes
inline constexpr Range kNoiseRange{0, 1e9, "device units"};
inline constexpr Range kCurrentRange{0, 1e9, "mA"};

// `value`, when it lies in `range`; else throws std::invalid_argument
// "WHAT must be from LOW to HIGH UNIT".
double within(const Range& range, double value, const std::string& what);

struct SpectralLine {
    double frequency_hz;
    double amplitude;  // device units
};

struct PlaneMotion {
    double offset;
    double drift_amplitude;
    double drift_period_s;
    double noise_rms;
    std::uint32_t line_count;
    SpectralLine lines[kMaxLines];
};

struct IntensityModel {
    double current_ma;
    double lifetime_s;
    double refill_period_s;
};

// Everything a unit file and the launcher can set.  Fixed size, so that it
// lives in the shared state.
struct UnitConfig {
    double rate_hz;
    PlaneMotion x;
    PlaneMotion y;
    IntensityModel intensity;
    std::uint8_t links_down;  // bit i: transceiver i is down
};

UnitConfig default_config();

// Applies the text of a unit file over `config`.  Throws std::invalid_argument
// naming the line and what is wrong with it.
void apply_unit_file(UnitConfig& config, std::string_view text);

struct UnitState;  // defined in unit_state.h; trivially copyable, fixed layout

// A unit that has run one statistics window with the feedback off.  Throws
// std::invalid_argument for a configuration it cannot run (a value outside
// the ranges above, a lifetime that is not above 0).
void start(UnitState& unit, const UnitConfig& config, std::uint64_t seed);

// The next `records.size() / kSlotsPerRecord` records, advancing the unit by
// one tick each.
void produce(UnitState& unit, std::span<double> records);

// The beam that a unit of a ring is given for one record, in device units and
// mA: the ring's orbit at the unit without any corrector, what every corrector
// of the ring (the unit's own among them) adds there, and the ring's current.
struct GivenBeam {
    double motion[2];      // X, Y
    double correction[2];  // X, Y
    double i0_ma;
};

// A unit of a ring, set up as start() does but without the warm-up: the ring
// runs the warm-up records of all its units together.  Its own beam model is
// left unused but for the noise of each plane, which it adds to the motion it
// is given.
void start_in_ring(UnitState& unit, const UnitConfig& config, std::uint64_t seed);

// Whether a unit started by start_in_ring still has warm-up records to make.
bool warming_up(const UnitState& unit);

// The unit's next record, made from the beam it is given rather than its own.
void produce_in_ring(UnitState& unit, double* record, const GivenBeam& beam);

// What a plane's corrector holds now: what the beam of the next record sees.
double corrector_value(const UnitState& unit, std::size_t plane);

// What of the unit's own counts, indices, selections and divisors lies
// outside the bounds that the model keeps it in, or null when nothing does:
// a unit in a mapped file that a stray write damaged is refused with this,
// rather than read or written beyond its arrays or run in a loop without end.
const char* damage(const UnitState& unit);

// Records produced since the start, not counting the warm-up.
std::uint64_t records_produced(const UnitState& unit);

// Carries out one exchange as the unit: the settings take effect from the
// next record, and the reply of a get command is written into `message` in
// place.  Returns the exchange's non-negative result.
int carry_out(UnitState& unit, vorn::MailboxMessage& message);

// Takes a transceiver down or brings it back up.
void set_link_down(UnitState& unit, unsigned index, bool down);

// Readings for a control interface; the settings themselves are in
// UnitState::settings.

// The status byte as getPIDstatus reports it.
std::uint8_t status_byte(const UnitState& unit);

struct PositionStatistics {
    double mean;
    double deviation;
};
// Of the last 1024 records as reported; channel 0 X, 1 Y, 2 I0.
PositionStatistics position_statistics(const UnitState& unit, unsigned channel);

struct LinkReading {
    std::int16_t temperature;   // 1/256 degree Celsius
    std::int32_t voltage;       // 100 microvolt
    std::int32_t tx_power;      // 0.1 microwatt
    std::int32_t rx_power;      // 0.1 microwatt
};
LinkReading link_reading(const UnitState& unit, unsigned index);

}  // namespace vornsim::unit
