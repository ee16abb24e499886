// The unit's clock: one record per tick, the beam, the position processing,
// the controllers and the correctors.
#include <cmath>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <string>

#include "unit/model.h"
#include "unit/random.h"
#include "unit/unit.h"
#include "unit/unit_state.h"

namespace vornsim::unit {
namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
// Device units of position at which an electrode's signal would double.
constexpr double kElectrodeScale = 10000;
// The processing channels' gains: a routing other than the straight one, or
// a rotating one, shows them.
constexpr double kChannelGain[kChannels]{1.000, 1.004, 0.997, 1.002};
constexpr double kCorrectorTimeConstant = 0.002;  // s
constexpr std::uint32_t kOscillationCheckEvery = 32;
constexpr double kOscillationDeviation = 50;  // device units
constexpr double kOscillationSwing = 25;      // device units either side of the mean
constexpr std::uint32_t kOscillationSwings = 16;

// Returns the part of `cycles` in [0, 1), also for negative input, because floor rounds down:
// -0.25 gives 0.75. This matters while warming up, when record numbers are negative.
double fraction(double cycles) {
    return cycles - std::floor(cycles);
}

// Phases formed from the record number, an integer, so that they stay exact
// however long the unit runs.
double wave(double frequency_hz, std::int64_t record, double rate_hz, double phase = 0) {
    // The cycle count is cut to its fraction before it is scaled by 2π, so the sine's argument
    // stays small. For example, 50 Hz at 1000 Hz on record 30 gives 1.5 cycles, then 0.5, then
    // sin(π).
    return std::sin(kTwoPi * fraction(frequency_hz * static_cast<double>(record) / rate_hz) + phase);
}

double slow_wave(double period_s, std::int64_t record, double rate_hz, double phase = 0) {
    return wave(1.0 / period_s, record, rate_hz, phase);
}

double line_phase(std::size_t line, std::size_t plane) {
    return kTwoPi * fraction(std::numbers::phi * static_cast<double>(line + 1) +
                             std::numbers::sqrt2 * static_cast<double>(plane));
}

// Holds a sine that is advanced by rotating a (sine, cosine) pair through a fixed step angle each
// record. The starting pair 0, 1 stands until next_value first resyncs it from the record number
// and phase.
Oscillator oscillator(double frequency_hz, double rate_hz, double phase) {
    const double cycles_per_record = frequency_hz / rate_hz;
    return {.cycles_per_record = cycles_per_record, .phase = phase, .sine = 0, .cosine = 1,
            .step_sine = std::sin(kTwoPi * cycles_per_record),
            .step_cosine = std::cos(kTwoPi * cycles_per_record)};
}

// The oscillator's value at `record`, which is the record after the last one
// it gave.
double next_value(Oscillator& wave, std::int64_t record) {
    // Every kOscillatorResync records the pair is computed afresh from the record number. This
    // drops the rounding that the rotation gathers and keeps the wave tied to the record, as
    // wave() is.
    if (record % kOscillatorResync == 0) {
        const double angle =
            kTwoPi * fraction(wave.cycles_per_record * static_cast<double>(record)) + wave.phase;
        wave.sine = std::sin(angle);
        wave.cosine = std::cos(angle);
    }
    // The value is taken before the step, so the caller gets the sine at `record` and the pair
    // moves on to record + 1. The step uses the angle-addition formulas. It therefore holds only
    // if the function is called exactly once per record, in order.
    const double value = wave.sine;
    const double sine = wave.sine * wave.step_cosine + wave.cosine * wave.step_sine;
    wave.cosine = wave.cosine * wave.step_cosine - wave.sine * wave.step_sine;
    wave.sine = sine;
    return value;
}

// Only start calls this, before the warm-up ticks. Slot kMaxLines of each plane, just past the
// last possible line, holds the slow drift. Each transceiver gets a 1500 s wave offset by 2
// radians per index.
void set_up_oscillators(UnitState& unit) {
    const UnitConfig& config = unit.config;
    const PlaneMotion* planes[kPlanes]{&config.x, &config.y};
    for (std::size_t plane = 0; plane < kPlanes; ++plane) {
        for (std::size_t line = 0; line < planes[plane]->line_count; ++line) {
            unit.beam_waves[plane][line] =
                oscillator(planes[plane]->lines[line].frequency_hz, config.rate_hz, line_phase(line, plane));
        }
        unit.beam_waves[plane][kMaxLines] = oscillator(1.0 / planes[plane]->drift_period_s, config.rate_hz, 0);
    }
    for (std::size_t index = 0; index < kTransceivers; ++index) {
        unit.link_waves[index] = oscillator(1.0 / 1500, config.rate_hz, 2.0 * static_cast<double>(index));
    }
}

// The beam's own motion, without the corrector.
double beam_motion(UnitState& unit, std::size_t plane, std::int64_t record) {
    const PlaneMotion& motion = plane == 0 ? unit.config.x : unit.config.y;
    Oscillator* waves = unit.beam_waves[plane];
    // The offset plus the drift, a sinusoid of drift_period_s.
    double position = motion.offset + motion.drift_amplitude * next_value(waves[kMaxLines], record);
    for (std::uint32_t line = 0; line < motion.line_count; ++line) {
        const SpectralLine& spectral = motion.lines[line];
        // Every line's oscillator is stepped even when its contribution is dropped below. This
        // keeps the one-call-per-record rule that next_value needs.
        const double value = next_value(waves[line], record);
        // A line at or above half the rate would alias; the unit leaves it out.
        if (spectral.frequency_hz < unit.config.rate_hz / 2) {
            position += spectral.amplitude * value;
        }
    }
    // The Gaussian is drawn after the lines, once per plane and record. The order of draws fixes
    // which values a seed gives to which record.
    return position + motion.noise_rms * next_gaussian(unit.random);
}

// A sawtooth of decays: the current restarts at current_ma at each refill and falls with the
// lifetime. With the defaults (200 mA, 36000 s, 600 s), the current just before a refill is
// 200·e^(-1/60), about 196.7 mA. fraction keeps since_refill in [0, period) for negative records
// too.
double intensity_at(const IntensityModel& model, std::int64_t record, double rate_hz) {
    const double time = static_cast<double>(record) / rate_hz;
    const double since_refill = model.refill_period_s * fraction(time / model.refill_period_s);
    return model.current_ma * std::exp(-since_refill / model.lifetime_s);
}

// Division rounded towards minus infinity, where C++ truncates towards zero. For -1 and 4, the
// quotient is 0 with remainder -1 and the signs differ, so the result is -1. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t quotient = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? quotient - 1 : quotient;
}

// The drift oscillator is stepped before the link check, so it stays in step while the link is
// down. For index 1 with no drift, the power is 4500 - 50 = 4450.
double received_power(UnitState& unit, std::size_t index, std::int64_t record) {
    const double drift = next_value(unit.link_waves[index], record);
    if ((unit.links_down >> index) & 1) {
        return 0;
    }
    return std::round(4500 - 50.0 * static_cast<double>(index) + 40 * drift);
}

struct Processed {
    double channel[kChannels];  // the processing channels' signals
    double sum;
    double measured[kPlanes];   // after the orientation, before the window average
};

// Each electrode gets a quarter of i0, tilted linearly by x and y over kElectrodeScale. For
// example, x = 120, y = 0, i0 = 200 gives A = D = 50.6 and B = C = 49.4. With equal gains, (A + D
// - B - C)/sum·10000 then gives back 120.
Processed process_electrodes(const Settings& settings, double x, double y, double i0,
                             std::int64_t record) {
    const double quarter = i0 / 4;
    const double electrode[kChannels]{
        quarter * (1 + x / kElectrodeScale + y / kElectrodeScale),   // A, upper right
        quarter * (1 - x / kElectrodeScale + y / kElectrodeScale),   // B, upper left
        quarter * (1 - x / kElectrodeScale - y / kElectrodeScale),   // C, lower left
        quarter * (1 + x / kElectrodeScale - y / kElectrodeScale)};  // D, lower right
    // A crossbar_period of zero means no rotation. Otherwise the rotation moves on one channel
    // every crossbar_period records.
    const std::int64_t step = settings.crossbar_period == 0 ? 0 : floor_div(record, settings.crossbar_period);
    // Step modulo 4, never negative: a step of -1 gives -1 - 4·(-1) = 3.
    const auto rotation = static_cast<std::size_t>(step - 4 * floor_div(step, 4));
    Processed out{};
    for (std::size_t e = 0; e < kChannels; ++e) {
        // Electrode e lands on channel route[e] + rotation and takes that channel's gain. Channels
        // nothing routes to stay zero from out{}.
        const std::size_t channel = (settings.crossbar_route[e] + rotation) % kChannels;
        out.channel[channel] = kChannelGain[channel] * electrode[e];
    }
    // The unit takes channel (k + rotation) to carry electrode k.
    double seen[kChannels];
    for (std::size_t e = 0; e < kChannels; ++e) {
        // The read-back undoes only the rotation and assumes the straight route. With the straight
        // route, seen[e] is electrode e times one channel's gain. Any other route puts another
        // electrode in that slot, and the measured position moves.
        seen[e] = out.channel[(e + rotation) % kChannels];
    }
    out.sum = seen[0] + seen[1] + seen[2] + seen[3];
    // Difference over sum, scaled back to device units. A sum of zero or less, with no beam, gives
    // 0 rather than a division by it.
    const double x_measured = out.sum > 0 ? kElectrodeScale * (seen[0] + seen[3] - seen[1] - seen[2]) / out.sum : 0;
    const double y_measured = out.sum > 0 ? kElectrodeScale * (seen[0] + seen[1] - seen[2] - seen[3]) / out.sum : 0;
    out.measured[0] = settings.invert[0] ? -x_measured : x_measured;
    out.measured[1] = settings.invert[1] ? -y_measured : y_measured;
    return out;
}

// Resets the reference to the window's exact mean and re-sums the deviations and squared
// deviations from it. Keeping sums of deviations from a nearby reference keeps the squares small,
// so the variance loses less to cancellation. The divisor is the full window, since the warm-up
// fills it before records count.
void resum_statistics(Measurements& m) {
    for (std::size_t i = 0; i < 3; ++i) {
        double sum = 0;
        for (const auto& record : m.reported) {
            sum += record[i];
        }
        m.reported_reference[i] = sum / kStatisticsWindow;
        double deviations = 0;
        double squares = 0;
        for (const auto& record : m.reported) {
            const double deviation = record[i] - m.reported_reference[i];
            deviations += deviation;
            squares += deviation * deviation;
        }
        m.reported_sum[i] = deviations;
        m.reported_sum_squares[i] = squares;
    }
}

// Feeds the window average and the statistics; gives the reported X, Y, I0.
void report(UnitState& unit, const double (&raw)[3], double (&reported)[3]) {
    Measurements& m = unit.measurements;
    const std::uint32_t length = unit.settings.window_average_length;
    const std::uint32_t at = m.raw_next;
    // The slot written `length` records ago, which leaves the window now. For example, at = 2 and
    // length = 3 gives the slot three behind, wrapping to kMaxWindowAverage - 1. When length
    // equals kMaxWindowAverage this is `at` itself.
    const std::uint32_t leaving = (at + kMaxWindowAverage - length) % kMaxWindowAverage;
    for (std::size_t i = 0; i < 3; ++i) {
        // The leaving value is subtracted before the slot is overwritten. Reversing the order
        // would lose it when leaving equals at.
        m.raw_sum[i] += raw[i] - m.raw[leaving][i];
        m.raw[at][i] = raw[i];
    }
    m.raw_next = (at + 1) % kMaxWindowAverage;
    // A running sum gathers rounding; summing afresh now and then bounds it.
    if (++m.raw_since_resum >= kMaxWindowAverage) {
        resum_window_average(unit);
    }
    for (std::size_t i = 0; i < 3; ++i) {
        // The running sum is kept even with averaging off, so switching it on finds a filled
        // window. A length of zero is kept out by damage(), which allows only 1 to
        // kMaxWindowAverage.
        reported[i] = unit.settings.window_average_on ? m.raw_sum[i] / length : raw[i];
        const double entering = reported[i] - m.reported_reference[i];
        // The slot at reported_next holds the value from kStatisticsWindow records ago. Its
        // deviation leaves the sums as the new one enters.
        const double leaving_deviation = m.reported[m.reported_next][i] - m.reported_reference[i];
        m.reported_sum[i] += entering - leaving_deviation;
        m.reported_sum_squares[i] += entering * entering - leaving_deviation * leaving_deviation;
        m.reported[m.reported_next][i] = reported[i];
    }
    m.reported_next = (m.reported_next + 1) % kStatisticsWindow;
    // Once per full turn of the statistics ring, the sums are made exact again and the reference
    // follows the latest mean.
    if (m.reported_next == 0) {
        resum_statistics(m);
    }
}

// A swing counts when the error passes from more than kOscillationSwing
// below its mean to more than kOscillationSwing above it, or back: noise
// around a settled or settling beam does not.
bool oscillating(const PlaneLoop& loop) {
    // The mean and the population variance are taken over the whole history, read oldest first
    // from error_next.
    double mean = 0;
    for (const double error : loop.error_history) {
        mean += error;
    }
    mean /= kOscillationWindow;
    double variance = 0;
    std::uint32_t swings = 0;
    int side = 0;  // -1 below the band, +1 above it, 0 not yet out of it
    for (std::size_t i = 0; i < kOscillationWindow; ++i) {
        const double deviation = loop.error_history[(loop.error_next + i) % kOscillationWindow] - mean;
        variance += deviation * deviation;
        // Deviations inside ±kOscillationSwing count as no side. The first exit from the band only
        // sets the side. Each later exit on the other side adds one swing: deviations +30, -30,
        // +30 give 0, then 1, then 2.
        const int now = deviation > kOscillationSwing ? 1 : deviation < -kOscillationSwing ? -1 : 0;
        if (now != 0 && now != side) {
            swings += side != 0;
            side = now;
        }
    }
    variance /= kOscillationWindow;
    // Both must hold: an RMS spread above 50 device units and at least 16 swings.
    return variance > kOscillationDeviation * kOscillationDeviation && swings >= kOscillationSwings;
}

// The history takes the raw error, not the deadbanded one. The check runs only once the history is
// full and error_next is a multiple of 32, which bounds the cost of the full pass in
// oscillating(). This function sets the latched bit and never clears it.
void watch_for_oscillation(UnitState& unit, PlaneLoop& loop, double error) {
    loop.error_history[loop.error_next] = error;
    loop.error_next = (loop.error_next + 1) % kOscillationWindow;
    if (loop.error_count < kOscillationWindow) {
        ++loop.error_count;
    }
    if (loop.error_count == kOscillationWindow && loop.error_next % kOscillationCheckEvery == 0 &&
        oscillating(loop)) {
        unit.latched_status |= status::kOscillation;
    }
}

// One record of one plane's controller; returns the status bits it raises now.
std::uint8_t run_controller(UnitState& unit, std::size_t plane, double error, bool in_loop,
                            double dt) {
    const Settings& settings = unit.settings;
    const PidParameters& pid = settings.pid[plane];
    PlaneLoop& loop = unit.loop[plane];
    // Errors smaller in size than the deadband count as zero for the proportional, integral and
    // derivative terms. The oscillation watch still sees the raw error.
    const double counted = std::abs(error) < pid.deadband ? 0 : error;
    const double previous = loop.previous_error;
    // previous_error is updated before the in-loop test. When the loop closes again, the
    // derivative then starts from the last record's error rather than one from before it opened.
    loop.previous_error = counted;
    if (!in_loop) {
        rest_controller(unit, plane);
        return 0;
    }
    watch_for_oscillation(unit, loop, error);
    // Hold freezes the integral, derivative and output, but the oscillation watch above keeps
    // running.
    if (settings.configuration & conf::kHold) {
        return 0;
    }
    std::uint8_t raised = 0;
    // Ki is applied as the error enters, so the integral is stored already scaled: ki 250, error
    // 10 and dt 0.001 add 2.5 per record. Comparing with the unclamped value tells whether the
    // limit bit is raised.
    const double integral = loop.integral + pid.ki * counted * dt;
    loop.integral = std::fmin(std::fmax(integral, -pid.integral_limit), pid.integral_limit);
    if (loop.integral != integral) {
        raised |= status::kIntegralLimited;
    }
    // First-order smoothing factor dt/(tau + dt). The default tau of 0.001 at 1000 Hz gives 0.5. A
    // tau of zero or less gives 1, the plain difference quotient.
    const double smoothing = pid.derivative_filter > 0 ? dt / (pid.derivative_filter + dt) : 1;
    loop.derivative += smoothing * ((counted - previous) / dt - loop.derivative);
    const double correction = pid.kp * counted + loop.integral + pid.kd * loop.derivative;
    double target = settings.bias[plane] +
                    ((settings.configuration & conf::kInvertOutput) ? -correction : correction);
    // Clamping latches kOutputSaturated; the rate limit then works from the clamped target.
    if (target > pid.output_max || target < pid.output_min) {
        target = target > pid.output_max ? pid.output_max : pid.output_min;
        unit.latched_status |= status::kOutputSaturated;
    }
    // A rate of zero means no limit in that direction. Otherwise the output moves at most rate·dt
    // per record: 1000 per second at 1000 Hz allows 1 per record.
    const double largest_rise = settings.rate_up[plane] * dt;
    const double largest_fall = settings.rate_down[plane] * dt;
    double output = target;
    if (largest_rise > 0 && target - loop.output > largest_rise) {
        output = loop.output + largest_rise;
    } else if (largest_fall > 0 && loop.output - target > largest_fall) {
        output = loop.output - largest_fall;
    }
    if (output != target) {
        raised |= status::kRateLimited;
    }
    loop.output = output;
    return raised;
}

// Either plane's corrector may follow either controller. The none source, or any value outside the
// switch, leaves the corrector at that plane's bias.
double corrector_drive(const UnitState& unit, std::size_t plane) {
    switch (unit.settings.corrector_source[plane]) {
        case CorrectorSource::x_controller:
            return unit.loop[0].output;
        case CorrectorSource::y_controller:
            return unit.loop[1].output;
        case CorrectorSource::none:
            break;
    }
    return unit.settings.bias[plane];
}

// The record slot each monitor source copies; the first, zero, copies none.
constexpr std::size_t kMonitoredSlot[]{0, 3, 4, 5, 6, 7, 8};

// A lone unit's beam moves by its own model, and its corrector alone moves it
// back; a unit of a ring is given the ring's beam, its noise aside.
void tick(UnitState& unit, double* record, const GivenBeam* given) {
    const UnitConfig& config = unit.config;
    const Settings& settings = unit.settings;
    // Post-increment: this record uses the old number, and the unit moves to the next.
    const std::int64_t number = unit.next_record++;
    const double rate = config.rate_hz;
    const double dt = 1.0 / rate;

    double motion[kPlanes];
    double moved_by[kPlanes];
    double i0;
    // The beam sees the corrector as it stands; the corrector then moves
    // towards what it was told a record ago.
    const double corrector[kPlanes]{unit.loop[0].corrector, unit.loop[1].corrector};
    // Without a given beam, the unit's own oscillators, random numbers and intensity model make
    // the motion. In a ring, the given motion gets this unit's noise and the given correction
    // replaces its corrector.
    if (given == nullptr) {
        motion[0] = beam_motion(unit, 0, number);
        motion[1] = beam_motion(unit, 1, number);
        moved_by[0] = corrector[0];
        moved_by[1] = corrector[1];
        i0 = intensity_at(config.intensity, number, rate);
    } else {
        motion[0] = given->motion[0] + config.x.noise_rms * next_gaussian(unit.random);
        motion[1] = given->motion[1] + config.y.noise_rms * next_gaussian(unit.random);
        moved_by[0] = given->correction[0];
        moved_by[1] = given->correction[1];
        i0 = given->i0_ma;
    }
    const Processed processed = process_electrodes(settings, motion[0] + moved_by[0],
                                                   motion[1] + moved_by[1], i0, number);
    double reported[3];
    report(unit, {processed.measured[0], processed.measured[1], i0}, reported);

    // Strictly above the threshold; the default is 10 mA.
    const bool beam_present = i0 > settings.beam_threshold_ma;
    // Closing the loop needs enable, at least one plane in loop, a beam and every link up. One
    // link down opens the loop for both planes.
    const bool loop_closed = settings.feedback_enable &&
                             (settings.configuration & (conf::kXInLoop | conf::kYInLoop)) &&
                             beam_present && unit.links_down == 0;
    std::uint8_t now = (loop_closed ? status::kLoopClosed : 0) | (beam_present ? status::kBeamPresent : 0);
    double errors[kPlanes];
    for (std::size_t plane = 0; plane < kPlanes; ++plane) {
        // The error uses the measurement after inversion but before the window average, so
        // averaging does not delay the loop.
        errors[plane] = settings.setpoints[plane] - processed.measured[plane];
        const bool in_loop = loop_closed && (settings.configuration & (conf::kXInLoop << plane));
        now |= run_controller(unit, plane, errors[plane], in_loop, dt);
    }
    // The fraction of the gap a first-order lag closes in one record, 1 - e^(-dt/tau). expm1 keeps
    // it precise when dt/tau is small. At 1000 Hz with tau 2 ms this is about 0.393.
    const double corrector_step = -std::expm1(-dt / kCorrectorTimeConstant);
    for (std::size_t plane = 0; plane < kPlanes; ++plane) {
        PlaneLoop& loop = unit.loop[plane];
        // The corrector moves towards the drive set last record, and only then is the drive taken
        // from this record's output. A new output therefore reaches the corrector one record
        // later.
        loop.corrector += corrector_step * (loop.drive - loop.corrector);
        loop.drive = corrector_drive(unit, plane);
    }
    // Replaced every record, unlike latched_status, which collects bits.
    unit.status = now;

    double* slot = record;
    slot[0] = reported[0];
    slot[1] = reported[1];
    slot[2] = reported[2];
    for (std::size_t plane = 0; plane < kPlanes; ++plane) {
        const PlaneLoop& loop = unit.loop[plane];
        slot[3 + plane] = errors[plane];
        slot[5 + plane] = loop.output;
        slot[7 + plane] = corrector[plane];
        slot[9 + plane] = motion[plane];
        slot[11 + plane] = loop.integral;
        slot[13 + plane] = settings.setpoints[plane];
    }
    // status_byte reads the status just stored, so the record carries this record's bits.
    slot[15] = status_byte(unit);
    slot[16] = static_cast<double>(number) / rate;
    slot[17] = static_cast<double>(number);
    slot[18] = processed.sum;
    const auto monitored = static_cast<std::size_t>(settings.monitor);
    // Source zero and unknown sources give 0. Otherwise the monitor copies a slot written above,
    // which must stay in slots 3 to 8.
    slot[19] = monitored == 0 || monitored >= std::size(kMonitoredSlot) ? 0 : slot[kMonitoredSlot[monitored]];
    for (std::size_t i = 20; i < 24; ++i) {
        slot[i] = 0;
    }
    for (std::size_t channel = 0; channel < kChannels; ++channel) {
        slot[24 + channel] = processed.channel[channel];
    }
    for (std::size_t index = 0; index < kTransceivers; ++index) {
        slot[28 + index] = received_power(unit, index, number);
    }
    // Kept so link_reading can report the last record's received power.
    std::copy(record, record + vorn::kSlotsPerRecord, unit.last_record);
}

// Throws std::invalid_argument naming the first field out of range, before any state is touched.
void check_runnable(const UnitConfig& config) {
    within(kRateRange, config.rate_hz, "the rate");
    for (const PlaneMotion* plane : {&config.x, &config.y}) {
        within(kMotionRange, plane->offset, "an offset");
        within(kMotionRange, plane->drift_amplitude, "a drift amplitude");
        within(kTimeRange, plane->drift_period_s, "a drift period");
        within(kNoiseRange, plane->noise_rms, "the noise");
        if (plane->line_count > kMaxLines) {
            throw std::invalid_argument("at most " + std::to_string(kMaxLines) + " lines per plane");
        }
        for (std::uint32_t line = 0; line < plane->line_count; ++line) {
            within(kLineFrequencyRange, plane->lines[line].frequency_hz, "a line's frequency");
            within(kMotionRange, plane->lines[line].amplitude, "a line's amplitude");
        }
    }
    within(kCurrentRange, config.intensity.current_ma, "the current");
    within(kTimeRange, config.intensity.lifetime_s, "the lifetime");
    within(kTimeRange, config.intensity.refill_period_s, "the refill period");
}

// Fields not set here keep the values Settings{} gives them. The route is straight, both planes
// are in loop, and each corrector follows its own plane's controller.
Settings default_settings() {
    Settings settings{};
    settings.window_average_length = 1;
    for (std::uint8_t channel = 0; channel < kChannels; ++channel) {
        settings.crossbar_route[channel] = channel;
    }
    const PidParameters stable{.kp = 0.3, .ki = 250, .kd = 0, .output_min = -2000,
                               .output_max = 2000, .integral_limit = 2000,
                               .derivative_filter = 0.001, .deadband = 0};
    for (std::size_t plane = 0; plane < kPlanes; ++plane) {
        settings.pid[plane] = stable;
        settings.staged[plane] = stable;
    }
    settings.configuration = conf::kXInLoop | conf::kYInLoop;
    settings.corrector_source[0] = CorrectorSource::x_controller;
    settings.corrector_source[1] = CorrectorSource::y_controller;
    settings.beam_threshold_ma = 10;
    return settings;
}

}  // namespace

// The negated test also rejects NaN, which fails every comparison. The value is returned so a call
// can check and use it at once.
double within(const Range& range, double value, const std::string& what) {
    if (!(value >= range.low && value <= range.high)) {
        std::ostringstream message;
        message << what << " must be from " << range.low << " to " << range.high << " " << range.unit;
        throw std::invalid_argument(message.str());
    }
    return value;
}

UnitConfig default_config() {
    UnitConfig config{};
    config.rate_hz = 1000;
    config.x = {.offset = 120, .drift_amplitude = 15, .drift_period_s = 300, .noise_rms = 0.8,
                .line_count = 5, .lines = {{2.9, 8}, {11.3, 3}, {27.4, 4}, {50, 2}, {150, 1}}};
    config.y = {.offset = -45, .drift_amplitude = 10, .drift_period_s = 420, .noise_rms = 0.5,
                .line_count = 5, .lines = {{2.9, 3}, {11.3, 2}, {27.4, 5}, {50, 1.5}, {150, 0.8}}};
    config.intensity = {.current_ma = 200, .lifetime_s = 36000, .refill_period_s = 600};
    config.links_down = 0;
    return config;
}

// Sums the `length` most recent samples, counting back from the slot before raw_next, and restarts
// the count to the next resum.
void resum_window_average(UnitState& unit) {
    Measurements& m = unit.measurements;
    const std::uint32_t length = unit.settings.window_average_length;
    for (std::size_t i = 0; i < 3; ++i) {
        double sum = 0;
        for (std::uint32_t back = 1; back <= length; ++back) {
            sum += m.raw[(m.raw_next + kMaxWindowAverage - back) % kMaxWindowAverage][i];
        }
        m.raw_sum[i] = sum;
    }
    m.raw_since_resum = 0;
}

// Clearing the history counters makes the oscillation watch wait for a full fresh window after the
// loop reopens. previous_error and the corrector are left as they are.
void rest_controller(UnitState& unit, std::size_t plane) {
    PlaneLoop& loop = unit.loop[plane];
    loop.integral = 0;
    loop.derivative = 0;
    loop.output = unit.settings.bias[plane];
    loop.error_count = 0;
    loop.error_next = 0;
}

// A lone unit is a ring's unit that makes its own beam, warmed up.
void start(UnitState& unit, const UnitConfig& config, std::uint64_t seed) {
    // Warm-up ticks run until next_record reaches zero. That is kStatisticsWindow records, which
    // fill the statistics ring; their records go to a scratch buffer and are discarded.
    start_in_ring(unit, config, seed);
    set_up_oscillators(unit);
    double scratch[vorn::kSlotsPerRecord];
    while (unit.next_record < 0) {
        tick(unit, scratch, nullptr);
    }
}

void start_in_ring(UnitState& unit, const UnitConfig& config, std::uint64_t seed) {
    // The check comes before any assignment, so a rejected config leaves the unit as it was.
    check_runnable(config);
    unit = UnitState{};
    unit.version = kUnitStateVersion;
    unit.seed = seed;
    unit.config = config;
    unit.settings = default_settings();
    unit.links_down = config.links_down;
    // The negative start counts the warm-up records; records_produced and warming_up read it.
    unit.next_record = -static_cast<std::int64_t>(kStatisticsWindow);
    seed_random(unit.random, seed);
}

bool warming_up(const UnitState& unit) {
    return unit.next_record < 0;
}

// Only whole records are written. A tail shorter than kSlotsPerRecord is left untouched.
void produce(UnitState& unit, std::span<double> records) {
    for (std::size_t at = 0; at + vorn::kSlotsPerRecord <= records.size(); at += vorn::kSlotsPerRecord) {
        tick(unit, records.data() + at, nullptr);
    }
}

void produce_in_ring(UnitState& unit, double* record, const GivenBeam& beam) {
    tick(unit, record, &beam);
}

double corrector_value(const UnitState& unit, std::size_t plane) {
    // Any plane outside the range gives 0.
    return plane < kPlanes ? unit.loop[plane].corrector : 0;
}

// Checks a state, as one read back might be, without throwing. It returns a short name of the
// first inconsistent part, or nullptr when every check passes.
const char* damage(const UnitState& unit) {
    const auto in = [](const Range& range, double value) { return value >= range.low && value <= range.high; };
    const UnitConfig& config = unit.config;
    if (!in(kRateRange, config.rate_hz)) {
        return "rate";
    }
    for (const PlaneMotion* plane : {&config.x, &config.y}) {
        if (plane->line_count > kMaxLines || !in(kTimeRange, plane->drift_period_s)) {
            return "beam motion";
        }
    }
    if (!in(kTimeRange, config.intensity.lifetime_s) || !in(kTimeRange, config.intensity.refill_period_s)) {
        return "intensity model";
    }
    // Record numbers stay exact in a double, and past the warm-up of a ring's unit.
    if (unit.next_record < -static_cast<std::int64_t>(kStatisticsWindow) ||
        unit.next_record > (std::int64_t{1} << 53)) {
        return "record number";
    }
    const Settings& settings = unit.settings;
    if (settings.window_average_length < 1 || settings.window_average_length > kMaxWindowAverage) {
        return "window average length";
    }
    unsigned routed = 0;
    for (const std::uint8_t channel : settings.crossbar_route) {
        // A valid channel sets its own bit and an invalid one sets bit kChannels. The mask equals
        // all low kChannels bits only for a permutation: {0, 1, 2, 2} gives 0b0111, not 0b1111.
        routed |= channel < kChannels ? 1u << channel : 1u << kChannels;
    }
    if (routed != (1u << kChannels) - 1) {
        return "crossbar routing";
    }
    for (const CorrectorSource source : settings.corrector_source) {
        if (source > CorrectorSource::y_controller) {
            return "corrector source";
        }
    }
    if (settings.monitor > MonitorSource::y_corrector) {
        return "monitor source";
    }
    for (const PlaneLoop& loop : unit.loop) {
        if (loop.error_count > kOscillationWindow || loop.error_next >= kOscillationWindow) {
            return "oscillation history";
        }
    }
    const Measurements& m = unit.measurements;
    if (m.raw_next >= kMaxWindowAverage) {
        return "window average ring";
    }
    if (m.reported_next >= kStatisticsWindow) {
        return "statistics ring";
    }
    return nullptr;
}

std::uint64_t records_produced(const UnitState& unit) {
    // Warm-up records, numbered below zero, count as none produced.
    return unit.next_record < 0 ? 0 : static_cast<std::uint64_t>(unit.next_record);
}

void set_link_down(UnitState& unit, unsigned index, bool down) {
    // An index outside the transceivers is ignored.
    if (index >= kTransceivers) {
        return;
    }
    const auto bit = static_cast<std::uint8_t>(1u << index);
    unit.links_down = down ? (unit.links_down | bit) : (unit.links_down & ~bit);
}

// Combines the per-record bits, the latched bits, any staged parameter block and any link down.
std::uint8_t status_byte(const UnitState& unit) {
    const bool staged = unit.settings.staged_blocks[0] || unit.settings.staged_blocks[1];
    return unit.status | unit.latched_status | (staged ? status::kParametersStaged : 0) |
           (unit.links_down ? status::kLinkFault : 0);
}

PositionStatistics position_statistics(const UnitState& unit, unsigned channel) {
    if (channel >= 3) {
        return {0, 0};
    }
    const Measurements& m = unit.measurements;
    // The mean is the reference plus the mean deviation. The variance is the mean squared
    // deviation less the squared mean deviation. fmax keeps a tiny negative from rounding out of
    // the square root. Channels 0, 1 and 2 are X, Y and I0.
    const double mean_deviation = m.reported_sum[channel] / kStatisticsWindow;
    const double variance = m.reported_sum_squares[channel] / kStatisticsWindow - mean_deviation * mean_deviation;
    return {m.reported_reference[channel] + mean_deviation, std::sqrt(std::fmax(variance, 0.0))};
}

LinkReading link_reading(const UnitState& unit, unsigned index) {
    if (index >= kTransceivers) {
        return {};
    }
    // Readings refer to the last record produced. The slow waves are computed from its number
    // rather than from oscillators, so reading them does not disturb any state.
    const std::int64_t record = unit.next_record - 1;
    const double rate = unit.config.rate_hz;
    const double phase = 2.0 * index;
    const bool down = (unit.links_down >> index) & 1;
    return {
        .temperature = static_cast<std::int16_t>(
            std::lround(256 * (35 + 0.3 * index + 0.4 * slow_wave(1800, record, rate, phase)))),
        .voltage = static_cast<std::int32_t>(std::lround(33000 + 60 * slow_wave(2400, record, rate, phase))),
        .tx_power = down ? 0
                         : static_cast<std::int32_t>(
                               std::lround(5000 - 50.0 * index + 40 * slow_wave(1200, record, rate, phase))),
        .rx_power = down ? 0 : static_cast<std::int32_t>(unit.last_record[28 + index]),
    };
}

}  // namespace vornsim::unit
