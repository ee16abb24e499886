// status: the controller status byte, bit by bit.
#include <iostream>
#include <memory>

#include "common/output.h"
#include "vornctl/subcommands.h"
#include "vornctl/unit_calls.h"
#include "vornctl/unit_names.h"

namespace vornctl {

// Registers 'status', which at view level reads the controller status over the mailbox. It keeps
// the low eight bits, because read_status returns an int, and prints them as a hex byte. It adds
// one field per entry of kStatusBits through add_bits, in the chosen format.
void add_status(CLI::App& app, Session& session) {
    CLI::App* status = app.add_subcommand(
        "status",
        "The controller status byte, decoded: loop closed, output saturated "
        "(latched), oscillation detected (latched), beam present, integral limited, "
        "rate limited, parameters staged, link fault");
    auto format = std::make_shared<Format>(Format::table);
    add_format_flags(*status, *format);
    status->callback([status, &session, format] {
        session.choose(*status, Level::view, [format] {
            const unsigned byte = static_cast<unsigned>(read_status()) & 0xFFU;
            Record record;
            record["status"] = hex_byte(byte);
            add_bits(record, kStatusBits, byte);
            print(record, *format, std::cout);
        });
    });
}

}  // namespace vornctl
