// A case that times an operation beside its floors: the work it cannot beat,
// run in the same process and the same iterations, so that all of them see
// the same load of the machine.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vornbench {

// A piece of timed work; false when it failed, which ends the case.
using Work = std::function<bool()>;

struct Floor {
    std::string name;
    Work work;
};

// Every iteration runs the operation and each floor `repeat` times, in an
// order that rotates from one iteration to the next.  An operation much
// shorter than a read of the clock is repeated so that the clock does not
// weigh on it.  The case's time is the operation's; each floor's time
// (floor_NAME) and the operation's ratio to it (ratio_NAME) are counters, all
// per single run.  Returns the operation's mean time in seconds.
double compare(benchmark::State& state, const Work& operation, const std::vector<Floor>& floors,
               std::size_t repeat = 1);

// One call at a time, for an operation whose single runs spread widely: each
// iteration runs the operation and the floor once, in alternating order, and
// keeps both times.  Counters: the operation's median (call_median) and 90th
// percentile (call_p90), the floor's (floor_median, floor_p90), and the
// ratios of the operation's to the floor's median (ratio_median, ratio_p90),
// the times in seconds per run; calls is the
// number of runs of each.  The case's time is the operation's mean.
void spread(benchmark::State& state, const Work& operation, const Work& floor);

// Registers the case so that its time is the operation's alone, as compare()
// hands it over.
benchmark::internal::Benchmark* timed_by_operation(benchmark::internal::Benchmark* registered);

// Runs this program again under the stand-in's launcher, with the launcher's
// options before the program's own arguments.  Programs call it when no sim
// root is set, so that they never reach the unit's real paths.
[[noreturn]] void start_under_stand_in(const std::vector<std::string>& launcher_options, int argc,
                                       char** argv);

bool under_stand_in();

}  // namespace vornbench
