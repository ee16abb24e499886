// trace ROOT: the mailbox exchanges recorded in a sim root, decoded.
#include <filesystem>
#include <iostream>
#include <memory>

#include "common/failure.h"
#include "vornctl/subcommands.h"
#include "vornsim/mailbox_control.h"

namespace vornctl {

// Registers 'trace', which needs no unit. At view level it checks that ROOT is a vornsim root,
// failing with a hint otherwise, then opens its mailbox record and prints the decoded exchanges
// with describe_exchanges. The root check comes first, so a wrong path is reported as such before
// the mailbox record is opened.
void add_trace(CLI::App& app, Session& session) {
    CLI::App* trace = app.add_subcommand(
        "trace",
        "Print every mailbox exchange recorded in a vornsim root, one decoded line "
        "per message: number, command, fields, stray bytes, result");
    auto root = std::make_shared<std::string>();
    trace->add_option("ROOT", *root, "Sim root, as given to vornsim --root or kept by --keep")
        ->required();
    trace->callback([trace, &session, root] {
        session.choose(*trace, Level::view, [root] {
            if (!vornsim::SimRoot::is_sim_root(*root)) {
                fail("tracing " + *root, "not a sim root",
                     "give a directory made by vornsim --root DIR or --keep");
            }
            const vornsim::MailboxControl mailbox(*root);
            std::cout << vornsim::describe_exchanges(mailbox.exchanges(),
                                                     mailbox.exchanges_dropped() + 1);
        });
    });
}

}  // namespace vornctl
