// watch: a live view of positions, statistics and controller status, redrawn
// in place, that shows who is in control and when another process took it.
#include <chrono>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>
#include <thread>

#include "common/arguments.h"
#include "common/library_lines.h"
#include "common/output.h"
#include "vorn_if.h"
#include "vornctl/subcommands.h"
#include "vornctl/unit_calls.h"
#include "vornctl/unit_names.h"

namespace vornctl {
namespace {

// Options filled by the parser and read by the callback: interval is in seconds, frames 0 means
// run until the process is stopped, and samples is how many positions each frame reads.
struct WatchOptions {
    double interval = 0.5;
    unsigned frames = 0;
    std::uint32_t samples = 100;
};

// Local wall-clock time as HH:MM:SS; localtime_r fills the caller's own tm rather than a shared
// one.
std::string clock_time() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::ostringstream text;
    text << std::put_time(&local, "%H:%M:%S");
    return text.str();
}

// Mean and population deviation (the sum of squares is divided by n, not n-1); for {1, 3} the mean
// is 2, squares is 2 and the deviation is sqrt(2 / 2) = 1. An empty series gives NaN for both,
// from 0 / 0.
Statistic statistic_of(const std::vector<double>& series) {
    const double mean =
        std::accumulate(series.begin(), series.end(), 0.0) / static_cast<double>(series.size());
    double squares = 0;
    for (const double value : series) {
        squares += (value - mean) * (value - mean);
    }
    return {mean, std::sqrt(squares / static_cast<double>(series.size()))};
}

// Six digits: enough to see the motion, few enough to read at a glance.
std::string compact(double value) {
    // Six significant digits in the default notation, so 0.123456789 prints as 0.123457 and
    // 1234567 as 1.23457e+06.
    std::ostringstream text;
    text << std::setprecision(6) << value;
    return text.str();
}

// With mean 2 and deviation 1 this gives "2 +- 1".
std::string pair_text(const Statistic& statistic) {
    return compact(statistic.mean) + " +- " + compact(statistic.deviation);
}

// The hex byte followed by the name of each set bit that has a name; with kStatusBits, 0x05 gives
// "0x05 loop_closed beam_present", and with kConfigurationBits, 0x30 gives just "0x30", since bits
// 4 and up show only in the hex.
std::string set_bits(const auto& names, unsigned byte) {
    std::string text = hex_byte(byte);
    for (std::size_t bit = 0; bit < names.size(); ++bit) {
        if (((byte >> bit) & 1U) != 0) {
            text += std::string(" ") + names[bit];
        }
    }
    return text;
}

// What the view says about control, and when it was lost.
class ControlTracker {
public:
    // A level above LEVEL_VIEW means this process holds control. Once it has, the first frame
    // without control fixes the message with the holder and the time. Because lost_ is set only
    // once, later frames keep naming that first loss, even after control is regained and lost
    // again.
    std::string describe() {
        const int level = getLockStatus();
        if (level > LEVEL_VIEW) {
            was_in_control_ = true;
            return std::string("this process, ") + level_name(level) + " level";
        }
        const std::optional<LockHolder> holder = lock_holder();
        if (was_in_control_ && !lost_) {
            lost_ =
                "view-only: control taken by " + describe_holder(holder) + " at " + clock_time();
        }
        if (lost_) {
            return *lost_;
        }
        return holder ? "view-only; " + describe_holder(holder) + " is in control"
                      : "view-only; no process is in control";
    }

private:
    // Set on the first frame this process is seen above view level; nothing clears it.
    bool was_in_control_ = false;
    // The fixed loss message; empty until control is first lost.
    std::optional<std::string> lost_;
};

// Each frame reads the unit afresh, builds one Record and prints it as a table. A Failure thrown
// by any read ends the loop and leaves watch.
void watch(const WatchOptions& options) {
    const bool terminal = output_is_terminal();
    ControlTracker control;
    const auto interval = std::chrono::duration<double>(options.interval);
    // With frames 0 the loop never ends by itself; frames 3 runs frames 1, 2 and 3.
    for (unsigned frame = 1; options.frames == 0 || frame <= options.frames; ++frame) {
        const Positions positions = read_positions(options.samples);
        const PositionStatistics unit = read_position_statistics();
        // Only the low byte is kept, matching the eight names in kStatusBits.
        const unsigned status = static_cast<unsigned>(read_status()) & 0xFFU;
        Record view;
        view["time"] = clock_time();
        view["control"] = control.describe();
        view["x"] = pair_text(statistic_of(positions.x));
        view["y"] = pair_text(statistic_of(positions.y));
        view["i0"] = pair_text(statistic_of(positions.i0));
        view["unit_x"] = pair_text(unit.x);
        view["unit_y"] = pair_text(unit.y);
        view["unit_i0"] = pair_text(unit.i0);
        view["setpoints"] = compact(read_setpoint(0)) + ", " + compact(read_setpoint(1));
        view["configuration"] = set_bits(kConfigurationBits, read_configuration());
        view["status"] = set_bits(kStatusBits, status);
        if (terminal) {
            // Moves the cursor home and clears the screen, so each frame redraws in place; piped
            // output instead gets a blank line between frames.
            std::cout << "\033[H\033[2J";
        } else if (frame > 1) {
            std::cout << '\n';
        }
        std::cout << "vornctl watch: mean +- deviation of the last " << options.samples
                  << " samples (x, y, i0) and of the unit's last 1024 records (unit_)\n";
        print(view, Format::table, std::cout);
        std::cout.flush();
        // No sleep after the last frame, so --frames N returns as soon as it has printed.
        if (options.frames == 0 || frame < options.frames) {
            std::this_thread::sleep_for(interval);
        }
    }
}

}  // namespace

// The options live in a shared_ptr because the callback runs after parsing, once this function has
// returned.
void add_watch(CLI::App& app, Session& session) {
    CLI::App* watch_command = app.add_subcommand(
        "watch",
        "A live view of positions, statistics, setpoints and controller status, "
        "redrawn in place, with who is in control; with --account it logs in first and "
        "shows when another process takes control");
    auto options = std::make_shared<WatchOptions>();
    watch_command->add_option("--interval", options->interval, "Seconds between frames")
        ->check(positive_number(kLongestWait))
        ->capture_default_str();
    watch_command->add_option("--frames", options->frames, "Stop after N frames (0: never)")
        ->check(whole_number(0, 1000000000))
        ->capture_default_str();
    // Held to 1 to 100000 samples per frame.
    watch_command->add_option("-n,--samples", options->samples, "Samples read per frame")
        ->check(whole_number(1, 100000))
        ->capture_default_str();
    watch_command->callback([watch_command, &session, options] {
        session.choose(*watch_command, Level::view, [options] { watch(*options); });
    });
}

}  // namespace vornctl
