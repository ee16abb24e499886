// setpoint get | setpoint set: the position each controller holds.
#include <cmath>
#include <iostream>
#include <memory>

#include "common/arguments.h"
#include "common/calibration_check.h"
#include "common/failure.h"
#include "common/output.h"
#include "vorn_if.h"
#include "vorn_protocol/paths.h"
#include "vornctl/subcommands.h"
#include "vornctl/unit_calls.h"
#include "vornctl/unit_names.h"

namespace vornctl {
namespace {

// Registers 'setpoint get' at view level and 'setpoint set' at operator level. 'get' prints the
// channel and its setpoint, read over the mailbox. 'set' goes through set_setpoint, which picks
// the channel's scale factor from the calibration check and refuses unscaled values when the
// calibration is unusable. It turns device units into calibrated units, rejects values that would
// not stay finite, and sends the setpoint. Unless settings are quiet, it reads the setpoint back
// and reports it in the units the user gave.
template <typename Target>
void set_setpoint(const Target& target) {
    const std::string what = "setting the setpoint of channel " + std::to_string(target.channel);
    const vorn_tools::CalibrationState calibration = vorn_tools::check_calibration();
    // Channel 0 uses the X factor and any other channel uses the Y factor; the option check keeps
    // channels at 0 or 1.
    const double scale = target.channel == 0 ? calibration.scale_x : calibration.scale_y;
    const char* const key = target.channel == 0 ? "Scale_X" : "Scale_Y";
    if (!target.device_units && !calibration.usable) {
        fail(what,
             std::string("the calibration file ") + vorn::kCalibrationFile + " " +
                 calibration.problem + ", so the value would go out unscaled, in device units",
             "mend the file, or give --device-units to send VALUE in the unit's own units");
    }
    // The library divides by the scale factor on the way to the unit.
    const double calibrated = target.device_units ? target.value * scale : target.value;
    const double to_unit = calibrated / scale;
    // A zero scale makes the division give an infinity or NaN, and a huge value times the scale
    // can overflow; either case is refused before anything is sent.
    if (!std::isfinite(calibrated) || !std::isfinite(to_unit) || scale == 0) {
        fail(what,
             number_text(target.value) + (target.device_units ? " device units" : "") +
                 " overflows at " + key + " = " + number_text(scale) +
                 ": the unit's value would not be a finite number",
             "give a smaller value, or check " + std::string(key) + " in the calibration file");
    }
    send_setting(what, Level::operator_, [&] {
        return setSetpoint(static_cast<char>(target.channel), calibrated);
    });
    // Quiet mode skips the read-back, sparing one mailbox exchange.
    if (settings_quiet()) {
        return;
    }
    const double read_back = read_setpoint(target.channel);
    // The read-back is in calibrated units, so it is divided by the scale to match a value given
    // in device units.
    if (target.device_units) {
        tell_setting("set the setpoint of channel " + std::to_string(target.channel) + " to " +
                     number_text(target.value) + " device units; the unit reads back " +
                     number_text(read_back / scale) + " device units");
    } else {
        tell_setting("set the setpoint of channel " + std::to_string(target.channel) + " to " +
                     number_text(target.value) + " (" + key + " " + number_text(scale) +
                     "); the unit reads back " + number_text(read_back));
    }
}

}  // namespace

void add_setpoint(CLI::App& app, Session& session) {
    CLI::App* setpoint = app.add_subcommand(
        "setpoint",
        "The position a controller holds, in calibrated units (the units of 'read "
        "positions')");
    setpoint->require_subcommand(1);
    const std::string channel_help = std::string("Controller: ") + kControllerChannels;

    CLI::App* get = setpoint->add_subcommand("get", "Show the setpoint of CHANNEL");
    // Each option target is held in a shared_ptr, so the callback, which runs after parsing, still
    // reads the parsed value.
    auto get_channel = std::make_shared<int>(0);
    auto format = std::make_shared<Format>(Format::table);
    get->add_option("CHANNEL", *get_channel, channel_help)->required()->check(whole_number(0, 1));
    add_format_flags(*get, *format);
    get->callback([get, &session, get_channel, format] {
        session.choose(*get, Level::view, [get_channel, format] {
            Record record;
            record["channel"] = *get_channel;
            record["setpoint"] = read_setpoint(*get_channel);
            print(record, *format, std::cout);
        });
    });

    CLI::App* set = setpoint->add_subcommand(
        "set",
        "Set the setpoint of CHANNEL (operator).  Refused when the calibration file cannot be "
        "read or has a line that fails to parse, since the value would then go out unscaled; "
        "--device-units sends VALUE in the unit's own units instead");
    struct Target {
        int channel = 0;
        double value = 0;
        bool device_units = false;
    };
    auto target = std::make_shared<Target>();
    set->add_option("CHANNEL", target->channel, channel_help)->required()->check(whole_number(0, 1));
    set->add_option("VALUE", target->value, "Setpoint, calibrated units")
        ->required()
        ->check(finite_number());
    set->add_flag("--device-units", target->device_units,
                  "VALUE is in the unit's own units, whatever the calibration file says");
    set->callback([set, &session, target] {
        session.choose(*set, Level::operator_, [target] { set_setpoint(*target); });
    });
}

}  // namespace vornctl
