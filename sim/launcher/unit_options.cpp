/*
 * Registers the simulated unit's options, then applies them to a root through UnitControl. The
 * model is restarted only when a rate, a unit file or a seed is given, so an existing root
 * otherwise keeps its running unit. Links are taken down after any restart, and following the wall
 * clock is set last.
 */
#include "launcher/unit_options.h"

#include <fstream>
#include <sstream>

#include "common/arguments.h"
#include "unit/unit.h"
#include "vornsim/unit_control.h"

namespace vornsim::launcher {

namespace {

// Reads the whole unit file as bytes. A failure throws invalid_argument, the exception
// apply_unit_options is declared to throw.
std::string text_of(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::invalid_argument("--unit: cannot read " + path);
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

void add_unit_options(CLI::App& app, UnitOptions& options) {
    app.add_option("--rate", options.rate_hz,
                   "Records per second of unit time (default 1000)")
        ->check(vornctl::number_in(unit::kRateRange.low, unit::kRateRange.high));
    app.add_option("--unit", options.unit_file,
                   "Unit file (INI) over the defaults: sections [x] and [y] with offset, "
                   "drift_amplitude, drift_period (s), lines (Hz:amplitude, ...), noise (RMS); "
                   "[intensity] with current (mA), lifetime (s), refill_period (s)")
        ->check(CLI::ExistingFile);
    app.add_option("--seed", options.seed,
                   "Seed of the unit's noise: the same seed and the same calls give the same "
                   "records (default 0)");
    // The flag is kept so that --buffer can require it.
    auto* realtime = app.add_flag(
        "--realtime", options.realtime,
        "Unit time follows the wall clock: a read waits until its records exist (a signal "
        "ends the wait with EINTR), and records nobody reads within the buffer are dropped "
        "and counted");
    app.add_option("--buffer", options.buffer_records,
                   "Records the unit keeps for readers with --realtime (default 65536)")
        ->check(CLI::PositiveNumber)
        ->needs(realtime);
    // allow_extra_args(false) makes each --sfp-down take a single index, so several links need the
    // option repeated, e.g. --sfp-down 0 --sfp-down 2.
    app.add_option("--sfp-down", options.links_down,
                   "Take transceiver INDEX (0-3) down: its optical powers read 0, status bit 7 "
                   "rises and the loop opens (repeatable)")
        ->check(CLI::Range(0u, 3u))
        ->allow_extra_args(false);
}

void apply_unit_options(const SimRoot& root, const UnitOptions& options) {
    const UnitControl unit(root);
    // The seed is optional rather than defaulting to 0, so an explicit --seed 0 still triggers a
    // restart.
    if (options.rate_hz || !options.unit_file.empty() || options.seed) {
        // The unit file's text is passed, not its path. The rate is passed still optional; only
        // the seed falls back to 0.
        unit.restart({options.unit_file.empty() ? "" : text_of(options.unit_file),
                      options.rate_hz, options.seed.value_or(0)});
    }
    // Links go down after any restart, in the order the options were given.
    for (const unsigned index : options.links_down) {
        unit.set_link_down(index);
    }
    if (options.realtime) {
        // buffer_records is 65536 unless --buffer set it, and --buffer without --realtime is
        // refused at parse time.
        unit.follow_wall_clock(options.buffer_records);
    }
}

}  // namespace vornsim::launcher
