// feedback on|off: close or open the feedback loop.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vorn_if.h"
#include "vornctl/subcommands.h"
#include "vornctl/unit_calls.h"

namespace vornctl {
namespace {

// How long 'feedback on' waits for the unit to report the loop closed.
constexpr auto kLoopClosingWait = std::chrono::seconds(1);

// Bit number of byte, counting from 0 as the least significant.
bool bit(unsigned byte, unsigned number) {
    return ((byte >> number) & 1U) != 0;
}

// What keeps the loop open, as the configuration and status bytes tell.
std::string what_keeps_the_loop_open(unsigned configuration, unsigned status) {
    std::vector<std::string> reasons;
    // Neither bit 0 nor bit 1 of the configuration is set.
    if (!bit(configuration, 0) && !bit(configuration, 1)) {
        reasons.emplace_back("no plane is in the loop ('pid conf 0x03' puts both in)");
    }
    if (bit(configuration, 2)) {
        reasons.emplace_back("the outputs are held (configuration bit 2)");
    }
    if (!bit(status, 3)) {
        reasons.emplace_back("no beam is present (I0 below the beam threshold of 'offset')");
    }
    if (bit(status, 7)) {
        reasons.emplace_back("a link is at fault ('vornctl sfp all')");
    }
    if (reasons.empty()) {
        return "the unit has not closed it yet; 'vornctl status' shows when it does";
    }
    std::string text;
    for (const std::string& reason : reasons) {
        text += (text.empty() ? "" : "; ") + reason;
    }
    return text;
}

// For off, status bit 0 is read once after the setting. For on, the status is polled every 20 ms
// until bit 0 is set or kLoopClosingWait (1 s, about 50 reads) has passed.
void tell_loop_state(bool on) {
    if (!on) {
        tell_setting(std::string("turned the feedback off; the unit reports the loop ") +
                     (bit(static_cast<unsigned>(read_status()), 0) ? "still closed" : "open"));
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kLoopClosingWait;
    for (;;) {
        // Only the low byte of the status is tested.
        const auto status = static_cast<unsigned>(read_status()) & 0xFFU;
        if (bit(status, 0)) {
            tell_setting("turned the feedback on; the unit reports the loop closed");
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // The configuration is read only on timeout, because it is needed only to explain why
            // the loop is still open.
            tell_setting("turned the feedback on; the loop is still open: " +
                         what_keeps_the_loop_open(read_configuration(), status));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

void add_feedback(CLI::App& app, Session& session) {
    CLI::App* feedback =
        app.add_subcommand("feedback",
                           "Close (on) or open (off) the feedback loop on the planes that the "
                           "configuration byte puts in it (operator)");
    // IsMember accepts only on and off, so any state other than "on" means off.
    auto state = std::make_shared<std::string>();
    feedback->add_option("STATE", *state, "on or off")
        ->required()
        ->check(CLI::IsMember({"on", "off"}));
    feedback->callback([feedback, &session, state] {
        session.choose(*feedback, Level::operator_, [state] {
            const bool on = *state == "on";
            send_setting(std::string("turning the feedback ") + *state, Level::operator_,
                         [on] { return setFBenable(on ? 1 : 0); });
            // With --quiet the status polling is skipped along with the message.
            if (!settings_quiet()) {
                tell_loop_state(on);
            }
        });
    });
}

}  // namespace vornctl
