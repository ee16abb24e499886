/*
 * Builds vornctl's CLI11 parser and turns each parse into either a chosen command or an exit
 * status. describe_command_line declares the global options, which write into a CommandLine, and
 * then lets each entry of kSubcommands add its command. When CLI11 runs a command's callback
 * during the parse, that callback records itself in the Session through Session::choose, together
 * with the login level it needs and the work to run afterwards. parse_command_line turns help,
 * version and --help-all into exits. It rewrites parse errors into one-line messages that name the
 * deepest command reached and point at its --help.
 */
#include "vornctl/command_line.h"

#include <array>
#include <iostream>

#include "common/arguments.h"
#include "common/failure.h"
#include "common/library_lines.h"

namespace vornctl {
namespace {

constexpr std::array<AddSubcommand, 17> kSubcommands{
    add_info,   add_read,     add_spectrum, add_stats,    add_sfp,      add_status,
    add_pid,    add_roc,      add_offset,   add_setpoint, add_feedback, add_reset,
    add_window, add_crossbar, add_orient,   add_watch,    add_trace};

// The first word that the parser left over and that names no command.
std::string unknown_command(const CLI::App& app) {
    // remaining() holds the arguments the parser did not consume. Words starting with - are
    // skipped, and get_subcommand throws OptionNotFound for an unknown name, so the first word
    // that is neither an option nor a command is returned. An empty string means there is no such
    // word.
    for (const std::string& argument : app.remaining()) {
        if (!argument.starts_with("-")) {
            try {
                app.get_subcommand(argument);
            } catch (const CLI::OptionNotFound&) {
                return argument;
            }
        }
    }
    return {};
}

// The help of `app` and of each of its commands, depth first.
void print_every_help(const CLI::App& app, const std::string& path = "vornctl") {
    // The root's help is printed bare; each command's help follows a blank line and its full path.
    if (app.get_parent() != nullptr) {
        std::cout << "\n" << path << ": ";
    }
    // The prefix passed is the parent's path, so "vornctl pid set" passes "vornctl pid".
    std::cout << app.help(app.get_parent() == nullptr ? "" : path.substr(0, path.rfind(' ')));
    // An empty filter returns every declared command, whether or not it was parsed.
    for (const CLI::App* command : app.get_subcommands({})) {
        print_every_help(*command, path + " " + command->get_name());
    }
}

// The deepest command that the parser got to: `app` itself, or "pid set".
const CLI::App& chosen_command(const CLI::App& app) {
    const CLI::App* chosen = &app;
    // Without a filter, get_subcommands returns only the commands that were parsed, so the loop
    // follows the chain the user typed. It takes the first at each level, and
    // require_subcommand(1) allows only one anyway.
    while (!chosen->get_subcommands().empty()) {
        chosen = chosen->get_subcommands().front();
    }
    return *chosen;
}

// "vornctl pid set"
std::string command_path(const CLI::App& command) {
    // Recurses up to the root, whose name is "vornctl" once app.name has run.
    return command.get_parent() == nullptr
               ? command.get_name()
               : command_path(*command.get_parent()) + " " + command.get_name();
}

}  // namespace

// The path leaves out the root because the walk stops at the command without a parent, so "vornctl
// pid set" gives "pid set". A later call replaces the earlier command, level and work.
void Session::choose(const CLI::App& subcommand, Level level, std::function<void()> work) {
    command.clear();
    for (const CLI::App* app = &subcommand; app->get_parent() != nullptr; app = app->get_parent()) {
        command = app->get_name() + (command.empty() ? "" : " ") + command;
    }
    needs = level;
    run = std::move(work);
}

void describe_command_line(CLI::App& app, CommandLine& line) {
    app.description(
        "Command-line client of the beam-position feedback unit: reads positions, "
        "spectra, statistics and status, and sends the settings of the position "
        "processing and the feedback controllers.\n\n"
        "Setting commands log in first, by default with the account their level "
        "needs (crew for operator settings, chief for expert ones). The password comes "
        "from --password-file, else from the environment variable VORN_PASSWORD, else "
        "from a prompt on the terminal; never from the command line.");
    app.name("vornctl");
    app.set_version_flag("--version", "vornctl " VORNCTL_VERSION);
    // Prints every help and then throws CLI::Success, which parse_command_line turns into an exit
    // just as it does for --help.
    app.add_flag_callback(
        "--help-all",
        [&app] {
            print_every_help(app);
            throw CLI::Success();
        },
        "Print the help of vornctl and of every command, and exit");
    // Exactly one command is required. fallthrough lets global options such as --quiet appear
    // after a command's name, because options the command does not know are handed to its parent.
    app.require_subcommand(1);
    app.fallthrough();

    Session& session = line.session;
    app.add_option("--account", session.login.account,
                   "Log in with this account: patrol (view), crew (operator) or chief (expert)");
    app.add_option("--password-file", session.login.password_file,
                   "Read the password from the first line of FILE")
        ->check(CLI::ExistingFile);
    // The seconds are stored as a duration<double> in the login settings.
    app.add_option_function<double>(
           "--takeover-timeout",
           [&session](double seconds) {
               session.login.takeover_timeout = std::chrono::duration<double>(seconds);
           },
           "Give up a login when the process in control has not let go after SECONDS (default 5)")
        ->check(positive_number(kLongestWait));
    app.add_flag("--quiet", line.quiet,
                 "Setting commands print nothing (they otherwise say in one line what they set "
                 "and what the unit reads back)");
    app.add_flag("--library-lines", line.show_library_lines,
                 "Show the library's own lines (load, lock, signal) on standard error");
    // This option is hidden from the help (empty group). If it is given, its callback throws a
    // usage Failure, so the password is refused rather than ignored.
    app.add_option_function<std::string>(
           "--password",
           [](const std::string&) {
               throw Failure("--password",
                             "a password on the command line is visible to every "
                             "account in the process list",
                             "use --password-file FILE, VORN_PASSWORD or the prompt", kExitUsage);
           })
        ->group("");

    // Each entry adds one command, with its options and callback, to app.
    for (const AddSubcommand add : kSubcommands) {
        add(app, session);
    }
}

std::optional<int> parse_command_line(CLI::App& app, int argc, const char* const* argv) {
    try {
        // Commands' callbacks run inside parse, so by the time it returns without throwing,
        // Session::choose has already run.
        app.parse(argc, argv);
    } catch (const CLI::Success& help_or_version) {
        // app.exit prints the help or version and returns the status. A failed write of that text
        // still turns into kExitFailure.
        const int status = app.exit(help_or_version);
        if (!finish_output()) {
            report_on_stderr("writing the help: the output could not be written: check where "
                             "standard output goes");
            return kExitFailure;
        }
        return status;
    } catch (const CLI::ParseError& error) {
        // The messages name the deepest command the parser reached before the error.
        const CLI::App& chosen = chosen_command(app);
        const std::string path = command_path(chosen);
        const std::string unknown = unknown_command(chosen);
        if (!unknown.empty()) {
            report_on_stderr("unknown command '" + unknown + "': '" + path +
                             " --help' lists the commands");
        } else if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr &&
                   !chosen.get_subcommands({}).empty()) {
            report_on_stderr("'" + path + "' needs a command: '" + path + " --help' lists them");
        } else {
            report_on_stderr(error.what() + std::string(": '") + path + " --help' shows the usage");
        }
        return kExitUsage;
    }
    // No status means a command was chosen and its work is stored in the session.
    return std::nullopt;
}

}  // namespace vornctl
