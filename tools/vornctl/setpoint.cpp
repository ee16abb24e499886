// setpoint get | setpoint set: the position each controller holds.
#include <iostream>
#include <memory>

#include "common/arguments.h"
#include "common/output.h"
#include "vorn_if.h"
#include "vornctl/subcommands.h"
#include "vornctl/unit_calls.h"
#include "vornctl/unit_names.h"

namespace vornctl {

void add_setpoint(CLI::App& app, Session& session) {
    CLI::App* setpoint = app.add_subcommand(
        "setpoint",
        "The position a controller holds, in calibrated units (the units of 'read "
        "positions')");
    setpoint->require_subcommand(1);
    const std::string channel_help = std::string("Controller: ") + kControllerChannels;

    CLI::App* get = setpoint->add_subcommand("get", "Show the setpoint of CHANNEL");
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

    CLI::App* set = setpoint->add_subcommand("set", "Set the setpoint of CHANNEL (operator)");
    auto target = std::make_shared<std::pair<int, double>>();
    set->add_option("CHANNEL", target->first, channel_help)->required()->check(whole_number(0, 1));
    set->add_option("VALUE", target->second, "Setpoint, calibrated units")
        ->required()
        ->check(finite_number());
    set->callback([set, &session, target] {
        session.choose(*set, Level::operator_, [target] {
            send_setting("setting the setpoint of channel " + std::to_string(target->first),
                         Level::operator_, [&] {
                             return setSetpoint(static_cast<char>(target->first), target->second);
                         });
        });
    });
}

}  // namespace vornctl
