// The unit's side of a mailbox exchange: settings are taken, readings are
// written into the message in place.  A setting the unit cannot take (a
// value out of range, a number that is not finite) is ignored, as the unit
// ignores any command it does not know.
#include <cmath>
#include <cstring>

#include "unit/model.h"
#include "unit/unit.h"
#include "unit/unit_state.h"

namespace vornsim::unit {
namespace {

namespace wire = vorn::wire;
using vorn::FieldLayout;

// Every handler below reaches message fields only through these two, each at its layout offset
// into message.bytes.
template <typename T>
T read(const vorn::MailboxMessage& message, FieldLayout field) {
    return vorn::load_le<T>(message.bytes + field.offset);
}

template <typename T>
void write(vorn::MailboxMessage& message, FieldLayout field, T value) {
    vorn::store_le<T>(message.bytes + field.offset, value);
}

// Mode 0 turns averaging off even when the length is out of range, but still stores a valid
// length. Mode 1 needs a length from 1 to kMaxWindowAverage. Any other mode leaves everything as
// it was, as does mode 1 with length 0.
void set_window_average(UnitState& unit, const vorn::MailboxMessage& message) {
    const auto length = read<std::uint32_t>(message, wire::window_average::value);
    const auto mode = read<std::uint8_t>(message, wire::window_average::mode);
    const bool length_valid = length >= 1 && length <= kMaxWindowAverage;
    Settings& settings = unit.settings;
    if (mode == 0) {
        settings.window_average_on = 0;  // off whatever the length
    } else if (mode == 1 && length_valid) {
        settings.window_average_on = 1;
    } else {
        return;
    }
    if (length_valid) {
        settings.window_average_length = length;
        // This runs whenever a valid length arrives, even one equal to the current length.
        resum_window_average(unit);
    }
}

// The route is taken only as a whole: one bad entry leaves the old route and period in place.
void set_crossbar(UnitState& unit, const vorn::MailboxMessage& message) {
    std::uint8_t route[kChannels];
    unsigned seen = 0;
    for (std::size_t e = 0; e < kChannels; ++e) {
        route[e] = read<std::uint8_t>(message, wire::crossbar::route[e]);
        if (route[e] >= kChannels) {
            return;
        }
        // Each route value sets its own bit, so the mask reaches 0xF only when 0 to 3 all appear.
        // Routes 0,0,3,1 give 0xB and are refused.
        seen |= 1u << route[e];
    }
    if (seen != 0xF) {
        return;  // not a permutation
    }
    std::memcpy(unit.settings.crossbar_route, route, sizeof route);
    // The period comes from the route field after the last channel and is stored without a range
    // check.
    unit.settings.crossbar_period = read<std::uint8_t>(message, wire::crossbar::route[4]);
}

// The eight parameters in the order the blocks carry them.
constexpr double PidParameters::*kParameterOrder[]{
    &PidParameters::kp,         &PidParameters::ki,
    &PidParameters::kd,         &PidParameters::output_min,
    &PidParameters::output_max, &PidParameters::integral_limit,
    &PidParameters::derivative_filter, &PidParameters::deadband};

// A run of entries in kParameterOrder: the first index and how many parameters a block carries.
struct BlockSpan {
    std::size_t first;
    std::size_t count;
};

// Sums the sizes of the blocks before it. If kBlockSizes began 3,3,2, block 2 would start at index
// 6 and hold 2.
BlockSpan parameters_of_block(std::size_t block) {
    std::size_t first = 0;
    for (std::size_t b = 0; b < block; ++b) {
        first += wire::pid_parameters::kBlockSizes[b];
    }
    return {first, wire::pid_parameters::kBlockSizes[block]};
}

// A block is found by matching its code against kBlocks; an unknown code or an out-of-range plane
// changes nothing. Values are written only into staged, and only commit_pid moves them into the
// running parameters.
void stage_pid_block(UnitState& unit, const vorn::MailboxMessage& message) {
    const auto plane = read<std::uint8_t>(message, wire::pid_parameters::channel);
    const auto block_code = read<std::uint8_t>(message, wire::pid_parameters::block);
    if (plane >= kPlanes) {
        return;
    }
    for (std::size_t block = 0; block < std::size(wire::pid_parameters::kBlocks); ++block) {
        if (wire::pid_parameters::kBlocks[block] != block_code) {
            continue;
        }
        const BlockSpan span = parameters_of_block(block);
        double values[std::size(wire::pid_parameters::slots)];
        // Every value is checked before any is stored, so one NaN or infinity leaves the staged
        // block untouched.
        for (std::size_t i = 0; i < span.count; ++i) {
            values[i] = read<double>(message, wire::pid_parameters::slots[i]);
            if (!std::isfinite(values[i])) {
                return;
            }
        }
        for (std::size_t i = 0; i < span.count; ++i) {
            unit.settings.staged[plane].*kParameterOrder[span.first + i] = values[i];
        }
        // Marks the block as staged so that the next commit on this plane copies it.
        unit.settings.staged_blocks[plane] |= static_cast<std::uint8_t>(1u << block);
    }
}

// Only blocks whose bit is set are copied; the other running parameters keep their values. The
// bits are cleared even when none was set, so committing twice copies nothing the second time.
void commit_pid(UnitState& unit, const vorn::MailboxMessage& message) {
    const auto plane = read<std::uint8_t>(message, wire::pid_commit::channel);
    if (plane >= kPlanes) {
        return;
    }
    Settings& settings = unit.settings;
    for (std::size_t block = 0; block < std::size(wire::pid_parameters::kBlocks); ++block) {
        if (settings.staged_blocks[plane] & (1u << block)) {
            const BlockSpan span = parameters_of_block(block);
            for (std::size_t i = span.first; i < span.first + span.count; ++i) {
                settings.pid[plane].*kParameterOrder[i] = settings.staged[plane].*kParameterOrder[i];
            }
        }
    }
    settings.staged_blocks[plane] = 0;
}

void set_rate_of_change(UnitState& unit, const vorn::MailboxMessage& message) {
    const auto plane = read<std::uint8_t>(message, wire::rate_of_change::channel);
    const auto up = read<double>(message, wire::rate_of_change::first);
    const auto down = read<double>(message, wire::rate_of_change::second);
    // !(x >= 0) refuses negatives and NaN alike, and isinf refuses infinity. Both rates must pass,
    // or neither is stored.
    if (plane >= kPlanes || !(up >= 0) || !(down >= 0) || std::isinf(up) || std::isinf(down)) {
        return;
    }
    unit.settings.rate_up[plane] = up;
    unit.settings.rate_down[plane] = down;
}

// The value is checked first. An index below kPlanes sets that plane's bias, kPlanes itself sets
// the beam threshold, and higher indices are ignored.
void set_offset(UnitState& unit, const vorn::MailboxMessage& message) {
    const auto index = read<std::uint8_t>(message, wire::offset::index);
    const auto value = read<double>(message, wire::offset::value);
    if (!std::isfinite(value)) {
        return;
    }
    if (index < kPlanes) {
        unit.settings.bias[index] = value;
    } else if (index == kPlanes) {
        unit.settings.beam_threshold_ma = value;
    }
}

void set_setpoint(UnitState& unit, const vorn::MailboxMessage& message) {
    const auto value = read<double>(message, wire::setpoint::value);
    if (std::isfinite(value)) {
        unit.settings.setpoints[read<std::uint8_t>(message, wire::setpoint::channel)] = value;
    }
}

// Unlike the other setters, an unknown source byte is not ignored: it turns that output off, to
// none or zero.
void set_output_selection(UnitState& unit, const vorn::MailboxMessage& message) {
    Settings& settings = unit.settings;
    for (std::size_t plane = 0; plane < kPlanes; ++plane) {
        const auto source = read<std::uint8_t>(message, wire::output_selection::select[plane]);
        settings.corrector_source[plane] = source <= static_cast<std::uint8_t>(CorrectorSource::y_controller)
                                               ? static_cast<CorrectorSource>(source)
                                               : CorrectorSource::none;
    }
    const auto monitor = read<std::uint8_t>(message, wire::output_selection::select[2]);
    settings.monitor = monitor <= static_cast<std::uint8_t>(MonitorSource::y_corrector)
                           ? static_cast<MonitorSource>(monitor)
                           : MonitorSource::zero;
}

// Rests every plane's controller and clears the latched status along with them.
void reset_controllers(UnitState& unit) {
    for (std::size_t plane = 0; plane < kPlanes; ++plane) {
        rest_controller(unit, plane);
    }
    unit.latched_status = 0;
}

// Outside the channel range nothing is written, so the reply carries the request's bytes back
// unchanged.
void answer_position_statistics(const UnitState& unit, vorn::MailboxMessage& message) {
    const auto channel = read<std::uint8_t>(message, wire::position_statistics::channel);
    if (channel < wire::position_statistics::kChannels) {
        const PositionStatistics statistics = position_statistics(unit, channel);
        write(message, wire::position_statistics::first, statistics.mean);
        write(message, wire::position_statistics::second, statistics.deviation);
    }
}

// An index beyond the transceivers writes nothing, so the message goes back as it came.
void answer_link_info(const UnitState& unit, vorn::MailboxMessage& message) {
    const auto index = read<std::uint8_t>(message, wire::link_info::index);
    if (index < kTransceivers) {
        const LinkReading reading = link_reading(unit, index);
        write(message, wire::link_info::value16, reading.temperature);
        write(message, wire::link_info::value_a, reading.voltage);
        write(message, wire::link_info::value_b, reading.tx_power);
        write(message, wire::link_info::value_c, reading.rx_power);
    }
}

}  // namespace

// Dispatches on the little-endian command word in the first four bytes. Getters answer by writing
// into the message itself. The result is 0 whether the command was taken, refused or unknown.
int carry_out(UnitState& unit, vorn::MailboxMessage& message) {
    Settings& settings = unit.settings;
    switch (vorn::load_le<std::uint32_t>(message.bytes)) {
        case vorn::CMD_WIND_AVG_SET:
            set_window_average(unit, message);
            break;
        case vorn::CMD_CROSSBAR_SET:
            set_crossbar(unit, message);
            break;
        case vorn::CMD_BPM_ORIENT_SET:
            // Any nonzero byte counts as inverted.
            settings.invert[0] = read<std::uint8_t>(message, wire::orientation::first) != 0;
            settings.invert[1] = read<std::uint8_t>(message, wire::orientation::second) != 0;
            break;
        case vorn::CMD_FB_ENABLE_SET:
            settings.feedback_enable = read<std::uint8_t>(message, wire::feedback_enable::enable) != 0;
            break;
        case vorn::CMD_POS_STATS_GET:
            answer_position_statistics(unit, message);
            break;
        case vorn::CMD_PID_PARAMS_SET:
            stage_pid_block(unit, message);
            break;
        case vorn::CMD_PID_PARAMS_COMMIT:
            commit_pid(unit, message);
            break;
        case vorn::CMD_SETPOINT_SET:
            set_setpoint(unit, message);
            break;
        case vorn::CMD_SETPOINT_GET:
            write(message, wire::setpoint::value,
                  settings.setpoints[read<std::uint8_t>(message, wire::setpoint::channel)]);
            break;
        case vorn::CMD_PID_CONF_SET:
            // The configuration byte is stored as it comes, with no range check.
            settings.configuration = read<std::uint8_t>(message, wire::pid_configuration::conf);
            break;
        case vorn::CMD_PID_CONF_GET:
            write(message, wire::pid_configuration::conf, settings.configuration);
            break;
        case vorn::CMD_OFFSET_SET:
            set_offset(unit, message);
            break;
        case vorn::CMD_ROC_SET:
            set_rate_of_change(unit, message);
            break;
        case vorn::CMD_PID_STATUS_GET:
            write(message, wire::pid_status::status, status_byte(unit));
            break;
        case vorn::CMD_CTRL_RESET:
            reset_controllers(unit);
            break;
        case vorn::CMD_PID_OUT_SEL_SET:
            set_output_selection(unit, message);
            break;
        case vorn::CMD_SFP_INFO_GET:
            answer_link_info(unit, message);
            break;
        // An unknown command leaves both the unit and the message as they were.
        default:
            break;
    }
    return 0;
}

}  // namespace vornsim::unit
