// vornsim's command line: every option, parsed into Options without touching
// a sim root, so that the launcher and the fuzz harness parse alike.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "launcher/mailbox_options.h"
#include "launcher/ring_options.h"
#include "launcher/stream_options.h"
#include "launcher/unit_options.h"

namespace vornsim::launcher {

struct Options {
    std::string root;
    bool keep = false;
    bool no_sample_stream = false;
    bool no_mailbox = false;
    std::string calibration;
    bool no_calibration = false;
    std::uint64_t log_entries = 0;
    MailboxOptions mailbox;
    StreamOptions stream;
    UnitOptions unit;
    RingOptions ring;
    std::vector<std::string> command;
};

// Declares vornsim's options on `app`, writing into `options`.
void describe_command_line(CLI::App& app, Options& options);

}  // namespace vornsim::launcher
