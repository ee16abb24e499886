// The ring's lattice, response, disturbances and clock.
#include "ring/ring.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vorn_protocol/record.h"

#include "unit/random.h"

namespace vornsim::ring {
namespace {

// Written into ring.version by start_ring, so a stored RingModel carries the number of the layout
// it was made with.
constexpr std::uint32_t kRingVersion = 1;
constexpr double kTwoPi = 2 * std::numbers::pi;

// Wraps a count of cycles into [0, 1), negative counts included: -0.25 gives 0.75. Callers wrap
// before multiplying by 2 pi, so angles stay small however large the record number grows.
double fraction(double cycles) {
    return cycles - std::floor(cycles);
}

std::string unit_name(std::size_t index) {
    return "unit " + std::to_string(index);
}

// Runs after resolved() has filled in defaults, so it sees every unit's final beta and phase, and
// throws at the first broken rule. The negated comparisons such as !(beta > 0 && beta < 1e6) also
// reject NaN.
void check_runnable(const RingConfig& config) {
    if (config.units < 1 || config.units > kMaxUnits) {
        throw std::invalid_argument("a ring has 1 to " + std::to_string(kMaxUnits) + " units");
    }
    unit::within(unit::kRateRange, config.rate_hz, "the rate");
    for (const RingPlane& plane : config.plane) {
        // kick_response and add_kicks divide by 2 sin(pi tune), so a tune too near an integer is
        // refused. With 17.0005, |sin| is about 0.0016 and passes; with 17.0003 it is about
        // 0.00094 and throws.
        if (!(plane.tune > 0 && plane.tune < 1000) || std::abs(std::sin(std::numbers::pi * plane.tune)) < 1e-3) {
            throw std::invalid_argument("a tune must lie above 0, below 1000 and away from an integer");
        }
        for (std::size_t i = 0; i < config.units; ++i) {
            if (!(plane.beta[i] > 0 && plane.beta[i] < 1e6)) {
                throw std::invalid_argument(unit_name(i) + ": a beta must lie above 0 and below 1e6 m");
            }
            // correct_orbit sweeps monitors and kicks together in rising phase, and add_kicks
            // wraps every kick into [0, 2 pi tune). Monitor phases must therefore rise strictly
            // inside that same range for the sweep to match kick_response.
            if (!std::isfinite(plane.phase[i]) || (i > 0 && !(plane.phase[i] > plane.phase[i - 1])) ||
                plane.phase[i] < 0 || plane.phase[i] >= kTwoPi * plane.tune) {
                throw std::invalid_argument(unit_name(i) +
                                            ": phases must rise from unit to unit within 0 to 2 pi tune");
            }
            if (!std::isfinite(plane.kick[i]) || std::abs(plane.kick[i]) > 1e9) {
                throw std::invalid_argument(unit_name(i) + ": a kick must lie within +-1e9 urad");
            }
        }
        unit::within(unit::kMotionRange, plane.static_rms, "the static orbit");
        unit::within(unit::kNoiseRange, plane.noise_rms, "the noise");
        for (std::uint32_t line = 0; line < plane.line_count; ++line) {
            unit::within(unit::kLineFrequencyRange, plane.lines[line].frequency_hz, "a line's frequency");
            unit::within(unit::kMotionRange, plane.lines[line].amplitude, "a line's amplitude");
        }
    }
    // The closing kicks are scaled by 1 + bump_error, so this keeps that factor within 0 to 2. The
    // test is written negated so that NaN fails.
    if (!(std::abs(config.bump_error) <= 1)) {
        throw std::invalid_argument("the bump error must lie within +-1");
    }
    unit::within(unit::kCurrentRange, config.intensity.current_ma, "the current");
    unit::within(unit::kTimeRange, config.intensity.lifetime_s, "the lifetime");
    unit::within(unit::kTimeRange, config.intensity.refill_period_s, "the refill period");
}

// The thin kicks that make unit j's corrector: the unit's own of 1 urad and,
// for a bump, the two at its neighbours' places that close it.
struct Kicks {
    // 1 for a plain kick, 3 for a bump. Entry 0 is always the unit's own kick; entries 1 and 2 are
    // the kicks at the unit before and the unit after.
    std::size_t count;
    // This may fall outside 0 to 2 pi tune: the neighbour before unit 0 lies one turn earlier, and
    // the neighbour after the last unit one turn later. add_kicks wraps it back.
    double phase[3];
    double beta[3];
    double urad[3];
};

// With fewer than three units the neighbours coincide, so the corrector is a plain kick. Otherwise
// the neighbours' phases are unrolled across the ring's seam so that psi_a < psi_b < psi_c.
Kicks corrector_kicks(const RingConfig& config, const RingPlane& plane, std::size_t j) {
    const std::size_t n = config.units;
    Kicks kicks{1, {plane.phase[j]}, {plane.beta[j]}, {1.0}};
    if (config.corrector == Corrector::kick || n < 3) {
        return kicks;
    }
    const double turn = kTwoPi * plane.tune;
    const std::size_t before = (j + n - 1) % n;
    const std::size_t after = (j + 1) % n;
    const double psi_a = plane.phase[before] - (j == 0 ? turn : 0);
    const double psi_b = plane.phase[j];
    const double psi_c = plane.phase[after] + (j + 1 == n ? turn : 0);
    // In normalised coordinates the kicks w = theta sqrt(beta) close the bump
    // when their phasors sum to nothing.
    const double span = std::sin(psi_c - psi_a);
    // The span is near zero when the neighbours sit almost a multiple of pi apart. Then no finite
    // closing kicks exist.
    if (std::abs(span) < 1e-3) {
        throw std::invalid_argument(unit_name(j) + ": its neighbours' phases cannot close a bump");
    }
    // These come from solving w_a e^{i psi_a} + e^{i psi_b} + w_c e^{i psi_c} = 0. With even
    // spacing of pi/3, span = sin(2 pi/3) and w_a = w_c = -1; the phasors -1, e^{i pi/3} and -e^{i
    // 2pi/3} do sum to zero.
    const double w_a = -std::sin(psi_c - psi_b) / span;
    const double w_c = -std::sin(psi_b - psi_a) / span;
    const double closing = 1 + config.bump_error;
    const double root_b = std::sqrt(plane.beta[j]);
    kicks.count = 3;
    kicks.phase[1] = psi_a;
    kicks.beta[1] = plane.beta[before];
    // The own kick of 1 urad is w = sqrt(beta_j) in normalised terms. Each neighbour's urad is
    // therefore w times sqrt(beta_j) / sqrt(its own beta), scaled by closing. With bump_error 0.03
    // both closing kicks are 3% strong, and only that excess reaches the rest of the ring.
    kicks.urad[1] = closing * w_a * root_b / std::sqrt(plane.beta[before]);
    kicks.phase[2] = psi_c;
    kicks.beta[2] = plane.beta[after];
    kicks.urad[2] = closing * w_c * root_b / std::sqrt(plane.beta[after]);
    return kicks;
}

// Corrector j's kicks, `kick` urad per corrector unit, into the table.  The
// orbit at a monitor (beta b, phase p) of a kick w (urad sqrt(beta)) at phase
// q is sqrt(b) w cos(p - q -+ pi tune) / (2 sin pi tune), minus for a kick at
// or before the monitor, plus for one after it.
void add_kicks(KickTable& table, const RingPlane& plane, std::size_t j, const Kicks& kicks, double kick) {
    const double turn = kTwoPi * plane.tune;
    const double half = std::numbers::pi * plane.tune;
    const double scale = kick / (2 * std::sin(half));
    for (std::size_t k = 0; k < kicks.count; ++k) {
        // Wraps the phase into [0, turn). For unit 0's bump, psi_a = phase[n-1] - turn is
        // negative, and adding turn back restores phase[n-1].
        double phase = std::fmod(kicks.phase[k], turn);
        if (phase < 0) {
            phase += turn;
        }
        const double weight = scale * kicks.urad[k] * std::sqrt(kicks.beta[k]);
        const std::uint32_t at = table.count++;
        table.owner[at] = static_cast<std::uint32_t>(j);
        table.phase[at] = phase;
        // cos(p - q - half) expands to cos p cos(q + half) + sin p sin(q + half). The terms here
        // therefore only need the monitor's cos p and sin p at sweep time; the after terms use q -
        // half the same way.
        table.before_cos[at] = weight * std::cos(phase + half);
        table.before_sin[at] = weight * std::sin(phase + half);
        table.after_cos[at] = weight * std::cos(phase - half);
        table.after_sin[at] = weight * std::sin(phase - half);
    }
}

// In rising phase; kicks of equal phase keep their order.
void sort_kicks(KickTable& table) {
    for (std::uint32_t a = 1; a < table.count; ++a) {
        for (std::uint32_t b = a; b > 0 && table.phase[b - 1] > table.phase[b]; --b) {
            std::swap(table.owner[b - 1], table.owner[b]);
            std::swap(table.phase[b - 1], table.phase[b]);
            std::swap(table.before_cos[b - 1], table.before_cos[b]);
            std::swap(table.before_sin[b - 1], table.before_sin[b]);
            std::swap(table.after_cos[b - 1], table.after_cos[b]);
            std::swap(table.after_sin[b - 1], table.after_sin[b]);
        }
    }
}

// What every corrector as it stands adds at every monitor: one sweep round
// the ring in rising phase, the kicks at or before each monitor summed on
// the way, those after it the rest of the whole.
void correct_orbit(const KickTable& table, const RingPlane& plane, std::size_t units,
                   const double* held, double* moved) {
    double strength[kMaxKicks];
    // Every kick starts in the after sums. The sweep then moves each one into the before sums once
    // a monitor's phase reaches it.
    double after_cos = 0;
    double after_sin = 0;
    for (std::uint32_t k = 0; k < table.count; ++k) {
        strength[k] = held[table.owner[k]];
        after_cos += strength[k] * table.after_cos[k];
        after_sin += strength[k] * table.after_sin[k];
    }
    double before_cos = 0;
    double before_sin = 0;
    std::uint32_t k = 0;
    for (std::size_t i = 0; i < units; ++i) {
        // The <= counts a kick at exactly a monitor's phase as at or before it. This matches
        // kick_response, where apart = 0 takes the cos(-pi tune) branch, so a unit's own kick
        // agrees between the sweep and the matrix.
        while (k < table.count && table.phase[k] <= plane.phase[i]) {
            before_cos += strength[k] * table.before_cos[k];
            before_sin += strength[k] * table.before_sin[k];
            after_cos -= strength[k] * table.after_cos[k];
            after_sin -= strength[k] * table.after_sin[k];
            ++k;
        }
        // This is sqrt(beta_i) (cos p_i C + sin p_i S), taken over all kicks with each kick in its
        // own branch.
        moved[i] = table.monitor_cos[i] * (before_cos + after_cos) + table.monitor_sin[i] * (before_sin + after_sin);
    }
}

// Fills the plane's response matrix column by column and builds the same kicks into the sweep
// table. Both use one kick size per corrector, so the matrix and the per-record sweep describe the
// same orbit.
void set_up_response(RingModel& ring, std::size_t p) {
    const RingConfig& config = ring.config;
    const RingPlane& plane = config.plane[p];
    for (std::size_t j = 0; j < config.units; ++j) {
        const Kicks kicks = corrector_kicks(config, plane, j);
        double per_urad[kMaxUnits];
        for (std::size_t i = 0; i < config.units; ++i) {
            per_urad[i] = 0;
            for (std::size_t k = 0; k < kicks.count; ++k) {
                per_urad[i] += kicks.urad[k] * kick_response(plane.tune, plane.beta[i], plane.phase[i],
                                                             kicks.beta[k], kicks.phase[k]);
            }
        }
        // A kick of 0 means choosing the kick so that one corrector unit moves the unit's own
        // monitor by one device unit. With per_urad[j] = 0.25, kick becomes 4 and
        // response[p][j][j] becomes 1.
        double kick = plane.kick[j];
        if (kick == 0) {
            if (std::abs(per_urad[j]) < 1e-9) {
                throw std::invalid_argument(unit_name(j) +
                                            ": its corrector does not move its own monitor; give it a kick");
            }
            kick = 1 / per_urad[j];
        }
        for (std::size_t i = 0; i < config.units; ++i) {
            ring.response[p][i][j] = kick * per_urad[i];
        }
        add_kicks(ring.kicks[p], plane, j, kicks, kick);
    }
    // Sorting happens only after every corrector has been added, because rows from later
    // correctors interleave by phase with earlier ones.
    sort_kicks(ring.kicks[p]);
    for (std::size_t i = 0; i < config.units; ++i) {
        const double root_beta = std::sqrt(plane.beta[i]);
        ring.kicks[p].monitor_cos[i] = root_beta * std::cos(plane.phase[i]);
        ring.kicks[p].monitor_sin[i] = root_beta * std::sin(plane.phase[i]);
    }
}

// Random kicks at every unit's place, distorted by the response into an
// orbit, scaled to `rms` around the ring.
void random_orbit(const RingModel& ring, std::size_t p, unit::Random& random, double rms, double* orbit) {
    const RingConfig& config = ring.config;
    const RingPlane& plane = config.plane[p];
    double kicks[kMaxUnits];
    for (std::size_t k = 0; k < config.units; ++k) {
        kicks[k] = unit::next_gaussian(random);
    }
    double sum_squares = 0;
    for (std::size_t i = 0; i < config.units; ++i) {
        orbit[i] = 0;
        for (std::size_t k = 0; k < config.units; ++k) {
            orbit[i] += kicks[k] * kick_response(plane.tune, plane.beta[i], plane.phase[i], plane.beta[k],
                                                 plane.phase[k]);
        }
        sum_squares += orbit[i] * orbit[i];
    }
    const double scale = sum_squares > 0 ? rms / std::sqrt(sum_squares / config.units) : 0;
    for (std::size_t i = 0; i < config.units; ++i) {
        orbit[i] *= scale;
    }
}

// A line's orbit: two random orbits in quadrature, each scaled to rms / sqrt 2
// so that the line's amplitude has `rms` around the ring.
void set_up_disturbances(RingModel& ring, unit::Random& random) {
    // Each call draws config.units numbers in a fixed order: the static orbit, then each line's
    // cosine and sine, X before Y. Changing that order or the number of lines changes every later
    // orbit for the same seed.
    for (std::size_t p = 0; p < kPlanes; ++p) {
        const RingPlane& plane = ring.config.plane[p];
        random_orbit(ring, p, random, plane.static_rms, ring.static_orbit[p]);
        for (std::uint32_t line = 0; line < plane.line_count; ++line) {
            const double rms = plane.lines[line].amplitude / std::numbers::sqrt2;
            random_orbit(ring, p, random, rms, ring.line_cosine[p][line]);
            random_orbit(ring, p, random, rms, ring.line_sine[p][line]);
        }
    }
}

// Current decays from current_ma and jumps back to it at each refill. At rate 1000, record 2500
// with a 1 s refill gives since_refill 0.5 s. Warm-up record -300 gives time -0.3, and fraction
// wraps that to 0.7 s.
double intensity_at(const unit::IntensityModel& model, std::int64_t record, double rate_hz) {
    const double time = static_cast<double>(record) / rate_hz;
    const double since_refill = model.refill_period_s * fraction(time / model.refill_period_s);
    return model.current_ma * std::exp(-since_refill / model.lifetime_s);
}

// Each unit's noise comes from a generator of its own, seeded apart.
std::uint64_t unit_seed(std::uint64_t seed, std::size_t index) {
    // Uses index + 1 so that unit 0 is mixed like any other. Distinct indices give distinct inputs
    // to splitmix64 for one seed.
    std::uint64_t state = seed ^ (0x9e3779b97f4a7c15ULL * (index + 1));
    return unit::splitmix64(state);
}

// Units given no beta or phase sit on the regular lattice.
RingConfig resolved(const RingConfig& given) {
    RingConfig config = given;
    for (RingPlane& plane : config.plane) {
        // The bound on kMaxUnits keeps an oversized units count inside the arrays until
        // check_runnable rejects it.
        for (std::size_t i = 0; i < config.units && i < kMaxUnits; ++i) {
            if (plane.beta[i] == 0) {
                plane.beta[i] = plane.mean_beta;
            }
            if (std::isnan(plane.phase[i])) {
                plane.phase[i] = kTwoPi * plane.tune * static_cast<double>(i) / config.units;
            }
        }
    }
    return config;
}

}  // namespace

// apart is the phase from kick to monitor, taken forward in [0, 2 pi tune). For tune 17.1, both
// betas 10 and apart 0, this gives 10 x (-0.951) / (2 x -0.309), about 15.4 device units per urad.
double kick_response(double tune, double beta_at, double at, double beta_from, double from) {
    const double turn = kTwoPi * tune;
    double apart = std::fmod(at - from, turn);
    if (apart < 0) {
        apart += turn;
    }
    return std::sqrt(beta_at * beta_from) * std::cos(apart - std::numbers::pi * tune) /
           (2 * std::sin(std::numbers::pi * tune));
}

void start_ring(RingModel& ring, std::span<unit::UnitState> units, const RingConfig& given,
                std::uint64_t seed) {
    const RingConfig config = resolved(given);
    check_runnable(config);
    if (units.size() < config.units) {
        throw std::invalid_argument("fewer unit states than the ring has units");
    }
    // Resetting the model zeroes every KickTable count, which add_kicks relies on when appending.
    // It also clears any model from an earlier start.
    ring = RingModel{};
    ring.version = kRingVersion;
    ring.seed = seed;
    ring.config = config;
    for (std::size_t p = 0; p < kPlanes; ++p) {
        set_up_response(ring, p);
    }
    // The ring's disturbances come from the plain seed, while each unit is seeded through
    // unit_seed. The two sequences are drawn separately.
    unit::Random random{};
    unit::seed_random(random, seed);
    set_up_disturbances(ring, random);
    for (std::size_t i = 0; i < config.units; ++i) {
        unit::UnitConfig unit_config = unit::default_config();
        unit_config.rate_hz = config.rate_hz;
        unit_config.x.noise_rms = config.plane[0].noise_rms;
        unit_config.y.noise_rms = config.plane[1].noise_rms;
        unit_config.intensity = config.intensity;
        unit::start_in_ring(units[i], unit_config, unit_seed(seed, i));
    }
    // Warm-up runs records -kStatisticsWindow to -1 together into a throwaway buffer, so every
    // unit's statistics are filled and next_record is 0 on return.
    ring.next_record = -static_cast<std::int64_t>(unit::kStatisticsWindow);
    std::vector<double> scratch(config.units * vorn::kSlotsPerRecord);
    while (ring.next_record < 0) {
        produce_ring_record(ring, units, scratch);
    }
}

// records must hold config.units x kSlotsPerRecord values. Every corrector is read before any unit
// produces the record, so all units see the same corrector state in this record.
void produce_ring_record(RingModel& ring, std::span<unit::UnitState> units, std::span<double> records) {
    const RingConfig& config = ring.config;
    const std::size_t n = config.units;
    const std::int64_t record = ring.next_record++;
    const double rate = config.rate_hz;
    double motion[kPlanes][kMaxUnits];
    double correction[kPlanes][kMaxUnits];
    for (std::size_t p = 0; p < kPlanes; ++p) {
        const RingPlane& plane = config.plane[p];
        for (std::size_t i = 0; i < n; ++i) {
            motion[p][i] = ring.static_orbit[p][i];
        }
        for (std::uint32_t line = 0; line < plane.line_count; ++line) {
            const double frequency = plane.lines[line].frequency_hz;
            // At rate 1000 a 500 Hz line is skipped and a 499.9 Hz line is kept.
            if (frequency >= rate / 2) {
                continue;  // it would only alias
            }
            // Wrapping the cycle count first keeps the angle within [0, 2 pi). For 2.9 Hz at rate
            // 1000, record 1000 gives 2.9 cycles, and the angle is 0.9 x 2 pi.
            const double angle = kTwoPi * fraction(frequency * static_cast<double>(record) / rate);
            const double c = std::cos(angle);
            const double s = std::sin(angle);
            for (std::size_t i = 0; i < n; ++i) {
                motion[p][i] += ring.line_cosine[p][line][i] * c - ring.line_sine[p][line][i] * s;
            }
        }
        // Every corrector as it stands reaches every monitor in this record.
        double held[kMaxUnits];
        bool any = false;
        for (std::size_t j = 0; j < n; ++j) {
            held[j] = unit::corrector_value(units[j], p);
            any = any || held[j] != 0;
        }
        // When every corrector is at zero the sweep would give zeros anyway, so it is skipped.
        if (any) {
            correct_orbit(ring.kicks[p], plane, n, held, correction[p]);
        } else {
            std::fill(correction[p], correction[p] + n, 0.0);
        }
    }
    // One current serves every unit for this record.
    const double i0 = intensity_at(config.intensity, record, rate);
    for (std::size_t i = 0; i < n; ++i) {
        const unit::GivenBeam beam{{motion[0][i], motion[1][i]}, {correction[0][i], correction[1][i]}, i0};
        unit::produce_in_ring(units[i], records.data() + i * vorn::kSlotsPerRecord, beam);
    }
}

}  // namespace vornsim::ring
