// The simulated unit as pure code: records from a seed, the beam's spectrum,
// the electrodes, the feedback loop and every setting's effect, driven by
// messages built from the wire layouts.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <numeric>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "unit/unit.h"
#include "unit/unit_state.h"
#include "vorn_protocol/mailbox.h"
#include "vorn_protocol/record.h"

namespace {

namespace unit = vornsim::unit;
namespace wire = vorn::wire;
using vorn::FieldLayout;

// The number of doubles in one record; every helper below indexes the flat record buffers with it.
constexpr std::size_t kSlots = vorn::kSlotsPerRecord;
// The records per second that the frequency helpers assume when they turn a DFT bin into hertz.
// With 10000 records the bins are 1000 / 10000 = 0.1 Hz apart.
constexpr double kRate = 1000;

// A run of records, read by slot.
struct Records {
    // All records back to back, record by record: slot s of record r sits at r * kSlots + s.
    std::vector<double> values;

    // Integer division, so a trailing run of fewer than kSlots values is not counted as a record.
    std::size_t size() const { return values.size() / kSlots; }
    double at(std::size_t record, std::size_t slot) const { return values[record * kSlots + slot]; }
    // Copies one slot out of every record into a column, oldest first. For example,
    // slot(vorn::kSlotX) is the X position as a time series that the spectrum helpers can take.
    std::vector<double> slot(std::size_t slot) const {
        std::vector<double> column(size());
        for (std::size_t r = 0; r < size(); ++r) {
            column[r] = at(r, slot);
        }
        return column;
    }
};

// A message built field by field, as the library would send it.
class Command {
public:
    // The command word goes little-endian into the first bytes. Every other byte stays zero from
    // the message's initialiser, so a field that is never put reads as zero to the unit.
    explicit Command(std::uint32_t word) { vorn::store_le(message_.bytes, word); }

    template <typename T>
    Command& put(FieldLayout field, T value) {
        // The C++ type must match the field's width on the wire. That is why callers write
        // std::uint8_t{1} or 250.0 rather than a bare int. A mismatch is reported, but the value
        // is still stored.
        EXPECT_EQ(field.width, sizeof(T));
        vorn::store_le(message_.bytes + field.offset, value);
        return *this;
    }

    // Hands the message to the unit and expects 0 back. The message is returned afterwards because
    // the getters read their answers out of it with field().
    vorn::MailboxMessage carry_out(unit::UnitState& state) {
        EXPECT_EQ(unit::carry_out(state, message_), 0);
        return message_;
    }

private:
    vorn::MailboxMessage message_{};
};

// Reads a little-endian value at the field's offset. Unlike put(), it does not compare the field's
// width with sizeof(T).
template <typename T>
T field(const vorn::MailboxMessage& message, FieldLayout layout) {
    return vorn::load_le<T>(message.bytes + layout.offset);
}

// The unit lives in shared memory in the stand-in; here on the heap, as it is large.
std::unique_ptr<unit::UnitState> started_unit(std::uint64_t seed = 7,
                                              const unit::UnitConfig& config = unit::default_config()) {
    // The state comes from make_unique, so it starts value-initialised before start() fills it in.
    auto state = std::make_unique<unit::UnitState>();
    // Identical seed, configuration and calls give identical records; the reproducibility tests
    // rely on that.
    unit::start(*state, config, seed);
    return state;
}

// Each call continues from where the state's previous call stopped. A call whose result is thrown
// away only lets the unit's time run on, as the settling runs do.
Records run(unit::UnitState& state, std::size_t count) {
    Records records{std::vector<double>(count * kSlots)};
    unit::produce(state, records.values);
    return records;
}

void enable_feedback(unit::UnitState& state, bool on) {
    // The bool becomes 0 or 1 in the enable byte.
    Command(vorn::CMD_FB_ENABLE_SET).put(wire::feedback_enable::enable, std::uint8_t{on}).carry_out(state);
}

void stage_pid(unit::UnitState& state, std::uint8_t channel, std::uint8_t block_index,
               std::initializer_list<double> values) {
    Command command(vorn::CMD_PID_PARAMS_SET);
    command.put(wire::pid_parameters::channel, channel)
        .put(wire::pid_parameters::block, wire::pid_parameters::kBlocks[block_index]);
    std::size_t slot = 0;
    for (const double value : values) {
        command.put(wire::pid_parameters::slots[slot++], value);
    }
    command.carry_out(state);
}

void commit_pid(unit::UnitState& state, std::uint8_t channel) {
    Command(vorn::CMD_PID_PARAMS_COMMIT).put(wire::pid_commit::channel, channel).carry_out(state);
}

void set_pid(unit::UnitState& state, std::uint8_t channel, double kp, double ki) {
    // All three blocks are staged before the commit, so no value staged earlier survives into the
    // active set. The last value of block 2 is the deadband, set to 0 here, which the deadband
    // case sets to 1000.
    stage_pid(state, channel, 0, {kp, ki, 0});
    stage_pid(state, channel, 1, {-2000, 2000});
    stage_pid(state, channel, 2, {2000, 0.001, 0});
    commit_pid(state, channel);
}

// Index 0 is the bias the corrector holds with the loop open, and index 2 is the intensity
// threshold, going by the cases below that use them.
void set_offset(unit::UnitState& state, std::uint8_t index, double value) {
    Command(vorn::CMD_OFFSET_SET).put(wire::offset::index, index).put(wire::offset::value, value).carry_out(state);
}

void set_setpoint(unit::UnitState& state, std::uint8_t channel, double value) {
    Command(vorn::CMD_SETPOINT_SET)
        .put(wire::setpoint::channel, channel)
        .put(wire::setpoint::value, value)
        .carry_out(state);
}

void set_conf(unit::UnitState& state, std::uint8_t conf) {
    Command(vorn::CMD_PID_CONF_SET).put(wire::pid_configuration::conf, conf).carry_out(state);
}

// One byte per route entry, in order. Of the cases below, the first four bytes permute the
// electrodes and the fifth turns the rotation on.
void set_crossbar(unit::UnitState& state, std::array<std::uint8_t, 5> route) {
    Command command(vorn::CMD_CROSSBAR_SET);
    for (std::size_t i = 0; i < route.size(); ++i) {
        command.put(wire::crossbar::route[i], route[i]);
    }
    command.carry_out(state);
}

std::uint8_t pid_status(unit::UnitState& state) {
    // The unit answers into the same message, so the status byte is read straight out of the
    // reply.
    return field<std::uint8_t>(Command(vorn::CMD_PID_STATUS_GET).carry_out(state), wire::pid_status::status);
}

double mean(const std::vector<double>& values) {
    // An empty vector gives 0/0, which is NaN.
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// |X(bin)| / N * 2: the amplitude of a sinusoid that completes `bin` cycles
// over the whole run.
double line_amplitude(const std::vector<double>& values, std::size_t bin) {
    std::complex<double> sum = 0;
    const double n = static_cast<double>(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Taking bin * i modulo the length keeps the angle within one turn, so it does not lose
        // precision for late samples. For example, with 10000 values, bin 29 and i = 500, the
        // phase index is 14500 % 10000 = 4500.
        const double angle = -2 * std::numbers::pi * static_cast<double>(bin * i % values.size()) / n;
        sum += values[i] * std::polar(1.0, angle);
    }
    // The factor 2 folds in the mirrored negative-frequency bin. A sinusoid of amplitude A that
    // completes exactly `bin` cycles therefore gives A back.
    return 2 * std::abs(sum) / n;
}

// The RMS of the part of `values` below `limit_hz`, from a DFT of the whole run.
double rms_below(const std::vector<double>& values, double limit_hz, bool with_dc) {
    // Bin spacing in hertz. For the 8000-record runs of the suppression test it is 0.125 Hz.
    const double resolution = kRate / static_cast<double>(values.size());
    double power = 0;
    // The DC part enters as the mean squared, since its power is not halved the way a sinusoid's
    // is.
    if (with_dc) {
        power += std::pow(mean(values), 2);
    }
    // Only bins strictly below the limit count. With 0.125 Hz bins and a 20 Hz limit, that is bins
    // 1 to 159, because 160 * 0.125 = 20 is excluded. Each sinusoid of amplitude A adds A^2 / 2 of
    // mean-square power.
    for (std::size_t bin = 1; static_cast<double>(bin) * resolution < limit_hz; ++bin) {
        power += std::pow(line_amplitude(values, bin), 2) / 2;
    }
    return std::sqrt(power);
}

std::size_t count_if_status(const Records& records, std::uint8_t bit) {
    std::size_t count = 0;
    for (std::size_t r = 0; r < records.size(); ++r) {
        // Slot 15 carries the status bits as a double. It is converted to unsigned before the
        // mask, and a record counts when any bit of the mask is set.
        count += (static_cast<unsigned>(records.at(r, 15)) & bit) != 0;
    }
    return count;
}

// All three units run 700 records with feedback off before feedback is turned on, so the
// comparison also covers a setting applied between runs.
TEST(UnitReproducibility, SameSeedAndCallsGiveTheSameRecordsBitForBit) {
    auto first = started_unit(42);
    auto second = started_unit(42);
    auto other = started_unit(43);
    for (auto* state : {first.get(), second.get(), other.get()}) {
        run(*state, 700);
        enable_feedback(*state, true);
    }
    const Records a = run(*first, 3000);
    const Records b = run(*second, 3000);
    const Records c = run(*other, 3000);
    // memcmp compares the bits, which is stricter than == on doubles: a NaN or the sign of a zero
    // would also have to match.
    EXPECT_EQ(std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(double)), 0);
    EXPECT_NE(a.slot(0), c.slot(0));
    // The count spans calls: 700 records before the feedback change and 3000 after.
    EXPECT_EQ(unit::records_produced(*first), 3700u);
}

TEST(UnitReproducibility, ACopyOfTheStateCarriesTheWholeUnit) {
    auto original = started_unit(5);
    enable_feedback(*original, true);
    run(*original, 1500);
    auto copy = std::make_unique<unit::UnitState>();
    // A raw byte copy is enough only because the state holds the whole unit, generator included,
    // in its own bytes. The copy then continues exactly as the original does.
    std::memcpy(copy.get(), original.get(), sizeof(unit::UnitState));
    const Records a = run(*original, 2000);
    const Records b = run(*copy, 2000);
    EXPECT_EQ(std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(double)), 0);
}

struct SpectrumCase {
    // Becomes the test's name through the suffix lambda in the instantiation.
    const char* name;
    // Text laid over the default configuration; an empty string leaves the defaults as they are.
    const char* unit_file;
    std::vector<std::pair<double, double>> x_lines;  // Hz, amplitude
    std::vector<double> quiet_hz;                     // where nothing is configured
};

class UnitSpectrum : public testing::TestWithParam<SpectrumCase> {};

// 10000 records at 1 kHz: every configured line falls on a bin of 0.1 Hz.
TEST_P(UnitSpectrum, ConfiguredLinesStandAtTheirBins) {
    unit::UnitConfig config = unit::default_config();
    unit::apply_unit_file(config, GetParam().unit_file);
    auto state = started_unit(11, config);
    const std::vector<double> x = run(*state, 10000).slot(vorn::kSlotX);
    const double resolution = kRate / static_cast<double>(x.size());
    for (const auto& [frequency, amplitude] : GetParam().x_lines) {
        // lround absorbs the rounding in the division. For example, 2.9 / 0.1 comes out a hair
        // under 29, yet it still selects bin 29.
        const auto bin = static_cast<std::size_t>(std::lround(frequency / resolution));
        // The tolerance grows with the line. For example, an amplitude of 8 allows 0.05 * 8 + 0.06
        // = 0.46.
        EXPECT_NEAR(line_amplitude(x, bin), amplitude, 0.05 * amplitude + 0.06) << frequency << " Hz";
    }
    for (const double frequency : GetParam().quiet_hz) {
        const auto bin = static_cast<std::size_t>(std::lround(frequency / resolution));
        EXPECT_LT(line_amplitude(x, bin), 0.1) << frequency << " Hz";
    }
}

// The unit files show that lines may be separated by a comma or by a space. In the last case 600
// Hz lies above half the 1 kHz rate; if it were kept, it would show up at 1000 - 600 = 400 Hz.
// That is why 400 Hz must stay quiet.
INSTANTIATE_TEST_SUITE_P(
    Lines, UnitSpectrum,
    testing::Values(
        SpectrumCase{"defaults", "", {{2.9, 8}, {11.3, 3}, {27.4, 4}, {50, 2}, {150, 1}}, {7, 40, 99.9, 300}},
        SpectrumCase{"from_a_unit_file",
                     "[x]\nlines = 7:5, 133.3:2\nnoise = 0.2\n[y]\nlines =\n",
                     {{7, 5}, {133.3, 2}},
                     {2.9, 27.4, 50, 150}},
        SpectrumCase{"above_half_the_rate_left_out", "[x]\nlines = 20:3 600:9\n", {{20, 3}}, {400}}),
    [](const auto& info) { return info.param.name; });

TEST(UnitFile, RefusesWhatItCannotTakeNamingTheLine) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Each case pairs a file with a piece of text its error message must contain. The first case
    // sets [x] offset before the bad section, which makes the all-or-nothing check after the loop
    // meaningful.
    const Case cases[]{
        {"[x]\noffset = 3\n[z]\noffset = 1\n", "line 4: [z]"},
        {"[x]\nwobble = 1\n", "line 2: [x] wobble: unknown key"},
        {"[y]\nnoise = -1\n", "line 2"},
        {"[x]\nlines = 3:1 4\n", "'4' is not Hz:amplitude"},
        {"[x]\nlines = 1:1 2:1 3:1 4:1 5:1 6:1 7:1 8:1 9:1\n", "more than 8 lines"},
        {"[intensity]\nlifetime = 0\n", "line 2"},
        {"[x]\noffset = 12abc\n", "'12abc' is not a number"},
        {"[x]\njust words\n", "line 2"},
        // Values whose records would not be finite numbers.
        {"[x]\ndrift_period = 1e-320\n", "line 2: [x] drift_period: the value must be from 1e-09"},
        {"[intensity]\nrefill_period = 1e-310\n", "line 2"},
        {"[y]\noffset = 1e308\ndrift_amplitude = 1e308\n", "line 2"},
        {"[x]\nlines = 1e308:1\n", "a line's frequency must be"},
        {"[x]\nlines = 2:1e308\n", "a line's amplitude must be"},
        {"[x]\nnoise = 1e300\n", "line 2"},
        {"[intensity]\ncurrent = 1e308\n", "line 2"},
    };
    for (const Case& c : cases) {
        unit::UnitConfig config = unit::default_config();
        try {
            unit::apply_unit_file(config, c.text);
            // Reached only when apply_unit_file did not throw.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        // 120 is the default X offset. Even the first case's earlier valid line must not have been
        // applied.
        EXPECT_EQ(config.x.offset, 120) << "a refused file leaves the configuration as it was";
    }
}

TEST(UnitStart, RefusesARateAtWhichRecordsWouldNotBeFinite) {
    // One state is reused for every rate, since each start() is expected to throw before any
    // records are made.
    auto state = std::make_unique<unit::UnitState>();
    // Zero, negative, NaN and infinite rates are refused, as are rates too small or too large for
    // the records to come out finite.
    for (const double rate : {1e-310, 1e-4, 0.0, -1000.0, 1e12, std::nan(""), HUGE_VAL}) {
        unit::UnitConfig config = unit::default_config();
        config.rate_hz = rate;
        EXPECT_THROW(unit::start(*state, config, 0), std::invalid_argument) << rate << " Hz";
    }
}

TEST(UnitFile, SetsEveryDocumentedKey) {
    unit::UnitConfig config = unit::default_config();
    // A line starting with ';' is a comment and is skipped.
    unit::apply_unit_file(config,
                          "; a quiet beam\n[x]\noffset = -3.5\ndrift_amplitude = 2\ndrift_period = 60\n"
                          "noise = 0\nlines = 5:1\n[intensity]\ncurrent = 100\nlifetime = 7200\n"
                          "refill_period = 120\n");
    EXPECT_EQ(config.x.offset, -3.5);
    EXPECT_EQ(config.x.drift_amplitude, 2);
    EXPECT_EQ(config.x.drift_period_s, 60);
    EXPECT_EQ(config.x.noise_rms, 0);
    ASSERT_EQ(config.x.line_count, 1u);
    EXPECT_EQ(config.x.lines[0].frequency_hz, 5);
    EXPECT_EQ(config.intensity.current_ma, 100);
    EXPECT_EQ(config.intensity.lifetime_s, 7200);
    EXPECT_EQ(config.intensity.refill_period_s, 120);
    // -45 is the default Y offset, which the file never mentions.
    EXPECT_EQ(config.y.offset, -45) << "untouched sections keep their defaults";
}

TEST(UnitBeam, ElectrodesGiveThePositionBackAsDifferenceOverSum) {
    auto state = started_unit();
    const Records records = run(*state, 2000);
    // Steps of 97 check 21 records spread over the run: 0, 97 and so on up to 1940.
    for (std::size_t r = 0; r < records.size(); r += 97) {
        // Slots 24 to 27 hold the four electrode signals a, b, c and d.
        const double a = records.at(r, 24), b = records.at(r, 25), c = records.at(r, 26), d = records.at(r, 27);
        const double sum = a + b + c + d;
        EXPECT_NEAR(records.at(r, 0), 10000 * (a + d - b - c) / sum, 1e-9);
        EXPECT_NEAR(records.at(r, 1), 10000 * (a + b - c - d) / sum, 1e-9);
        EXPECT_DOUBLE_EQ(records.at(r, 18), sum);
        // The channels' gains differ by parts per thousand, which shifts the
        // measured position by up to some 15 device units from the beam's.
        EXPECT_NEAR(records.at(r, 0), records.at(r, 9) + records.at(r, 7), 15);
        EXPECT_NEAR(records.at(r, 1), records.at(r, 10) + records.at(r, 8), 15);
        // The electrode sum stays within 1 % of slot 2.
        EXPECT_NEAR(sum, records.at(r, 2), 0.01 * records.at(r, 2));
    }
}

TEST(UnitBeam, IntensityDecaysAndIsRefilled) {
    unit::UnitConfig config = unit::default_config();
    // At 1000 records a second, record 3000 is the refill after 3 s. Record 2999 is 2.999 s into
    // the decay: 150 * exp(-0.2999), about 111.1.
    unit::apply_unit_file(config, "[intensity]\ncurrent = 150\nlifetime = 10\nrefill_period = 3\n");
    auto state = started_unit(1, config);
    const std::vector<double> i0 = run(*state, 6000).slot(vorn::kSlotI0);
    EXPECT_NEAR(i0[0], 150, 1e-9);
    EXPECT_NEAR(i0[2999], 150 * std::exp(-2.999 / 10), 1e-9);
    EXPECT_NEAR(i0[3000], 150, 1e-9);
}

struct Suppression {
    // The open-loop RMS below 20 Hz divided by the closed-loop RMS, leaving the DC part out.
    double without_dc;
    // The same ratio with the DC part counted, so a steady offset the loop leaves behind also
    // lowers it.
    double with_dc;
};

// The RMS below 20 Hz of a plane with the feedback off over that with it on,
// for the same seed and the same records.
Suppression suppression(std::size_t slot) {
    const auto measure = [slot](bool feedback) {
        // Both runs use the same seed, so the open and closed loops face the same disturbance
        // record for record.
        auto state = started_unit(2024);
        enable_feedback(*state, feedback);
        run(*state, 2000);  // settling
        return run(*state, 8000).slot(slot);
    };
    const std::vector<double> open = measure(false);
    const std::vector<double> closed = measure(true);
    return {rms_below(open, 20, false) / rms_below(closed, 20, false),
            rms_below(open, 20, true) / rms_below(closed, 20, true)};
}

TEST(UnitFeedback, DefaultGainsSuppressTheMotionBelow20Hz) {
    for (const std::size_t slot : {vorn::kSlotX, vorn::kSlotY}) {
        const Suppression ratio = suppression(slot);
        EXPECT_GE(ratio.without_dc, 5) << "slot " << slot;
        EXPECT_GE(ratio.with_dc, 5) << "slot " << slot;
        // Stores the measured ratios in the test's XML report; they are not checked any further
        // there.
        RecordProperty(slot == vorn::kSlotX ? "x_suppression" : "y_suppression",
                       std::to_string(ratio.without_dc) + " without DC, " +
                           std::to_string(ratio.with_dc) + " with DC");
    }
}

TEST(UnitFeedback, AGainTenTimesTooHighOscillatesUntilReset) {
    struct Case {
        double kp;
        bool oscillates;
    };
    // The two gains differ tenfold, and both use the same integral gain of 250.
    for (const Case c : {Case{0.3, false}, Case{3.0, true}}) {
        auto state = started_unit();
        set_pid(*state, 0, c.kp, 250);
        enable_feedback(*state, true);
        const Records records = run(*state, 3000);
        // Read after the run, so it reports what the 3000 records latched.
        const bool raised = pid_status(*state) & unit::status::kOscillation;
        EXPECT_EQ(raised, c.oscillates) << "Kp " << c.kp;
        EXPECT_EQ(count_if_status(records, unit::status::kOutputSaturated) > 0, c.oscillates) << "Kp " << c.kp;
        if (!c.oscillates) {
            continue;
        }
        // The reset must clear the latched status bits and zero each plane's integral and output.
        Command(vorn::CMD_CTRL_RESET).carry_out(*state);
        EXPECT_EQ(pid_status(*state) & unit::status::kLatched, 0) << "the reset clears the latched bits";
        for (const unit::PlaneLoop& loop : state->loop) {
            EXPECT_EQ(loop.integral, 0);
            EXPECT_EQ(loop.output, 0) << "the output returns to its bias";
        }
        // The oscillating gain is replaced before running on; otherwise the loop would swing up
        // again straight after the reset.
        set_pid(*state, 0, 0.3, 250);
        const Records after = run(*state, 3000);
        EXPECT_EQ(count_if_status(after, unit::status::kOscillation), 0u);
        EXPECT_LT(std::abs(mean(after.slot(3))), 1) << "a good gain holds the beam again";
    }
}

// One setting, and what it does to the records that follow.
struct SettingCase {
    // Used as the test's name through the suffix lambda in the instantiation.
    const char* name;
    // Runs on a freshly started unit before its 4000 records are made.
    std::function<void(unit::UnitState&)> apply;
    // Receives the state after those 4000 records along with the records, and may send further
    // commands or run more records itself.
    std::function<void(unit::UnitState&, const Records&)> check;
};

class UnitSetting : public testing::TestWithParam<SettingCase> {};

TEST_P(UnitSetting, HasItsDocumentedEffect) {
    auto state = started_unit(3);
    GetParam().apply(*state);
    const Records records = run(*state, 4000);
    GetParam().check(*state, records);
}

// The measured position before the window average: setpoint - error.
double raw_x(const Records& records, std::size_t r) {
    // Slot 13 is the setpoint and slot 3 the error, so their difference is the measured X.
    return records.at(r, 13) - records.at(r, 3);
}

double beam_x(const Records& records, std::size_t r) {
    // Slot 9 plus the X corrector in slot 7, which is the beam's own X position as the electrode
    // test compares it.
    return records.at(r, 9) + records.at(r, 7);
}

std::vector<double> tail(std::vector<double> values, std::size_t count) {
    // Returns a copy of the last `count` values.
    return {values.end() - static_cast<std::ptrdiff_t>(count), values.end()};
}

const SettingCase kSettingCases[]{
    {"window_average",
     [](auto& s) {
         Command(vorn::CMD_WIND_AVG_SET).put(wire::window_average::value, std::uint32_t{16})
             .put(wire::window_average::mode, std::uint8_t{1}).carry_out(s);
     },
     [](auto&, const Records& r) {
         // Starting at 100 keeps i - 15 inside the run. Steps of 301 sample every part of the 4000
         // records.
         for (std::size_t i = 100; i < r.size(); i += 301) {
             double sum = 0;
             for (std::size_t back = 0; back < 16; ++back) {
                 sum += raw_x(r, i - back);
             }
             EXPECT_NEAR(r.at(i, 0), sum / 16, 1e-9);
         }
     }},
    {"window_average_with_a_length_out_of_range_is_ignored",
     [](auto& s) {
         // A length of 1025 is refused, so slot 0 keeps the raw measured position.
         Command(vorn::CMD_WIND_AVG_SET).put(wire::window_average::value, std::uint32_t{1025})
             .put(wire::window_average::mode, std::uint8_t{1}).carry_out(s);
     },
     [](auto&, const Records& r) { EXPECT_NEAR(r.at(500, 0), raw_x(r, 500), 1e-9); }},
    {"window_average_mode_0_turns_it_off_whatever_the_length",
     [](auto& s) {
         // Averaging is first turned on with length 16, then mode 0 with length 0 must turn it off
         // again.
         for (const auto& [mode, length] : {std::pair{1, 16}, std::pair{0, 0}}) {
             Command(vorn::CMD_WIND_AVG_SET).put(wire::window_average::value, std::uint32_t(length))
                 .put(wire::window_average::mode, std::uint8_t(mode)).carry_out(s);
         }
     },
     [](auto&, const Records& r) { EXPECT_NEAR(r.at(500, 0), raw_x(r, 500), 1e-9); }},
    {"position_statistics_over_the_last_1024_records",
     [](auto&) {},
     [](auto& s, const Records& r) {
         // The unit's statistics cover the last 1024 records it made, which are the last 1024 of
         // this run, since nothing ran after it.
         const std::vector<double> x = tail(r.slot(0), 1024);
         const double m = mean(x);
         double variance = 0;
         for (const double v : x) {
             variance += (v - m) * (v - m);
         }
         const auto reply = Command(vorn::CMD_POS_STATS_GET)
                                .put(wire::position_statistics::channel, std::uint8_t{0}).carry_out(s);
         EXPECT_NEAR(field<double>(reply, wire::position_statistics::first), m, 1e-9);
         // The second value is the population standard deviation: the sum of squares divided by
         // 1024, not by 1023.
         EXPECT_NEAR(field<double>(reply, wire::position_statistics::second), std::sqrt(variance / 1024), 1e-9);
     }},
    {"crossbar_swapping_left_and_right_flips_x",
     [](auto& s) { set_crossbar(s, {1, 0, 3, 2, 0}); },
     [](auto&, const Records& r) {
         EXPECT_NEAR(r.at(10, 0), -beam_x(r, 10), 15);
         EXPECT_NEAR(r.at(10, 1), r.at(10, 10) + r.at(10, 8), 15);
     }},
    {"crossbar_that_is_not_a_permutation_is_ignored",
     [](auto& s) { set_crossbar(s, {0, 0, 2, 3, 0}); },
     [](auto&, const Records& r) { EXPECT_NEAR(r.at(10, 0), beam_x(r, 10), 15); }},
    {"crossbar_rotation_averages_the_channel_gains_out",
     [](auto& s) { set_crossbar(s, {0, 1, 2, 3, 1}); },
     [](auto&, const Records& r) {
         double error = 0;
         for (std::size_t i = 0; i < r.size(); ++i) {
             error += r.at(i, 0) - beam_x(r, i);
         }
         EXPECT_LT(std::abs(error / r.size()), 0.05);
     }},
    {"orientation_inverts_x",
     [](auto& s) {
         Command(vorn::CMD_BPM_ORIENT_SET).put(wire::orientation::first, std::uint8_t{1})
             .put(wire::orientation::second, std::uint8_t{0}).carry_out(s);
     },
     [](auto&, const Records& r) {
         EXPECT_NEAR(r.at(10, 0), -beam_x(r, 10), 15);
         EXPECT_NEAR(r.at(10, 1), r.at(10, 10) + r.at(10, 8), 15);
     }},
    {"conf_x_only_closes_the_loop_on_x",
     [](auto& s) { set_conf(s, unit::conf::kXInLoop); enable_feedback(s, true); },
     [](auto&, const Records& r) {
         EXPECT_LT(std::abs(mean(tail(r.slot(3), 1000))), 1);
         // Y is left outside the loop and keeps its default offset of -45, so its mean error stays
         // well away from zero.
         EXPECT_GT(std::abs(mean(tail(r.slot(4), 1000))), 20);
         EXPECT_EQ(count_if_status(r, unit::status::kLoopClosed), r.size());
     }},
    {"conf_without_planes_leaves_the_loop_open",
     [](auto& s) { set_conf(s, 0); enable_feedback(s, true); },
     [](auto&, const Records& r) {
         EXPECT_EQ(count_if_status(r, unit::status::kLoopClosed), 0u);
         // Slot 5 is the X controller output and slot 11 the other plane's output at rest; both
         // must read exactly 0.
         EXPECT_EQ(r.at(3999, 5), 0);
         EXPECT_EQ(r.at(3999, 11), 0) << "a plane outside the loop rests";
     }},
    {"conf_hold_freezes_the_outputs",
     [](auto& s) {
         // 500 closed-loop records move the outputs off zero first, so the hold freezes a non-zero
         // value.
         enable_feedback(s, true);
         run(s, 500);
         set_conf(s, unit::conf::kXInLoop | unit::conf::kYInLoop | unit::conf::kHold);
     },
     [](auto&, const Records& r) {
         EXPECT_NE(r.at(0, 5), 0);
         EXPECT_EQ(r.at(3999, 5), r.at(0, 5));
     }},
    {"conf_inverted_polarity_pushes_the_beam_away",
     [](auto& s) {
         set_conf(s, unit::conf::kXInLoop | unit::conf::kYInLoop | unit::conf::kInvertOutput);
         enable_feedback(s, true);
     },
     [](auto&, const Records& r) {
         EXPECT_GT(count_if_status(r, unit::status::kOutputSaturated), 0u);
         // With the output inverted, the loop drives the error past 1000 and into the output
         // limits.
         EXPECT_GT(std::abs(mean(tail(r.slot(3), 1000))), 1000);
     }},
    {"output_selection_drives_x_by_bias_only_and_monitors_the_y_output",
     [](auto& s) {
         // With these three selections the X corrector in slot 7 holds its bias, while slot 19
         // carries the Y output from slot 6.
         Command(vorn::CMD_PID_OUT_SEL_SET).put(wire::output_selection::select[0], std::uint8_t{0})
             .put(wire::output_selection::select[1], std::uint8_t{2})
             .put(wire::output_selection::select[2], std::uint8_t{4}).carry_out(s);
         enable_feedback(s, true);
     },
     [](auto&, const Records& r) {
         EXPECT_EQ(r.at(3999, 7), 0) << "the X corrector holds the bias";
         EXPECT_GT(std::abs(r.at(3999, 5)), 50) << "while the X controller winds up";
         EXPECT_EQ(r.at(3999, 19), r.at(3999, 6));
         EXPECT_LT(std::abs(mean(tail(r.slot(4), 1000))), 1);
     }},
    {"monitor_carries_the_x_corrector_as_the_record_shows_it",
     [](auto& s) {
         Command(vorn::CMD_PID_OUT_SEL_SET).put(wire::output_selection::select[0], std::uint8_t{1})
             .put(wire::output_selection::select[1], std::uint8_t{2})
             .put(wire::output_selection::select[2], std::uint8_t{5}).carry_out(s);
         enable_feedback(s, true);
     },
     [](auto&, const Records& r) {
         for (std::size_t i = 0; i < r.size(); i += 7) {
             // ASSERT stops at the first differing record rather than reporting hundreds of them.
             ASSERT_EQ(r.at(i, 19), r.at(i, 7)) << "record " << i;
         }
     }},
    {"bias_is_what_the_open_loop_corrector_holds",
     [](auto& s) { set_offset(s, 0, 50); },
     [](auto&, const Records& r) {
         // Feedback is never enabled here, so the open-loop corrector simply holds the bias of 50.
         EXPECT_NEAR(r.at(3999, 7), 50, 1e-6);
         EXPECT_EQ(count_if_status(r, unit::status::kLoopClosed), 0u);
     }},
    {"threshold_above_the_intensity_keeps_the_loop_open",
     [](auto& s) { set_offset(s, 2, 500); enable_feedback(s, true); },
     [](auto&, const Records& r) {
         EXPECT_EQ(count_if_status(r, unit::status::kBeamPresent), 0u);
         EXPECT_EQ(count_if_status(r, unit::status::kLoopClosed), 0u);
     }},
    {"rate_limit_slows_the_output",
     [](auto& s) {
         // A limit of 1000 a second at 1000 records a second allows at most 1 per record, which is
         // the bound checked below.
         Command(vorn::CMD_ROC_SET).put(wire::rate_of_change::channel, std::uint8_t{0})
             .put(wire::rate_of_change::first, 1000.0).put(wire::rate_of_change::second, 1000.0).carry_out(s);
         enable_feedback(s, true);
     },
     [](auto&, const Records& r) {
         for (std::size_t i = 1; i < r.size(); ++i) {
             ASSERT_LE(std::abs(r.at(i, 5) - r.at(i - 1, 5)), 1 + 1e-9) << "record " << i;
         }
         EXPECT_GT(count_if_status(r, unit::status::kRateLimited), 0u);
     }},
    {"setpoint_is_where_the_loop_holds_the_beam",
     [](auto& s) { set_setpoint(s, 0, 30); set_setpoint(s, 9, 77); enable_feedback(s, true); },
     [](auto& s, const Records& r) {
         EXPECT_NEAR(mean(tail(r.slot(0), 1000)), 30, 1);
         EXPECT_EQ(r.at(0, 13), 30);
         const auto reply = Command(vorn::CMD_SETPOINT_GET).put(wire::setpoint::channel, std::uint8_t{9}).carry_out(s);
         EXPECT_EQ(field<double>(reply, wire::setpoint::value), 77) << "every channel keeps its value";
     }},
    {"staged_parameters_wait_for_the_commit",
     [](auto& s) {
         stage_pid(s, 0, 0, {3.0, 250, 0});
         enable_feedback(s, true);
     },
     [](auto& s, const Records& r) {
         // Every record carries the staged bit, because nothing commits before the check starts.
         EXPECT_EQ(count_if_status(r, unit::status::kParametersStaged), r.size());
         EXPECT_EQ(count_if_status(r, unit::status::kOscillation), 0u) << "the staged gain is not active";
         commit_pid(s, 0);
         EXPECT_EQ(pid_status(s) & unit::status::kParametersStaged, 0);
         EXPECT_EQ(s.settings.pid[0].kp, 3.0);
         EXPECT_EQ(s.settings.pid[0].output_max, 2000) << "blocks not staged keep their active values";
         // Only after the commit does the staged gain of 3.0 drive the loop into oscillation.
         run(s, 3000);
         EXPECT_NE(pid_status(s) & unit::status::kOscillation, 0);
     }},
    {"deadband_larger_than_the_error_keeps_the_output_at_its_bias",
     [](auto& s) {
         // The third value of block 2 is the deadband. At 1000, every error falls inside it, so
         // the output never leaves its bias of 0.
         stage_pid(s, 0, 2, {2000, 0.001, 1000});
         commit_pid(s, 0);
         enable_feedback(s, true);
     },
     [](auto&, const Records& r) { EXPECT_EQ(r.at(3999, 5), 0); }},
    {"a_link_down_opens_the_loop_and_reads_no_light",
     [](auto& s) { unit::set_link_down(s, 1, true); enable_feedback(s, true); },
     [](auto& s, const Records& r) {
         EXPECT_EQ(r.at(10, 29), 0);
         EXPECT_GT(r.at(10, 28), 4000);
         EXPECT_EQ(count_if_status(r, unit::status::kLoopClosed), 0u);
         // The status byte reads as negative once cast to a signed byte, meaning its top bit is
         // set while the loop bit is clear.
         EXPECT_LT(static_cast<std::int8_t>(pid_status(s)), 0) << "the status byte reads negative";
         const auto reply = Command(vorn::CMD_SFP_INFO_GET).put(wire::link_info::index, std::uint8_t{1}).carry_out(s);
         EXPECT_EQ(field<std::int32_t>(reply, wire::link_info::value_c), 0);
         // value16 is read with eight fraction bits, and so comes out near 35.
         EXPECT_NEAR(field<std::int16_t>(reply, wire::link_info::value16) / 256.0, 35, 2);
         EXPECT_NEAR(field<std::int32_t>(reply, wire::link_info::value_a), 33000, 200);
     }},
};

// Each case's name becomes its test's name.
INSTANTIATE_TEST_SUITE_P(Settings, UnitSetting, testing::ValuesIn(kSettingCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
