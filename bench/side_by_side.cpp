/*
 * Implements the timing helpers that the benchmark programs share. compare() and spread() run the
 * operation and its floors inside one benchmark iteration and hand the operation's time alone to
 * the benchmark through SetIterationTime. timed_by_operation() is the registration that makes the
 * benchmark use that manual time. Floor times go out only as counters. start_under_stand_in()
 * replaces the process with the launcher, which runs this same binary again, and the sim root it
 * sets makes under_stand_in() true on that second run.
 */
#include "side_by_side.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace vornbench {

namespace {

// The value below which a share q of the sorted values lies (nearest rank).
double percentile(const std::vector<double>& sorted, double q) {
    // Nearest rank: with 30 sorted values, q = 0.9 gives rank 27, so sorted[26], and q = 0.5 gives
    // rank 15, so sorted[14]; the max with 1 keeps a rank of 0 from indexing before the start.
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::max<std::size_t>(rank, 1) - 1];
}

// Stops at the first failure, so the caller can end the case at once rather than time more runs.
bool run_repeatedly(const Work& work, std::size_t repeat) {
    for (std::size_t i = 0; i < repeat; ++i) {
        if (!work()) {
            return false;
        }
    }
    return true;
}

}  // namespace

double compare(benchmark::State& state, const Work& operation, const std::vector<Floor>& floors,
               std::size_t repeat) {
    using Clock = std::chrono::steady_clock;
    // Part 0 is the operation, and part k is floors[k - 1].
    const std::size_t parts = floors.size() + 1;
    std::vector<double> floor_seconds(floors.size());
    double operation_seconds = 0.0;
    std::size_t first = 0;
    for (auto _ : state) {
        double this_operation = 0.0;
        for (std::size_t k = 0; k < parts; ++k) {
            // With two floors, parts is 3, so the iterations run the orders 0,1,2 then 1,2,0 then
            // 2,0,1; each part leads equally often.
            const std::size_t part = (first + k) % parts;
            const Work& work = part == 0 ? operation : floors[part - 1].work;
            const Clock::time_point start = Clock::now();
            const bool done = run_repeatedly(work, repeat);
            // Dividing by repeat makes every time a per-run time.
            const double seconds =
                std::chrono::duration<double>(Clock::now() - start).count() / repeat;
            if (!done) {
                const std::string failed = part == 0 ? "call" : "floor " + floors[part - 1].name;
                state.SkipWithError((failed + " failed").c_str());
                // Counters are left unset after a failure, and the return value is 0.
                return 0.0;
            }
            if (part == 0) {
                this_operation = seconds;
            } else {
                // Floors are summed here and averaged by kAvgIterations when reported; the
                // operation is summed likewise, so the ratio of the sums equals the ratio of the
                // means.
                floor_seconds[part - 1] += seconds;
            }
        }
        operation_seconds += this_operation;
        state.SetIterationTime(this_operation);
        first = (first + 1) % parts;
    }
    for (std::size_t i = 0; i < floors.size(); ++i) {
        state.counters["floor_" + floors[i].name] =
            benchmark::Counter(floor_seconds[i], benchmark::Counter::kAvgIterations);
        state.counters["ratio_" + floors[i].name] = operation_seconds / floor_seconds[i];
    }
    return operation_seconds / static_cast<double>(state.iterations());
}

void spread(benchmark::State& state, const Work& operation, const Work& floor) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> operation_seconds, floor_seconds;
    bool operation_first = true;
    for (auto _ : state) {
        double this_operation = 0.0;
        // The first element alternates each iteration, so the operation and the floor each lead
        // half the time.
        for (const bool is_operation : {operation_first, !operation_first}) {
            const Clock::time_point start = Clock::now();
            const bool done = is_operation ? operation() : floor();
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (!done) {
                state.SkipWithError(is_operation ? "call failed" : "floor failed");
                return;
            }
            (is_operation ? operation_seconds : floor_seconds).push_back(seconds);
            if (is_operation) {
                this_operation = seconds;
            }
        }
        state.SetIterationTime(this_operation);
        operation_first = !operation_first;
    }
    std::sort(operation_seconds.begin(), operation_seconds.end());
    std::sort(floor_seconds.begin(), floor_seconds.end());
    const double floor_median = percentile(floor_seconds, 0.5);
    state.counters["calls"] = static_cast<double>(operation_seconds.size());
    state.counters["call_median"] = percentile(operation_seconds, 0.5);
    state.counters["call_p90"] = percentile(operation_seconds, 0.9);
    state.counters["floor_median"] = floor_median;
    state.counters["floor_p90"] = percentile(floor_seconds, 0.9);
    // Both ratios divide by the floor's median, not its 90th percentile.
    state.counters["ratio_median"] = percentile(operation_seconds, 0.5) / floor_median;
    state.counters["ratio_p90"] = percentile(operation_seconds, 0.9) / floor_median;
}

benchmark::internal::Benchmark* timed_by_operation(benchmark::internal::Benchmark* registered) {
    // Without manual time, the benchmark would measure the whole iteration, floors included.
    return registered->UseManualTime()->Unit(benchmark::kMicrosecond);
}

bool under_stand_in() {
    // Only the variable's presence is checked, so even an empty value counts as a sim root.
    return std::getenv("VORNSIM_ROOT") != nullptr;
}

void start_under_stand_in(const std::vector<std::string>& launcher_options, int argc,
                          char** argv) {
    // The running binary's own path is used, so the exec does not depend on argv[0] or the working
    // directory.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<const char*> command{VORNSIM_LAUNCHER};
    for (const std::string& option : launcher_options) {
        command.push_back(option.c_str());
    }
    command.push_back("--");
    command.push_back(self.c_str());
    for (int i = 1; i < argc; ++i) {
        command.push_back(argv[i]);
    }
    command.push_back(nullptr);
    // The c_str pointers stay valid here because launcher_options and self outlive the call; execv
    // returns only when it fails.
    execv(VORNSIM_LAUNCHER, const_cast<char* const*>(command.data()));
    std::fprintf(stderr, "%s: cannot start %s: %s\n",
                 std::filesystem::path(self).filename().c_str(), VORNSIM_LAUNCHER,
                 std::strerror(errno));
    std::exit(127);
}

}  // namespace vornbench
