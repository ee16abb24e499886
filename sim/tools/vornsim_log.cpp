// vornsim-log: prints the mailbox exchanges recorded in a sim root, one
// readable line per message.
#include <CLI/CLI.hpp>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "vornsim/mailbox_control.h"

int main(int argc, char** argv) {
    std::string root;
    CLI::App app{"Prints the mailbox exchanges recorded in the sim ROOT, in order:\n"
                 "number, command, request fields, stray bytes and result.",
                 "vornsim-log"};
    app.add_option("root", root, "Sim root, as given to or kept by vornsim")->required();
    CLI11_PARSE(app, argc, argv);

    // A path that is not a sim root is turned away before a MailboxControl is built on it.
    if (!vornsim::SimRoot::is_sim_root(root)) {
        std::cerr << "vornsim-log: " << root << " is not a sim root\n";
        return 1;
    }
    try {
        const vornsim::MailboxControl mailbox(root);
        const std::uint64_t dropped = mailbox.exchanges_dropped();
        // The log keeps only its latest entries. When three were dropped, the first exchange
        // printed is numbered 4, matching the root's numbering from 1.
        if (dropped > 0) {
            std::cout << "(" << dropped << " earlier exchanges not kept)\n";
        }
        std::cout << vornsim::describe_exchanges(mailbox.exchanges(), dropped + 1);
    } catch (const std::exception& error) {
        std::cerr << "vornsim-log: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
