/*
 * Registers the ring options on the command line. Every option but --ring declares needs(ring), so
 * none can be given alone, and CLI11 rejects an out-of-range unit count or buffer size while
 * parsing, before the launcher makes or joins any ring.
 */
#include "launcher/ring_options.h"

namespace vornsim::launcher {

void add_ring_options(CLI::App& app, RingOptions& options) {
    // The option is kept so that each later ring option can name it in needs().
    auto* ring = app.add_option(
        "--ring", options.dir,
        "Ring directory: units that share one beam, each behind a sim root of its own "
        "(DIR/unit-NNN).  Made with --ring-file, --ring-units, --seed and --ring-buffer "
        "when DIR holds no ring yet, else joined.  COMMAND runs once for every unit, side "
        "by side, with VORNSIM_RING_UNIT set to the unit's index, unless --ring-unit "
        "names one; vornsim waits for all and exits with the first failure's status");
    app.add_option("--ring-file", options.ring_file,
                   "Ring file (INI) over the ring's defaults, when the ring is made: [ring] "
                   "units, rate, corrector (bump or kick), bump_error; [x] and [y] tune, beta, "
                   "kick, static, lines (Hz:amplitude, ...), noise; [x.K] and [y.K] beta, phase, "
                   "kick of unit K; [intensity] current, lifetime, refill_period")
        ->check(CLI::ExistingFile)
        ->needs(ring);
    // The upper bound of 128 matches kMostCommands in the launcher, whose table of running
    // commands holds one command per unit.
    app.add_option("--ring-units", options.units, "Units of a ring made now (default 16, at most 128)")
        ->check(CLI::Range(1u, 128u))
        ->needs(ring);
    app.add_option("--ring-unit", options.unit_index, "Run COMMAND once, against unit INDEX (from 0)")
        ->needs(ring);
    app.add_option("--ring-buffer", options.buffer_records,
                   "Records each unit of a ring made now keeps for its readers (default 8192); "
                   "older unread ones are dropped and counted, and a read takes at most this many")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 24))
        ->needs(ring);
}

}  // namespace vornsim::launcher
