// The ring as pure code: units that share one beam, without processes.  The
// loops of every unit closed at once, coupled loops that oscillate at gains a
// lone unit holds, the response the model promises against what a corrector
// does, and records that a seed makes the same, bit for bit.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ring/ring.h"
#include "unit/unit.h"
#include "unit/unit_state.h"
#include "vorn_protocol/record.h"

namespace {

namespace ring = vornsim::ring;
namespace unit = vornsim::unit;
constexpr std::size_t kSlots = vorn::kSlotsPerRecord;

// A ring and its units, on the heap: a unit's state is large.
struct Ring {
    std::unique_ptr<ring::RingModel> model = std::make_unique<ring::RingModel>();
    std::vector<unit::UnitState> units;
    std::vector<double> record;
    // records[r][i * kSlots + slot], kept from the first record asked for
    std::vector<std::vector<double>> kept;

    explicit Ring(const ring::RingConfig& config, std::uint64_t seed = 7)
        : units(config.units), record(config.units * kSlots) {
        ring::start_ring(*model, units, config, seed);
    }
    std::size_t size() const { return units.size(); }
    void run(std::size_t records, bool keep = false) {
        for (std::size_t r = 0; r < records; ++r) {
            ring::produce_ring_record(*model, units, record);
            if (keep) {
                kept.push_back(record);
            }
        }
    }
    std::vector<double> series(std::size_t unit_index, std::size_t slot) const {
        std::vector<double> values;
        for (const auto& r : kept) {
            values.push_back(r[unit_index * kSlots + slot]);
        }
        return values;
    }
    // Every loop, or those of the units listed.
    void close_loops(double kp_factor = 1, const std::vector<std::size_t>& only = {}) {
        for (std::size_t i = 0; i < size(); ++i) {
            if (!only.empty() && std::find(only.begin(), only.end(), i) == only.end()) {
                continue;
            }
            for (auto& pid : units[i].settings.pid) {
                pid.kp *= kp_factor;
            }
            units[i].settings.feedback_enable = 1;
        }
    }
};

// RMS of the motion between 0 (exclusive) and `below_hz`, from a Hann-windowed
// spectrum: the mean and the static orbit do not count.
double band_rms(const std::vector<double>& values, double below_hz, double rate = 1000) {
    const std::size_t n = values.size();
    double mean = 0;
    for (double v : values) {
        mean += v / n;
    }
    double power = 0;
    for (std::size_t k = 1; k * rate / n < below_hz; ++k) {
        std::complex<double> sum = 0;
        for (std::size_t t = 0; t < n; ++t) {
            const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * t / n);
            sum += window * (values[t] - mean) *
                   std::polar(1.0, -2 * std::numbers::pi * double(k * t % n) / n);
        }
        power += std::norm(sum);
    }
    // The Hann window keeps 3/8 of the power.
    return std::sqrt(2 * power / (n * n * 0.375));
}

TEST(RingModel, LocalLoopsAtDefaultGainsSuppressTheSlowMotionAtEveryUnit) {
    constexpr std::size_t kSettle = 2048;
    constexpr std::size_t kWindow = 4096;
    Ring open(ring::default_ring_config(16));
    Ring closed(ring::default_ring_config(16));
    closed.close_loops();
    open.run(kSettle);
    closed.run(kSettle);
    open.run(kWindow, true);
    closed.run(kWindow, true);
    double worst = 1e9;
    for (std::size_t i = 0; i < 16; ++i) {
        for (std::size_t plane = 0; plane < 2; ++plane) {
            const double before = band_rms(open.series(i, plane), 20);
            const double after = band_rms(closed.series(i, plane), 20);
            EXPECT_GE(before / after, 5) << "unit " << i << " plane " << plane << ": " << before << " -> " << after;
            worst = std::min(worst, before / after);
        }
        EXPECT_EQ(static_cast<int>(closed.kept.back()[i * kSlots + 15]) & unit::status::kOscillation, 0);
    }
    std::printf("worst suppression below 20 Hz over 16 units and both planes: %.2f\n", worst);
}

bool oscillation_bit(const unit::UnitState& state) {
    return unit::status_byte(state) & unit::status::kOscillation;
}

// Kp four and six times the default: a lone unit holds both, and so does one
// loop of the ring alone; every loop of the ring closed at Kp x4, or three
// neighbouring loops at Kp x6, oscillate, as each loop's corrector leaks into
// its neighbours' monitors.  Thin kicks instead of bumps couple the loops so
// strongly that even the default gains oscillate.
TEST(RingModel, CoupledLoopsOscillateAtGainsThatOneLoopHolds) {
    for (const double kp_factor : {4.0, 6.0}) {
        auto lone = std::make_unique<unit::UnitState>();
        unit::start(*lone, unit::default_config(), 7);
        for (auto& pid : lone->settings.pid) {
            pid.kp *= kp_factor;
        }
        lone->settings.feedback_enable = 1;
        std::vector<double> records(4000 * kSlots);
        unit::produce(*lone, records);
        EXPECT_FALSE(oscillation_bit(*lone)) << "a lone unit at Kp x" << kp_factor;
    }

    struct Case {
        const char* what;
        ring::Corrector corrector;
        double kp_factor;
        std::vector<std::size_t> loops;  // empty: every loop
        bool oscillates;
    };
    const Case cases[]{
        {"one loop at Kp x6", ring::Corrector::bump, 6, {5}, false},
        {"two neighbouring loops at Kp x6", ring::Corrector::bump, 6, {5, 6}, false},
        {"three neighbouring loops at Kp x6", ring::Corrector::bump, 6, {4, 5, 6}, true},
        {"every loop at the default gains", ring::Corrector::bump, 1, {}, false},
        {"every loop at Kp x4", ring::Corrector::bump, 4, {}, true},
        {"thin kicks, every loop at the default gains", ring::Corrector::kick, 1, {}, true},
    };
    for (const Case& c : cases) {
        ring::RingConfig config = ring::default_ring_config(16);
        config.corrector = c.corrector;
        Ring coupled(config);
        coupled.close_loops(c.kp_factor, c.loops);
        coupled.run(4000);
        std::size_t oscillating = 0;
        for (const auto& state : coupled.units) {
            oscillating += oscillation_bit(state);
        }
        EXPECT_EQ(oscillating > 0, c.oscillates) << c.what << ": " << oscillating << " units oscillate";
    }
}

// A quiet ring: only the static orbit, so that a corrector's effect stands out.
ring::RingConfig quiet_ring(ring::Corrector corrector, double bump_error) {
    ring::RingConfig config = ring::default_ring_config(16);
    config.corrector = corrector;
    config.bump_error = bump_error;
    for (auto& plane : config.plane) {
        plane.line_count = 0;
        plane.noise_rms = 0;
    }
    return config;
}

// What a step of a corrector's bias does at every monitor, the loops open,
// once the corrector has settled.
std::vector<double> step_response(const ring::RingConfig& config, std::size_t plane, std::size_t j) {
    Ring ring_before(config);
    Ring ring_after(config);
    ring_after.units[j].settings.bias[plane] = 100;
    ring_before.run(50);
    ring_after.run(50);
    std::vector<double> moved(config.units);
    for (std::size_t i = 0; i < config.units; ++i) {
        moved[i] = (ring_after.record[i * kSlots + plane] - ring_before.record[i * kSlots + plane]) / 100;
    }
    return moved;
}

TEST(RingModel, ACorrectorMovesEveryMonitorByTheResponse) {
    for (const auto corrector : {ring::Corrector::bump, ring::Corrector::kick}) {
        const ring::RingConfig config = quiet_ring(corrector, 0.03);
        Ring model(config);
        for (std::size_t plane = 0; plane < 2; ++plane) {
            for (const std::size_t j : {0u, 7u, 15u}) {
                const std::vector<double> moved = step_response(config, plane, j);
                for (std::size_t i = 0; i < config.units; ++i) {
                    // The processing channels' gains differ by parts in a thousand.
                    EXPECT_NEAR(moved[i], model.model->response[plane][i][j], 1e-4)
                        << "corrector " << j << " at monitor " << i << ", plane " << plane;
                }
                // By default a corrector unit moves its own monitor by one device unit.
                EXPECT_NEAR(moved[j], 1, 1e-4);
            }
        }
    }
}

// A closed bump touches no other monitor; its error is all that leaks.
TEST(RingModel, AClosedBumpStaysAtItsOwnMonitor) {
    Ring closed(quiet_ring(ring::Corrector::bump, 0));
    Ring leaking(quiet_ring(ring::Corrector::bump, 0.03));
    double largest_leak = 0;
    for (std::size_t plane = 0; plane < 2; ++plane) {
        for (std::size_t i = 0; i < 16; ++i) {
            for (std::size_t j = 0; j < 16; ++j) {
                if (i != j) {
                    EXPECT_NEAR(closed.model->response[plane][i][j], 0, 1e-9) << i << " " << j;
                    largest_leak = std::max(largest_leak, std::abs(leaking.model->response[plane][i][j]));
                }
            }
        }
    }
    EXPECT_GT(largest_leak, 0.01);
    EXPECT_LT(largest_leak, 0.5);
}

TEST(RingModel, TheSameSeedAndSettingsGiveTheSameRecords) {
    const auto run = [](std::uint64_t seed) {
        Ring ring_run(ring::default_ring_config(8), seed);
        ring_run.run(100, true);
        ring_run.close_loops();
        ring_run.units[3].settings.setpoints[1] = 20;
        ring_run.run(400, true);
        return ring_run.kept;
    };
    const auto first = run(11);
    const auto again = run(11);
    const auto other = run(12);
    ASSERT_EQ(first.size(), again.size());
    for (std::size_t r = 0; r < first.size(); ++r) {
        ASSERT_EQ(std::memcmp(first[r].data(), again[r].data(), first[r].size() * sizeof(double)), 0)
            << "record " << r;
    }
    EXPECT_NE(first.back(), other.back());
}

TEST(RingModel, TheRingFileSetsWhatItNamesAndRefusesWhatItCannot) {
    ring::RingConfig config = ring::default_ring_config(16);
    ring::apply_ring_file(config,
                          "; eight units, the second one's vertical beta raised\n"
                          "[ring]\nunits = 8\ncorrector = kick\n"
                          "[x]\ntune = 6.2\nlines = 3:1, 40:2\n"
                          "[y.1]\nbeta = 22\n");
    EXPECT_EQ(config.units, 8u);
    EXPECT_EQ(config.corrector, ring::Corrector::kick);
    EXPECT_EQ(config.plane[0].tune, 6.2);
    EXPECT_EQ(config.plane[0].line_count, 2u);
    EXPECT_EQ(config.plane[1].beta[1], 22);
    EXPECT_EQ(config.plane[1].tune, ring::default_ring_config().plane[1].tune);

    struct Refusal {
        const char* text;
        const char* says;
    };
    const Refusal refusals[]{
        {"[ring]\nunits = 0\n", "line 2: [ring] units: a ring has 1 to 128 units"},
        {"[ring]\nunits = 4\n[x.4]\nbeta = 3\n", "line 4: [x.4] beta: no unit 4 in a ring of 4"},
        {"[ring]\ncorrector = magnet\n", "'magnet' is neither bump nor kick"},
        {"[x]\nlines = 3\n", "'3' is not Hz:amplitude"},
        {"[z]\ntune = 3\n", "unknown section [z]"},
        {"[y]\ntune = three\n", "line 2: [y] tune: 'three' is not a number"},
    };
    for (const Refusal& refusal : refusals) {
        ring::RingConfig untouched = ring::default_ring_config(16);
        try {
            ring::apply_ring_file(untouched, refusal.text);
            ADD_FAILURE() << refusal.text << " was taken";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(refusal.says), std::string::npos) << error.what();
        }
        EXPECT_EQ(untouched.units, 16u);
    }
}

// A lattice the ring cannot run is refused when the ring starts.
TEST(RingModel, ARingThatCannotRunIsRefused) {
    const auto with = [](auto change) {
        ring::RingConfig config = ring::default_ring_config(4);
        change(config);
        return config;
    };
    const ring::RingConfig refused[]{
        with([](ring::RingConfig& c) { c.plane[0].tune = 3; }),
        with([](ring::RingConfig& c) { c.plane[1].phase[2] = 0.1; }),
        with([](ring::RingConfig& c) { c.plane[0].beta[1] = -1; }),
    };
    for (const auto& config : refused) {
        std::vector<unit::UnitState> units(config.units);
        auto model = std::make_unique<ring::RingModel>();
        EXPECT_THROW(ring::start_ring(*model, units, config, 0), std::invalid_argument);
    }
}

}  // namespace
