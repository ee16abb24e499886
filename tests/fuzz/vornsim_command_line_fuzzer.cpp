// vornsim's command line, parsed as the launcher parses it from words the
// fuzzer gives (separated by NUL bytes); the command never runs.  Options it
// takes hold values the sim root can take; the mailbox script they say holds
// the numbers as given, and given to a sim root in a temporary directory, it
// keeps every scripted reply within the 32-byte message that the device
// writes it into.
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "launcher/command_line.h"
#include "state/shared_state.h"
#include "vorn_protocol/mailbox.h"
#include "vornsim/sim_root.h"

namespace {

using vornsim::launcher::MailboxScript;
using vornsim::launcher::Options;

void check_options(const Options& options) {
    VORNFUZZ_REQUIRE(!options.command.empty());
    VORNFUZZ_REQUIRE(options.log_entries <= 65536);
    if (options.unit.rate_hz) {
        VORNFUZZ_REQUIRE(std::isfinite(*options.unit.rate_hz) && *options.unit.rate_hz > 0);
    }
    VORNFUZZ_REQUIRE(options.unit.buffer_records > 0);
    for (const unsigned index : options.unit.links_down) {
        VORNFUZZ_REQUIRE(index < 4);
    }
    VORNFUZZ_REQUIRE(std::isfinite(options.stream.amplitude));
    VORNFUZZ_REQUIRE(!options.stream.slot || *options.stream.slot < 32);
    // A ring: the sizes it can make, and never a root of its own beside it.
    VORNFUZZ_REQUIRE(!options.ring.units || (*options.ring.units >= 1 && *options.ring.units <= 128));
    VORNFUZZ_REQUIRE(options.ring.buffer_records >= 1 && options.ring.buffer_records <= (1u << 24));
    VORNFUZZ_REQUIRE(options.ring.dir.empty() || options.root.empty());
}

// The number that the text after the entry's first '=' says, as a whole.
unsigned long long value_after_equals(const std::string& entry) {
    return std::stoull(entry.substr(entry.find('=') + 1), nullptr, 0);
}

void check_script(const Options& options, const MailboxScript& script) {
    const auto& results = options.mailbox.results;
    VORNFUZZ_REQUIRE(script.outcomes.size() == results.size() + options.mailbox.failures.size() +
                                                   options.mailbox.failures_with_reply.size());
    for (std::size_t i = 0; i < script.outcomes.size(); ++i) {
        const MailboxScript::Outcome& outcome = script.outcomes[i];
        if (i < results.size()) {
            VORNFUZZ_REQUIRE(outcome.result >= 0 && outcome.error == 0);
            VORNFUZZ_REQUIRE(value_after_equals(results[i]) == static_cast<unsigned long long>(outcome.result));
        } else {
            VORNFUZZ_REQUIRE(outcome.result == -1 && outcome.error > 0);
        }
    }
}

// A root of the fuzzer's own, in the temporary directory, removed at exit.
const vornsim::SimRoot& scratch_root() {
    static const vornsim::SimRoot root = vornsim::SimRoot::make_fresh();
    return root;
}

// What the mailbox device relies on when it applies the scripted replies.
void check_root_takes(const MailboxScript& script) {
    const vornsim::SimRoot& root = scratch_root();
    {
        const vornsim::state::LockedState shared = root.state()->lock();
        shared->mailbox.result_count = 0;
        shared->mailbox.reply_count = 0;
    }
    try {
        vornsim::launcher::configure_mailbox(root, script);
    } catch (const std::invalid_argument&) {
    } catch (const std::length_error&) {
    }
    const vornsim::state::LockedState shared = root.state()->lock();
    for (std::uint64_t i = 0; i < shared->mailbox.reply_count; ++i) {
        const vornsim::state::ScriptedReply& reply = shared->mailbox.replies[i];
        VORNFUZZ_REQUIRE(reply.offset >= vorn::kMailboxPayloadOffset &&
                         reply.offset + reply.length <= vorn::kMailboxMessageSize);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> words = vornfuzz::command_line_words("vornsim", data, size);
    std::vector<const char*> argv;
    for (const std::string& word : words) {
        argv.push_back(word.c_str());
    }
    Options options;
    CLI::App app;
    vornsim::launcher::describe_command_line(app, options);
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError&) {
        return 0;
    }
    check_options(options);
    MailboxScript script;
    try {
        script = vornsim::launcher::parse_mailbox_script(options.mailbox);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    check_script(options, script);
    check_root_takes(script);
    return 0;
}
