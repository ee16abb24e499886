// crossbar: which processing channel each electrode is routed to.
#include <algorithm>
#include <array>
#include <memory>

#include "common/arguments.h"
#include "common/failure.h"
#include "vorn_if.h"
#include "vornctl/subcommands.h"
#include "vornctl/unit_calls.h"

namespace vornctl {

// The values live in a shared array, because the callback and the work it stores are both used
// after add_crossbar returns.
void add_crossbar(CLI::App& app, Session& session) {
    CLI::App* crossbar =
        app.add_subcommand("crossbar",
                           "Route electrodes A, B, C, D to processing channels; a PERIOD above 0 "
                           "rotates the routing by one channel every PERIOD records (expert)");
    // Indexes 0 to 3 hold the channels of electrodes A to D, and index 4 holds the period.
    auto routing = std::make_shared<std::array<int, 5>>();
    for (const auto& [index, name] : {std::pair{0, "A"}, {1, "B"}, {2, "C"}, {3, "D"}}) {
        crossbar
            ->add_option(name, (*routing)[index],
                         std::string("Channel 0 to 3 of electrode ") + name)
            ->required()
            ->check(whole_number(0, 3));
    }
    crossbar->add_option("PERIOD", (*routing)[4], "Rotation period in records, 0 to 255 (0: fixed)")
        ->required()
        ->check(whole_number(0, 255));
    crossbar->callback([crossbar, &session, routing] {
        std::array<int, 4> channels{};
        std::copy_n(routing->begin(), 4, channels.begin());
        // A sorted copy that equals 0 1 2 3 means each channel is used exactly once. 2 0 3 1
        // passes, while 0 0 1 2 sorts to 0 0 1 2 and is refused. The check runs during the parse,
        // before any login.
        std::sort(channels.begin(), channels.end());
        if (channels != std::array{0, 1, 2, 3}) {
            throw Failure("crossbar", "A B C D must route each electrode to a different channel",
                          "give a permutation of 0 1 2 3, such as 0 1 2 3", kExitUsage);
        }
        // The setting is chosen only after the check has passed.
        session.choose(*crossbar, Level::expert, [routing] {
            send_setting("setting the crossbar", Level::expert, [&] {
                const auto& r = *routing;
                // The range checks keep every value within 0 to 255, so the casts to unsigned char
                // keep the values as given.
                return setCrossBar(
                    static_cast<unsigned char>(r[0]), static_cast<unsigned char>(r[1]),
                    static_cast<unsigned char>(r[2]), static_cast<unsigned char>(r[3]),
                    static_cast<unsigned char>(r[4]));
            });
            const auto& r = *routing;
            // The text repeats the values that were sent, not values read back from the unit.
            tell_setting("set the crossbar: A to " + std::to_string(r[0]) + ", B to " +
                         std::to_string(r[1]) + ", C to " + std::to_string(r[2]) + ", D to " +
                         std::to_string(r[3]) + ", rotation period " + std::to_string(r[4]));
        });
    });
}

}  // namespace vornctl
