// The launcher's options for the emulated mailbox: scripted results and
// replies before the command runs, the decoded record after it.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vornsim/mailbox_control.h"
#include "vornsim/sim_root.h"

namespace vornsim::launcher {

struct MailboxOptions {
    std::vector<std::string> results;
    std::vector<std::string> failures;
    std::vector<std::string> failures_with_reply;
    std::vector<std::string> replies;
    bool show_log = false;
};

// The script that the options say, in the order it is given to the root.
struct MailboxScript {
    struct Outcome {
        std::uint64_t exchange_number;
        int result;  // >= 0, or -1 for a failure with `error`
        int error;
        FailedReply reply;
    };
    struct Reply {
        std::uint32_t command;
        std::optional<std::uint8_t> selector;
        std::size_t offset;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Outcome> outcomes;
    std::vector<Reply> replies;
};

void add_mailbox_options(CLI::App& app, MailboxOptions& options);

// An errno given as a number or a name such as EIO; throws
// std::invalid_argument naming `option` when it is neither.
int error_number(const std::string& text, const std::string& option);
// Throws std::invalid_argument for a malformed option value.
MailboxScript parse_mailbox_script(const MailboxOptions& options);
void configure_mailbox(const SimRoot& root, const MailboxScript& script);
void report_mailbox(const SimRoot& root, const MailboxOptions& options);

}  // namespace vornsim::launcher
