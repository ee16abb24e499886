// Everything the simulated unit is: its configuration and every piece of its
// dynamic state, in one fixed-layout block without pointers, so that it can
// live in a file mapped shared by every process of a sim root.  Copying it
// copies the unit.  Only the unit's own code changes it; others may read it (the
// accessors in unit.h give the derived readings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "vorn_protocol/record.h"
#include "unit.h"

namespace vornsim::unit {

// Changes whenever the layout below does, so that a mapped file written by
// another build is recognised rather than misread.
inline constexpr std::uint32_t kUnitStateVersion = 1;

inline constexpr std::size_t kStatisticsWindow = 1024;   // records of getPosStats
inline constexpr std::size_t kMaxWindowAverage = 1024;   // longest window average
inline constexpr std::size_t kOscillationWindow = 256;   // records the detector looks at
inline constexpr std::size_t kPlanes = 2;                // 0 X, 1 Y
inline constexpr std::size_t kChannels = 4;              // processing channels
inline constexpr std::size_t kTransceivers = 4;
inline constexpr std::size_t kSetpointChannels = 256;    // every channel byte keeps its value

// The eight controller parameters, in the order setPIDparams carries them.
struct PidParameters {
    double kp;                 // corrector units per device unit
    double ki;                 // 1/s
    double kd;                 // s
    double output_min;         // corrector units
    double output_max;
    double integral_limit;     // corrector units
    double derivative_filter;  // s
    double deadband;           // device units
};
static_assert(sizeof(PidParameters) == 8 * sizeof(double));

// The status byte's bits.
namespace status {
inline constexpr std::uint8_t kLoopClosed = 1u << 0;
inline constexpr std::uint8_t kOutputSaturated = 1u << 1;      // latched
inline constexpr std::uint8_t kOscillation = 1u << 2;          // latched
inline constexpr std::uint8_t kBeamPresent = 1u << 3;
inline constexpr std::uint8_t kIntegralLimited = 1u << 4;
inline constexpr std::uint8_t kRateLimited = 1u << 5;
inline constexpr std::uint8_t kParametersStaged = 1u << 6;
inline constexpr std::uint8_t kLinkFault = 1u << 7;
inline constexpr std::uint8_t kLatched = kOutputSaturated | kOscillation;
}  // namespace status

// The configuration byte's bits.
namespace conf {
inline constexpr std::uint8_t kXInLoop = 1u << 0;
inline constexpr std::uint8_t kYInLoop = 1u << 1;
inline constexpr std::uint8_t kHold = 1u << 2;
inline constexpr std::uint8_t kInvertOutput = 1u << 3;
}  // namespace conf

// Output selection: what drives each corrector, and what the monitor slot carries.
enum class CorrectorSource : std::uint8_t { none = 0, x_controller = 1, y_controller = 2 };
enum class MonitorSource : std::uint8_t {
    zero = 0, x_error, y_error, x_output, y_output, x_corrector, y_corrector
};

// The settings a client writes through the mailbox.
struct Settings {
    // position processing
    std::uint8_t window_average_on;
    std::uint32_t window_average_length;   // 1 to kMaxWindowAverage
    std::uint8_t crossbar_route[kChannels];  // electrode A..D -> processing channel
    std::uint32_t crossbar_period;         // records per rotation step; 0 none
    std::uint8_t invert[kPlanes];
    std::uint8_t feedback_enable;
    // controllers
    PidParameters pid[kPlanes];            // active
    PidParameters staged[kPlanes];         // received, not yet committed
    std::uint8_t staged_blocks[kPlanes];   // bit b: block b of the plane is staged
    std::uint8_t configuration;            // conf:: bits
    CorrectorSource corrector_source[kPlanes];
    MonitorSource monitor;
    double rate_up[kPlanes];               // corrector units per second; 0 no limit
    double rate_down[kPlanes];
    double bias[kPlanes];                  // corrector units
    double beam_threshold_ma;
    double setpoints[kSetpointChannels];   // device units; 0 and 1 are used
};

// One plane's controller and corrector.
struct PlaneLoop {
    double integral;
    double derivative;        // filtered d(error)/dt
    double previous_error;
    double output;            // the controller output of the last record
    double drive;             // what the corrector was told last record (the loop delay)
    double corrector;         // the corrector's value
    double error_history[kOscillationWindow];  // errors of records in the loop
    std::uint32_t error_count;                  // valid entries, up to the window
    std::uint32_t error_next;                   // where the next error goes
};

// Rings of recent records: raw measurements for the window average, reported
// ones for the statistics.
struct Measurements {
    double raw[kMaxWindowAverage][3];         // X, Y, I0 before the window average
    double raw_sum[3];                        // over the last window_average_length
    std::uint32_t raw_next;
    std::uint32_t raw_since_resum;            // records since raw_sum was summed afresh
    double reported[kStatisticsWindow][3];    // X, Y, I0 as reported
    std::uint32_t reported_next;
    // Sums over the statistics window of the deviations from a reference
    // near the mean, set afresh each time the window comes round, so that a
    // reading costs nothing and loses no precision to a large mean.
    double reported_reference[3];
    double reported_sum[3];
    double reported_sum_squares[3];
};

// A sinusoid advanced by one rotation per record, and set afresh from the
// record number every kOscillatorResync records so that its phase stays exact
// over any run: the same values as sin() at a fraction of the cost.
inline constexpr std::int64_t kOscillatorResync = 1024;
struct Oscillator {
    double cycles_per_record;
    double phase;             // radians
    double sine;              // at the next record
    double cosine;
    double step_sine;         // the rotation by one record
    double step_cosine;
};

struct Random {
    std::uint64_t state[4];  // xoshiro256**
    double spare_gaussian;
    std::uint8_t has_spare;
};

struct UnitState {
    std::uint32_t version;   // kUnitStateVersion once started
    std::uint64_t seed;
    UnitConfig config;
    Settings settings;
    std::int64_t next_record;  // number of the next record; the warm-up runs below 0
    Random random;
    Oscillator beam_waves[kPlanes][kMaxLines + 1];  // the lines, then the drift
    Oscillator link_waves[kTransceivers];           // the received powers' drift
    PlaneLoop loop[kPlanes];
    Measurements measurements;
    std::uint8_t latched_status;  // status::kLatched bits since the last reset
    std::uint8_t status;          // the status byte of the last record
    std::uint8_t links_down;      // bit i: transceiver i is down
    double last_record[vorn::kSlotsPerRecord];  // the last record produced
};

static_assert(std::is_trivially_copyable_v<UnitState>);
static_assert(std::is_standard_layout_v<UnitState>);
static_assert(sizeof(UnitState) < 256 * 1024);

}  // namespace vornsim::unit
