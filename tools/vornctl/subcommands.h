// The subcommands of vornctl, one file each: every add_ function declares its
// subcommand on the application and, when it is chosen, hands the session
// what to run and the login level it needs.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

#include "common/login.h"

namespace vornctl {

struct Session {
    LoginOptions login;
    std::string command;        // the chosen subcommand, as typed: "pid set"
    Level needs = Level::view;  // the level at which the library lets it through
    std::function<void()> run;

    void choose(const CLI::App& subcommand, Level level, std::function<void()> work);
};

using AddSubcommand = void (*)(CLI::App& app, Session& session);

void add_info(CLI::App& app, Session& session);
void add_read(CLI::App& app, Session& session);
void add_spectrum(CLI::App& app, Session& session);
void add_stats(CLI::App& app, Session& session);
void add_sfp(CLI::App& app, Session& session);
void add_status(CLI::App& app, Session& session);
void add_pid(CLI::App& app, Session& session);
void add_roc(CLI::App& app, Session& session);
void add_offset(CLI::App& app, Session& session);
void add_setpoint(CLI::App& app, Session& session);
void add_feedback(CLI::App& app, Session& session);
void add_reset(CLI::App& app, Session& session);
void add_window(CLI::App& app, Session& session);
void add_crossbar(CLI::App& app, Session& session);
void add_orient(CLI::App& app, Session& session);
void add_watch(CLI::App& app, Session& session);
void add_trace(CLI::App& app, Session& session);

}  // namespace vornctl
