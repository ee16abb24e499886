// feedback on|off: close or open the feedback loop.
#include <memory>

#include "vorn_if.h"
#include "vornctl/subcommands.h"
#include "vornctl/unit_calls.h"

namespace vornctl {

void add_feedback(CLI::App& app, Session& session) {
    CLI::App* feedback =
        app.add_subcommand("feedback",
                           "Close (on) or open (off) the feedback loop on the planes that the "
                           "configuration byte puts in it (operator)");
    auto state = std::make_shared<std::string>();
    feedback->add_option("STATE", *state, "on or off")
        ->required()
        ->check(CLI::IsMember({"on", "off"}));
    feedback->callback([feedback, &session, state] {
        session.choose(*feedback, Level::operator_, [state] {
            const bool on = *state == "on";
            send_setting(std::string("turning the feedback ") + *state, Level::operator_,
                         [on] { return setFBenable(on ? 1 : 0); });
        });
    });
}

}  // namespace vornctl
