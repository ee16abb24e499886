// A ring of simulated units that share one beam, as pure code: no files,
// locks or processes.  Each unit stays a function of its own state, its
// settings and the orbit it is given; the ring gives it that orbit.  It holds
// the lattice (tunes, beta functions and phases), the closed-orbit response of
// every unit's corrector at every unit's monitor, the ring-wide disturbances
// and the ring's current, and makes record r of every unit at once, so that a
// corrector moved in record r reaches every monitor in the same record as it
// reaches its own.  The same configuration, seed and settings give the same
// records, bit for bit.  docs/simulated-ring.md says what everything means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "unit/unit.h"
#include "unit/unit_state.h"

namespace vornsim::ring {

inline constexpr std::size_t kMaxUnits = 128;
inline constexpr std::size_t kPlanes = 2;  // 0 X, 1 Y

// What each unit's corrector is.  A bump: the unit's kick with two kicks at
// its neighbours' places that close the orbit change between them, so that
// only the error of the closing kicks reaches the other units.  A kick: the
// unit's kick alone, which moves the orbit all around the ring.
enum class Corrector : std::uint8_t { bump = 0, kick = 1 };

struct RingPlane {
    double tune;
    double mean_beta;                // m; the beta of units given none
    double beta[kMaxUnits];          // m at each unit; 0: not given
    double phase[kMaxUnits];         // rad at each unit; NaN: not given
    double kick[kMaxUnits];          // urad per corrector unit; 0: its monitor moves one device unit
    double static_rms;               // device units: the static orbit around the ring
    std::uint32_t line_count;
    unit::SpectralLine lines[unit::kMaxLines];  // Hz : orbit RMS around the ring, device units
    double noise_rms;                // device units, each unit's own
};

struct RingConfig {
    std::uint32_t units;
    double rate_hz;
    Corrector corrector;
    double bump_error;  // relative error of a bump's closing kicks
    RingPlane plane[kPlanes];
    unit::IntensityModel intensity;
};


// A ring of `units` units (1 to kMaxUnits) over a regular lattice, every key
// at the default that docs/simulated-ring.md gives.
RingConfig default_ring_config(std::uint32_t units = 16);

// Applies the text of a ring file over `config`; a ring file that names
// `units` starts from the defaults for that many.  Throws
// std::invalid_argument naming the line and what is wrong with it.
void apply_ring_file(RingConfig& config, std::string_view text);

inline constexpr std::size_t kMaxKicks = 3 * kMaxUnits;

// A plane's thin kicks in rising phase (within 0 to 2 pi tune), each with its
// corrector and its orbit per corrector unit split so that the orbit at a
// monitor of phase p sums cos p and sin p terms: those of the kicks at or before
// p (phase - pi tune) and those after it (phase + pi tune).
struct KickTable {
    std::uint32_t count;
    std::uint32_t owner[kMaxKicks];
    double phase[kMaxKicks];
    double before_cos[kMaxKicks];  // weight cos(phase + pi tune): kicks at or before the monitor
    double before_sin[kMaxKicks];
    double after_cos[kMaxKicks];   // weight cos(phase - pi tune): kicks after it
    double after_sin[kMaxKicks];
    double monitor_cos[kMaxUnits];  // sqrt(beta) cos(phase) of each monitor
    double monitor_sin[kMaxUnits];
};

// Everything the ring is beside its units: fixed layout, no pointers, so that
// it lives in a mapped file.
struct RingModel {
    std::uint32_t version;
    std::uint64_t seed;
    RingConfig config;
    std::int64_t next_record;  // the warm-up runs below 0
    // Device units at monitor i per corrector unit of unit j, [plane][i][j].
    double response[kPlanes][kMaxUnits][kMaxUnits];
    // Every thin kick of every corrector, by phase, so that a record sums the
    // orbit of all kicks at every monitor in one sweep round the ring rather
    // than through the whole matrix.
    KickTable kicks[kPlanes];
    double static_orbit[kPlanes][kMaxUnits];
    // Line l at unit i: cosine[..] cos(wt) - sine[..] sin(wt).
    double line_cosine[kPlanes][unit::kMaxLines][kMaxUnits];
    double line_sine[kPlanes][unit::kMaxLines][kMaxUnits];
};
static_assert(std::is_trivially_copyable_v<RingModel> && std::is_standard_layout_v<RingModel>);

// The closed-orbit response in device units at a monitor of phase `at`, beta
// `beta_at`, of a kick of 1 urad at phase `from`, beta `beta_from`, in a plane
// of tune `tune`.
double kick_response(double tune, double beta_at, double at, double beta_from, double from);

// Sets up the ring and its units (config.units of them, in `units`) and runs
// the warm-up records of all of them together.  Throws std::invalid_argument
// for a configuration it cannot run.
void start_ring(RingModel& ring, std::span<unit::UnitState> units, const RingConfig& config,
                std::uint64_t seed);

// Record r of every unit: `records` takes config.units records, unit i's at
// i * kSlotsPerRecord.
void produce_ring_record(RingModel& ring, std::span<unit::UnitState> units, std::span<double> records);

}  // namespace vornsim::ring
