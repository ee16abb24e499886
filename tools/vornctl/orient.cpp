// orient: the mounting of the position monitor.
#include <memory>

#include "vorn_if.h"
#include "vornctl/subcommands.h"
#include "vornctl/unit_calls.h"

namespace vornctl {

void add_orient(CLI::App& app, Session& session) {
    CLI::App* orient = app.add_subcommand(
        "orient",
        "Set the sign of the measured X and Y, for a monitor mounted the other way "
        "round; without flags both are upright (expert)");
    // first is X and second is Y. Each stays false unless its flag is given, so no flags sends
    // both upright.
    auto inverted = std::make_shared<std::pair<bool, bool>>();
    orient->add_flag("--invert-x", inverted->first, "Invert the sign of the measured X");
    orient->add_flag("--invert-y", inverted->second, "Invert the sign of the measured Y");
    orient->callback([orient, &session, inverted] {
        session.choose(*orient, Level::expert, [inverted] {
            send_setting("setting the orientation", Level::expert, [&] {
                // 1 means inverted and 0 means as measured.
                return setBPMorient(inverted->first ? 1 : 0, inverted->second ? 1 : 0);
            });
            // Reports the requested orientation, not one read back from the unit.
            tell_setting(std::string("set the orientation: X ") +
                         (inverted->first ? "inverted" : "as measured") + ", Y " +
                         (inverted->second ? "inverted" : "as measured"));
        });
    });
}

}  // namespace vornctl
