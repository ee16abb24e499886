// pid show | pid set | pid conf | pid outsel: the feedback controllers.
#include <iostream>
#include <memory>
#include <optional>

#include "common/arguments.h"
#include "common/output.h"
#include "vorn_if.h"
#include "vornctl/subcommands.h"
#include "vornctl/unit_calls.h"
#include "vornctl/unit_names.h"

namespace vornctl {
namespace {

// The eight parameters in the order the library takes them, with the unit's
// defaults for those not given.
struct PidParameters {
    // CHANNEL is required, so this 0 is never the value sent.
    int channel = 0;
    // The option defaults; a parameter not given is sent with this value, and capture_default_str
    // shows it in the help.
    double kp = 0.3;
    double ki = 250;
    double kd = 0;
    double output_min = -2000;
    double output_max = 2000;
    double integral_limit = 2000;
    double derivative_filter = 0.001;
    double deadband = 0;
};

// The byte as hex text, followed by one field per bit as described by kConfigurationBits.
Record configuration_record(unsigned byte) {
    Record record;
    record["configuration"] = hex_byte(byte);
    add_bits(record, kConfigurationBits, byte);
    return record;
}

void add_show(CLI::App& pid, Session& session) {
    CLI::App* show = pid.add_subcommand(
        "show",
        "The configuration byte, the setpoints of X and Y (calibrated units) and the "
        "status byte, decoded (the PID parameters cannot be read back)");
    auto format = std::make_shared<Format>(Format::table);
    add_format_flags(*show, *format);
    show->callback([show, &session, format] {
        // A view-level command: it reads the configuration, the setpoints of channels 0 and 1 as X
        // and Y, and the low byte of the status.
        session.choose(*show, Level::view, [format] {
            Record record = configuration_record(read_configuration());
            record["setpoint_x"] = read_setpoint(0);
            record["setpoint_y"] = read_setpoint(1);
            const unsigned status = static_cast<unsigned>(read_status()) & 0xFFU;
            record["status"] = hex_byte(status);
            add_bits(record, kStatusBits, status);
            print(record, *format, std::cout);
        });
    });
}

void add_set(CLI::App& pid, Session& session) {
    CLI::App* set = pid.add_subcommand(
        "set",
        "Send the eight PID parameters of one controller and commit them; a parameter "
        "not given is sent with the unit's default shown (expert)");
    // One PidParameters per registration, shared by the option bindings and the stored work.
    auto p = std::make_shared<PidParameters>();
    set->add_option("CHANNEL", p->channel, std::string("Controller: ") + kControllerChannels)
        ->required()
        ->check(whole_number(0, 1));
    // Each option must be a finite number, and the help shows the field's current value as its
    // default.
    const auto parameter = [&](const char* name, double& value, const char* meaning) {
        set->add_option(name, value, meaning)->check(finite_number())->capture_default_str();
    };
    parameter("--kp", p->kp, "Proportional gain, corrector units per device unit");
    parameter("--ki", p->ki, "Integral gain, 1/s");
    parameter("--kd", p->kd, "Derivative gain, s");
    parameter("--output-min", p->output_min, "Lowest output, corrector units");
    parameter("--output-max", p->output_max, "Highest output, corrector units");
    parameter("--integral-limit", p->integral_limit, "Integrator clamp, corrector units");
    parameter("--derivative-filter", p->derivative_filter, "Derivative filter time constant, s");
    parameter("--deadband", p->deadband, "Errors smaller than this count as 0, device units");
    set->callback([set, &session, p] {
        session.choose(*set, Level::expert, [p] {
            send_setting("setting the PID parameters of channel " + std::to_string(p->channel),
                         Level::expert, [&] {
                             // The arguments follow the struct's field order, with the channel
                             // passed as a char.
                             return setPIDparams(static_cast<char>(p->channel), p->kp, p->ki, p->kd,
                                                 p->output_min, p->output_max, p->integral_limit,
                                                 p->derivative_filter, p->deadband);
                         });
            // The message lists every value sent, including defaults that were not given.
            tell_setting("set and committed the PID parameters of channel " +
                         std::to_string(p->channel) + ": kp " + number_text(p->kp) + ", ki " +
                         number_text(p->ki) + ", kd " + number_text(p->kd) + ", output " +
                         number_text(p->output_min) + " to " + number_text(p->output_max) +
                         ", integral limit " + number_text(p->integral_limit) +
                         ", derivative filter " + number_text(p->derivative_filter) +
                         ", deadband " + number_text(p->deadband));
        });
    });
}

void add_conf(CLI::App& pid, Session& session) {
    CLI::App* conf = pid.add_subcommand(
        "conf",
        "Show the configuration byte, or set it to VALUE (operator): bit 0 X in the "
        "loop, bit 1 Y in the loop, bit 2 hold the outputs, bit 3 invert the output "
        "polarity; bits 4 to 7 have no effect");
    // Whether VALUE is present chooses between showing the byte and setting it.
    auto value = std::make_shared<std::optional<int>>();
    auto format = std::make_shared<Format>(Format::table);
    conf->add_option("VALUE", *value, "New configuration byte, 0 to 255 or 0x00 to 0xff")
        ->check(whole_number(0, 255, true));
    add_format_flags(*conf, *format);
    conf->callback([conf, &session, value, format] {
        // Without VALUE the command only reads, at view level, so no login is needed.
        if (!*value) {
            session.choose(*conf, Level::view, [format] {
                print(configuration_record(read_configuration()), *format, std::cout);
            });
            return;
        }
        session.choose(*conf, Level::operator_, [value] {
            send_setting("setting the controller configuration byte", Level::operator_,
                         [&] { return setPIDconf(static_cast<char>(**value)); });
            if (!settings_quiet()) {
                // The unit's readback of the configuration byte follows the value that was sent.
                tell_setting("set the configuration byte to " + hex_byte(**value) +
                             "; the unit reads back " + hex_byte(read_configuration()));
            }
        });
    });
}

void add_outsel(CLI::App& pid, Session& session) {
    CLI::App* outsel = pid.add_subcommand(
        "outsel",
        "Choose what drives each corrector and what the monitor slot (19) carries "
        "(expert)");
    // X source, Y source and monitor source, each checked against its range: 0 to 2, 0 to 2 and 0
    // to 6.
    auto sources = std::make_shared<std::array<int, 3>>();
    outsel->add_option("X_SOURCE", (*sources)[0], std::string("X corrector: ") + kCorrectorSources)
        ->required()
        ->check(whole_number(0, 2));
    outsel->add_option("Y_SOURCE", (*sources)[1], std::string("Y corrector: ") + kCorrectorSources)
        ->required()
        ->check(whole_number(0, 2));
    outsel->add_option("MONITOR", (*sources)[2], std::string("Monitor: ") + kMonitorSources)
        ->required()
        ->check(whole_number(0, 6));
    outsel->callback([outsel, &session, sources] {
        session.choose(*outsel, Level::expert, [sources] {
            send_setting("setting the output selection", Level::expert, [&] {
                const auto& s = *sources;
                return setPIDoutSel(static_cast<unsigned char>(s[0]),
                                    static_cast<unsigned char>(s[1]),
                                    static_cast<unsigned char>(s[2]));
            });
            const auto& s = *sources;
            // The message repeats the sources that were sent.
            tell_setting("set the output selection: X corrector " + std::to_string(s[0]) +
                         ", Y corrector " + std::to_string(s[1]) + ", monitor " +
                         std::to_string(s[2]));
        });
    });
}

}  // namespace

void add_pid(CLI::App& app, Session& session) {
    CLI::App* pid = app.add_subcommand("pid", "The feedback controllers, one per plane");
    // Exactly one of the four commands is required, so "vornctl pid" alone is reported as needing
    // a command.
    pid->require_subcommand(1);
    add_show(*pid, session);
    add_set(*pid, session);
    add_conf(*pid, session);
    add_outsel(*pid, session);
}

}  // namespace vornctl
