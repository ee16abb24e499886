// window: the window average of the measured positions.
#include <memory>

#include "common/arguments.h"
#include "vorn_if.h"
#include "vornctl/subcommands.h"
#include "vornctl/unit_calls.h"

namespace vornctl {

// Registers the window command: --mode is required and must be on or off, and --length is 1 to
// 1024, with 1 as the default.
void add_window(CLI::App& app, Session& session) {
    CLI::App* window =
        app.add_subcommand("window",
                           "Average X, Y, I0 and the statistics over the last LENGTH records; the "
                           "controllers always see every record (expert)");
    struct Window {
        std::string mode;
        unsigned length = 1;
    };
    auto settings = std::make_shared<Window>();
    window->add_option("--mode", settings->mode, "on or off")
        ->required()
        ->check(CLI::IsMember({"on", "off"}));
    window->add_option("--length", settings->length, "Records averaged, 1 to 1024")
        ->check(whole_number(1, 1024))
        ->capture_default_str();
    window->callback([window, &session, settings] {
        session.choose(*window, Level::expert, [settings] {
            // On is sent as 1 and off as 0. The length is sent whatever the mode, so --mode off
            // still passes the length, 1 unless given. The [&] lambda only reads settings while
            // send_setting runs.
            send_setting("setting the window average", Level::expert, [&] {
                return setWindAvg(settings->mode == "on" ? 1 : 0, settings->length);
            });
            // Reports the length even when the mode is off; as the header says, --quiet keeps this
            // line silent.
            tell_setting("set the window average " + settings->mode + " over " +
                         std::to_string(settings->length) + " records");
        });
    });
}

}  // namespace vornctl
