// sfp: the readings of the optical transceivers.
#include <iostream>
#include <memory>

#include "common/arguments.h"
#include "common/output.h"
#include "vornctl/subcommands.h"
#include "vornctl/unit_calls.h"

namespace vornctl {
namespace {

// Registers 'sfp', which at view level reads one transceiver or all of them over the mailbox. It
// prints one row for each, converted from the unit's raw units. The index arrives as a string, so
// 'all' and the digits share one argument.
constexpr int kTransceivers = 4;

struct SfpOptions {
    std::string which = "all";
    Format format = Format::table;
};

void show_links(const SfpOptions& options) {
    // The IsMember check lets only 0 to 3 or all through, so stoi always gets a digit; 2 gives the
    // single pass 2..2, and all gives 0..3.
    const int first = options.which == "all" ? 0 : std::stoi(options.which);
    const int last = options.which == "all" ? kTransceivers - 1 : first;
    Table table{{"transceiver", "temperature_c", "supply_v", "tx_power_uw", "rx_power_uw"}, {}};
    for (int index = first; index <= last; ++index) {
        // A raw temperature of 6400 shows as 25 degC, and a raw supply of 33000 shows as 3.3 V.
        const LinkReadings link = read_link(index);
        // The unit's units: 1/256 degC, 100 uV, 0.1 uW.
        table.rows.push_back({index, link.temperature / 256.0, link.supply / 10000.0,
                              link.transmitted / 10.0, link.received / 10.0});
    }
    print(table, options.format, std::cout);
}

}  // namespace

void add_sfp(CLI::App& app, Session& session) {
    CLI::App* sfp = app.add_subcommand(
        "sfp", "Temperature, supply voltage and optical powers of the link transceivers");
    auto options = std::make_shared<SfpOptions>();
    sfp->add_option("INDEX", options->which, "Transceiver 0 to 3, or all")
        ->check(CLI::IsMember({"0", "1", "2", "3", "all"}))
        ->capture_default_str();
    add_format_flags(*sfp, options->format);
    sfp->callback([sfp, &session, options] {
        session.choose(*sfp, Level::view, [options] { show_links(*options); });
    });
}

}  // namespace vornctl
