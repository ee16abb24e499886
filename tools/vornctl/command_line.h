// vornctl's command line: every option and command, and the parse, which
// stops before any call into the library.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>

#include "vornctl/subcommands.h"

namespace vornctl {

struct CommandLine {
    Session session;
    bool show_library_lines = false;
    bool quiet = false;
};

// Declares vornctl's options and commands on `app`, writing into `line`.
void describe_command_line(CLI::App& app, CommandLine& line);

// Parses the arguments into the `line` that `app` was described with.
// Returns nothing when a command was chosen; else the exit status, after the
// help or version was printed or the usage error reported.
std::optional<int> parse_command_line(CLI::App& app, int argc, const char* const* argv);

}  // namespace vornctl
