// vornctl's command line, parsed as vornctl parses it from words the fuzzer
// gives (separated by NUL bytes), stopping before any call into the library.
// A parse that chooses a command leaves one to run with a login level, and a
// takeover timeout that the wait for control can count.  Then the checks of
// number arguments on any text and range: a value they let through reads back,
// through the option's own conversion, as the number that was checked.
//
// Runs under the driver stand-in: vornctl's commands are linked with the
// library, which opens the unit's fixed paths at load.
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "common/arguments.h"
#include "common/failure.h"
#include "fuzz_input.h"
#include "vornctl/command_line.h"

namespace {

using vornfuzz::FuzzInput;

void check_command_line(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> words = vornfuzz::command_line_words("vornctl", data, size);
    std::vector<const char*> argv;
    for (const std::string& word : words) {
        argv.push_back(word.c_str());
    }
    CLI::App app;
    vornctl::CommandLine line;
    vornctl::describe_command_line(app, line);
    try {
        if (vornctl::parse_command_line(app, static_cast<int>(argv.size()), argv.data())) {
            return;
        }
    } catch (const vornctl::Failure&) {
        return;  // --password, refused as it is parsed
    }
    const vornctl::Session& session = line.session;
    VORNFUZZ_REQUIRE(session.run && !session.command.empty());
    VORNFUZZ_REQUIRE(session.needs >= vornctl::Level::view && session.needs <= vornctl::Level::expert);
    const double timeout = session.login.takeover_timeout.count();
    VORNFUZZ_REQUIRE(std::isfinite(timeout) && timeout > 0 && timeout < 1e9);
}

// Whether the validator takes `text`; it may rewrite it.
bool takes(const CLI::Validator& check, std::string& text) {
    return check(text).empty();
}

void check_number_checks(FuzzInput& input) {
    const auto which = input.take<std::uint8_t>();
    const auto low = input.take<std::int32_t>();
    const auto span = input.take<std::uint32_t>();
    const std::string original(reinterpret_cast<const char*>(input.rest()), input.rest_size());
    std::string text = original;
    switch (which % 3) {
        case 0: {
            const long long high = static_cast<long long>(low) + span;
            if (!takes(vornctl::whole_number(low, high, (which & 0x80) != 0), text)) {
                return;
            }
            long long value = 0;
            VORNFUZZ_REQUIRE(CLI::detail::lexical_cast(text, value));
            VORNFUZZ_REQUIRE(value >= low && value <= high);
            break;
        }
        case 1: {
            if (!takes(vornctl::finite_number(), text)) {
                return;
            }
            double value = 0;
            VORNFUZZ_REQUIRE(CLI::detail::lexical_cast(text, value) && std::isfinite(value));
            double checked = 0;
            VORNFUZZ_REQUIRE(CLI::detail::lexical_cast(original, checked) && checked == value);
            break;
        }
        case 2: {
            const double high = 1.0 + span;
            if (!takes(vornctl::positive_number(high), text)) {
                return;
            }
            double value = 0;
            VORNFUZZ_REQUIRE(CLI::detail::lexical_cast(text, value));
            VORNFUZZ_REQUIRE(value > 0 && value <= high);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // vornctl reports each usage error on std::cerr, which would fill the
    // fuzzer's log; the harness's own failures use stderr directly.
    std::cerr.rdbuf(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte chooses: the whole command line, or one number check.
    if (size == 0) {
        return 0;
    }
    if (data[0] != '#') {
        check_command_line(data, size);
        return 0;
    }
    FuzzInput input(data + 1, size - 1);
    check_number_checks(input);
    return 0;
}
