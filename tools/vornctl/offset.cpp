// offset: the output biases and the beam-present threshold.
#include <array>
#include <memory>

#include "common/arguments.h"
#include "vorn_if.h"
#include "vornctl/subcommands.h"
#include "vornctl/unit_calls.h"

namespace vornctl {

// Three required finite numbers, shared with the stored work so they outlive add_offset.
void add_offset(CLI::App& app, Session& session) {
    CLI::App* offset = app.add_subcommand(
        "offset",
        "Set the biases of the X and Y outputs (what the correctors hold with the loop "
        "open) and the beam-present threshold (expert)");
    auto values = std::make_shared<std::array<double, 3>>();
    offset->add_option("X_BIAS", (*values)[0], "Bias of the X output, corrector units")
        ->required()
        ->check(finite_number());
    offset->add_option("Y_BIAS", (*values)[1], "Bias of the Y output, corrector units")
        ->required()
        ->check(finite_number());
    offset
        ->add_option("BEAM_THRESHOLD", (*values)[2],
                     "The loop acts only while I0 is above this, mA")
        ->required()
        ->check(finite_number());
    offset->callback([offset, &session, values] {
        session.choose(*offset, Level::expert, [values] {
            // The arguments are X bias, Y bias and threshold, in the order of the positional
            // arguments.
            send_setting("setting the offsets", Level::expert,
                         [&] { return setOffset((*values)[0], (*values)[1], (*values)[2]); });
            // The message repeats the values sent, not a readback.
            tell_setting("set the offsets: X bias " + number_text((*values)[0]) + ", Y bias " +
                         number_text((*values)[1]) + ", beam threshold " +
                         number_text((*values)[2]));
        });
    });
}

}  // namespace vornctl
