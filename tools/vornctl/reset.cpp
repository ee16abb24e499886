// reset: clear the controllers' integrators and latched bits.
#include "vorn_if.h"
#include "vornctl/subcommands.h"
#include "vornctl/unit_calls.h"

namespace vornctl {

// Registers 'reset' at operator level. When chosen, it sends setCtrlReset through send_setting,
// which checks the mailbox and that this process still holds control. It then prints a
// confirmation unless settings are quiet.
void add_reset(CLI::App& app, Session& session) {
    CLI::App* reset = app.add_subcommand(
        "reset",
        "Clear both integrators and derivative filters and the latched status bits; "
        "the outputs return to their bias (operator)");
    reset->callback([reset, &session] {
        session.choose(*reset, Level::operator_, [] {
            send_setting("resetting the controllers", Level::operator_,
                         [] { return setCtrlReset(); });
            tell_setting("reset the controllers");
        });
    });
}

}  // namespace vornctl
