/*
 * Declares every vornsim option on a CLI11 app, each bound to a field of Options, so that values
 * land there only when the app parses. The description is the --help text; it states the record
 * slot layout, status bits and default calibration, and this code checks none of it. The unit,
 * mailbox, stream and ring groups add their own options. Only once they exist can --ring be made
 * to exclude --root. The trailing command is required, so a command line without one fails to
 * parse.
 */
#include "launcher/command_line.h"

namespace vornsim::launcher {

// Nothing is parsed here; the caller runs app.parse afterwards and then reads `options`.
void describe_command_line(CLI::App& app, Options& options) {
    app.description(
        "Runs COMMAND, and every process it starts, against a simulated unit.\n"
        "The unit's fixed paths are served from a sim root: a fresh temporary one,\n"
        "removed afterwards, unless --root names one.\n\n"
        "The unit: a beam (X, Y in device units, I0 in mA) that moves by an offset, a\n"
        "slow drift, spectral lines (2.9, 11.3, 27.4, 50, 150 Hz) and noise, measured by\n"
        "a position-processing block (window average, crossbar, orientation,\n"
        "statistics) and held by a PID controller per plane through a corrector with\n"
        "a lag and a one-record delay.  The feedback starts off, with stable gains:\n"
        "setFBenable(1) alone closes a good loop.  Records: slots 0-2 X, Y, I0; 3-4\n"
        "error; 5-6 controller output; 7-8 corrector; 9-10 beam motion; 11-12\n"
        "integrator; 13-14 setpoint; 15 status byte; 16 unit time; 17 record number;\n"
        "18 sum signal; 19 monitor; 24-27 electrodes; 28-31 received optical power.\n"
        "Status bits: 0 loop closed, 1 output saturated, 2 oscillation, 3 beam\n"
        "present, 4 integral limited, 5 rate limited, 6 parameters staged, 7 link\n"
        "fault.  The README's section on the simulated unit has every setting.\n"
        "A root the launcher makes serves the unit's records and holds a calibration\n"
        "file with Scale_X = Scale_Y = 0.001 (millimetres); an existing root keeps\n"
        "its source and its calibration file (or its lack of one).\n\n"
        "A ring (--ring DIR): units that share one beam.  Each unit keeps its own\n"
        "root, devices, lock file and processes; the ring gives every unit the orbit\n"
        "of one beam, moved by ring-wide disturbances and by every unit's corrector\n"
        "through the closed-orbit response, and makes record r of all units at once.\n"
        "Time follows the reads, and each unit's unread records wait in a bounded\n"
        "buffer.  For instance, one client process per unit of a new 16-unit ring:\n"
        "  vornsim --ring /tmp/ring --ring-units 16 -- vornctl stats\n"
        "and one more process joining unit 3 of it:\n"
        "  vornsim --ring /tmp/ring --ring-unit 3 -- vornctl read positions -n 4\n"
        "The README's section on the simulated ring has the ring file and the numbers.\n");
    app.name("vornsim");
    app.add_option("--root", options.root,
                   "Sim root to use or create; it is kept, and runs that share it share one unit");
    app.add_flag("--keep", options.keep, "Keep the fresh sim root and print its path");
    app.add_flag("--no-sample-stream", options.no_sample_stream,
        "Make the sample-stream device absent (its open fails with ENOENT)");
    app.add_flag("--no-mailbox", options.no_mailbox,
        "Make the mailbox device absent (its open fails with ENOENT)");
    // The option is kept so that --no-calibration can exclude it; CLI::ExistingFile rejects, at
    // parse time, a path that names no existing file.
    auto* calibration =
        app.add_option("--calibration", options.calibration,
                       "Install FILE as the calibration file (default: scale factors 0.001 and "
                       "plausible regions of interest)")
            ->check(CLI::ExistingFile);
    // With excludes, CLI11 refuses a command line that gives both --calibration and
    // --no-calibration.
    app.add_flag("--no-calibration", options.no_calibration,
        "Leave the root without a calibration file (scale factors are then 1.0)")
        ->excludes(calibration);
    // The range 1..65536 matches the bound SimRoot::set_log_entries states; Options::log_entries
    // stays 0 when the option is absent, a value the range cannot produce, so 0 can only mean "not
    // given".
    app.add_option("--log-entries", options.log_entries,
                   "Entries each log of the root keeps: stream reads, mailbox exchanges, "
                   "calibration-file opens (default 10000, at most 65536); older ones are "
                   "counted and let go")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{65536}));
    // Each group declares its own options and writes into its own member of Options.
    add_unit_options(app, options.unit);
    add_mailbox_options(app, options.mailbox);
    add_stream_options(app, options.stream);
    add_ring_options(app, options.ring);
    // A ring's units have roots of their own, under the ring's directory.
    app.get_option("--ring")->excludes(app.get_option("--root"));
    // Everything after -- goes into this vector; required() makes parsing fail when it is empty.
    app.add_option("command", options.command, "COMMAND [ARGS...], after --")->required();
}

}  // namespace vornsim::launcher
