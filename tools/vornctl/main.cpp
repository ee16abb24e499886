// vornctl: a command-line client of the beam-position feedback unit.
#include <optional>

#include "common/failure.h"
#include "common/library_lines.h"
#include "common/unit_library.h"
#include "vornctl/command_line.h"
#include "vornctl/unit_calls.h"

namespace vornctl {
namespace {

int run(int argc, char** argv) {
    route_output();
    CLI::App app;
    CommandLine line;
    describe_command_line(app, line);
    if (const std::optional<int> status = parse_command_line(app, argc, argv)) {
        return *status;
    }

    place_library_lines(line.show_library_lines);
    load_unit_library();
    keep_settings_quiet(line.quiet);
    // Any command logs in when an account is named: 'watch' then holds control
    // until a newer login takes it.
    const Session& session = line.session;
    if (session.needs > Level::view || !session.login.account.empty()) {
        log_in(session.login, session.needs, session.command);
    }
    session.run();
    if (!finish_output()) {
        fail("writing the output", "the output could not be written", "check where it goes");
    }
    return 0;
}

}  // namespace

}  // namespace vornctl

int main(int argc, char** argv) {
    try {
        return vornctl::run(argc, argv);
    } catch (const vornctl::Failure& failure) {
        vornctl::finish_output();
        vornctl::report_on_stderr(failure.what());
        return failure.exit_status();
    }
}
