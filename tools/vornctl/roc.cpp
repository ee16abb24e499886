// roc: the rate limits of one controller's output.
#include <memory>

#include "common/arguments.h"
#include "vorn_if.h"
#include "vornctl/subcommands.h"
#include "vornctl/unit_calls.h"
#include "vornctl/unit_names.h"

namespace vornctl {

// Registers 'roc', which takes a controller channel and non-negative rising and falling rate
// limits. At expert level it sends them with setROC through send_setting and then confirms them.
// The parsed values sit in a shared Limits, so the deferred callback still sees them.
void add_roc(CLI::App& app, Session& session) {
    CLI::App* roc = app.add_subcommand(
        "roc",
        "Limit how fast a controller's output may rise and fall, in corrector units per "
        "second; 0 means no limit (expert)");
    struct Limits {
        int channel = 0;
        double up = 0;
        double down = 0;
    };
    auto limits = std::make_shared<Limits>();
    // The 0 to 1 check keeps the later cast of the channel to char exact.
    roc->add_option("CHANNEL", limits->channel, std::string("Controller: ") + kControllerChannels)
        ->required()
        ->check(whole_number(0, 1));
    roc->add_option("UP", limits->up, "Largest rising rate, 0 or more")
        ->required()
        ->check(non_negative_number());
    roc->add_option("DOWN", limits->down, "Largest falling rate, 0 or more")
        ->required()
        ->check(non_negative_number());
    roc->callback([roc, &session, limits] {
        session.choose(*roc, Level::expert, [limits] {
            send_setting("setting the rate limits of channel " + std::to_string(limits->channel),
                         Level::expert, [&] {
                             return setROC(static_cast<char>(limits->channel), limits->up,
                                           limits->down);
                         });
            tell_setting("set the rate limits of channel " + std::to_string(limits->channel) +
                         ": rising " + number_text(limits->up) + ", falling " +
                         number_text(limits->down));
        });
    });
}

}  // namespace vornctl
