// Takeover storm: eight processes under one root log in, send settings, log
// out as "patrol" or by releasing the lock, and now and then unload and load
// the library again, at random, for a bounded time.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "process_figures.h"
#include "runs.h"

namespace vornreliability {
namespace {
using Clock = std::chrono::steady_clock;
using vorntest::Report;
using vorntest::VornLib;

// Number of client processes forked, each with one slot on the board.
constexpr int kProcesses = 8;
// The library stops waiting for a holder after 10 s; a login that takes
// longer has hung.
constexpr auto kLoginBound = std::chrono::seconds(11);
// Signals of a finished login have arrived once this much time has passed.
constexpr auto kSettleTime = std::chrono::milliseconds(20);

// The steady clock counts from one host-wide start, so times written by the children can be
// compared with the runner's own reading.
long long nanoseconds_since_epoch() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// What each process shows the runner while the storm goes on; it lives in
// memory shared across the fork.
struct ProcessState {
    // The library level after the process's last action.
    std::atomic<int> level{0};
    std::atomic<bool> released_by_itself{false};  // level kept without the lock
    std::atomic<bool> logging_in{false};
    std::atomic<long long> last_login_end_ns{0};
    // Incremented after the other fields are stored, so a changed count means the published state
    // belongs to a finished action.
    std::atomic<long long> actions{0};  // published after each action
};

// Built by placement new in an anonymous shared mapping before the clients fork, so the runner and
// every child see one copy.
struct Board {
    ProcessState processes[kProcesses];
    // While set, nobody starts a login, so that the runner sees quiet moments.
    std::atomic<bool> hush{false};
};

// Whether another process held the control lock at this moment.
bool lock_held_elsewhere(int lock_fd) {
    // A zeroed flock with l_start and l_len of 0 probes the whole file. F_GETLK leaves l_type at
    // F_UNLCK unless a conflicting lock exists, and it then reports the holder's pid.
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    return fcntl(lock_fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid != getpid();
}

struct Tally {
    long long logins = 0;
    long long refused_logins = 0;
    long long longest_login_ns = 0;
    long long hung_logins = 0;
    long long settings_sent = 0;
    long long settings_after_releasing = 0;
    long long settings_while_held_elsewhere = 0;
    long long wrong_values = 0;
    long long reloads = 0;
};

void storm_process(int index, Clock::time_point end, Board& board, VornLib& lib, Report& report) {
    ProcessState& state = board.processes[index];
    // Mixing in the index keeps the eight sequences apart even if pids repeat.
    std::mt19937 random(static_cast<unsigned>(index * 7919 + getpid()));
    // Channels 2 to 9, one per process, so a read back can only be compared with this process's
    // own last setting.
    const char channel = static_cast<char>(2 + index);  // written by this process only
    const Holdings before = Holdings::now();
    Tally tally;
    bool released_by_itself = false;
    double last_sent = 0.0;  // the unit's default
    long long serial = 0;
    // logging_in is raised around getLock so the runner skips moments when a login is under way.
    // Any login longer than kLoginBound counts as hung.
    const auto log_in = [&](const char* name, const char* password) {
        state.logging_in = true;
        const auto start = Clock::now();
        const int level = lib.getLock(name, password);
        const long long took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        state.last_login_end_ns = nanoseconds_since_epoch();
        state.logging_in = false;
        tally.longest_login_ns = std::max(tally.longest_login_ns, took);
        tally.hung_logins += took > std::chrono::nanoseconds(kLoginBound).count();
        return level;
    };
    while (Clock::now() < end) {
        // During a hush the draw is limited to 45..99, which excludes logins, patrol and releasing
        // the lock.
        const unsigned action = board.hush ? 45 + random() % 55 : random() % 100;
        // The mix is 25% logins, 10% patrol, 10% releases, 40% setting then reading back, 3%
        // reloads and 12% position reads.
        if (action < 25) {
            const bool chief = random() % 2 == 0;
            const bool wrong_password = random() % 20 == 0;
            const int level = log_in(chief ? "chief" : "crew",
                                     wrong_password ? "guess" : chief ? "KeepOnTuning" : "OrbitWatcher");
            ++(wrong_password ? tally.refused_logins : tally.logins);
            // Above view, even a refused login requests the lock again.
            released_by_itself = released_by_itself && level == LEVEL_VIEW;
        } else if (action < 35) {
            log_in("patrol", "");
        } else if (action < 45) {
            lib.releaseVornLock(*lib.fd_Lock);
            released_by_itself = true;
        } else if (action < 85) {
            // Unique per process and call: process 3's fifth setting is 3000000005, exact in a
            // double.
            const double value = index * 1e9 + static_cast<double>(++serial);
            if (lib.setSetpoint(channel, value) == 0) {
                ++tally.settings_sent;
                last_sent = value;
                if (released_by_itself) {
                    ++tally.settings_after_releasing;
                } else {
                    // Counts settings the unit accepted while another pid held the lock.
                    tally.settings_while_held_elsewhere += lock_held_elsewhere(*lib.fd_Lock);
                }
            }
            double read_back = 0;
            if (lib.getSetpoint(channel, &read_back) == 0) {
                // A failed setSetpoint leaves last_sent as it was, so the value read back must
                // still be the last one accepted.
                tally.wrong_values += std::bit_cast<std::uint64_t>(read_back) != std::bit_cast<std::uint64_t>(last_sent);
            }
        } else if (action < 88) {
            vorntest::unload_vorn_lib(lib);
            std::string error;
            if (!vorntest::load_vorn_lib(lib, error)) {
                throw std::runtime_error("reloading: " + error);
            }
            // A fresh load starts without the release made before it.
            released_by_itself = false;
            ++tally.reloads;
        } else {
            double x[4];
            tally.wrong_values += lib.getPosArray(x, nullptr, nullptr, 4) != 4;
        }
        // State is published after each action, with actions last, so the runner sees a finished
        // step.
        state.level = lib.level();
        state.released_by_itself = released_by_itself;
        ++state.actions;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    }
    const Holdings after = Holdings::now();
    report.put("logins", tally.logins);
    report.put("refused_logins", tally.refused_logins);
    report.put("longest_login_ns", tally.longest_login_ns);
    report.put("hung_logins", tally.hung_logins);
    report.put("settings_sent", tally.settings_sent);
    report.put("settings_after_releasing", tally.settings_after_releasing);
    report.put("settings_while_held_elsewhere", tally.settings_while_held_elsewhere);
    report.put("wrong_values", tally.wrong_values);
    report.put("reloads", tally.reloads);
    report.put("descriptors", std::to_string(before.descriptors) + " -> " + std::to_string(after.descriptors));
    report.put("heap", std::to_string(before.heap_bytes) + " -> " + std::to_string(after.heap_bytes) + " bytes, resident " +
                              std::to_string(before.resident_kib) + " -> " + std::to_string(after.resident_kib) + " KiB");
    report.put("growth", growth(before, after));
}

// Counts only whole lines: a match must start the output or follow a newline and be followed by
// one, so "X Signal Handler" is not counted.
long long count_lines(const std::string& output, const std::string& line) {
    long long count = 0;
    for (std::size_t at = output.find(line + "\n"); at != std::string::npos;
         at = output.find(line + "\n", at + 1)) {
        count += at == 0 || output[at - 1] == '\n';
    }
    return count;
}

}  // namespace

bool run_takeover_storm(std::chrono::milliseconds duration) {
    void* shared = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        std::cerr << "storm: cannot map the shared board\n";
        return false;
    }
    // The board lives in the mapping, and the forked clients share it through the captured
    // pointer.
    Board* board = new (shared) Board;
    const vornsim::SimRoot root = vornsim::SimRoot::make_fresh();
    const auto end = Clock::now() + duration;
    std::vector<std::unique_ptr<vorntest::ClientProcess>> processes;
    for (int i = 0; i < kProcesses; ++i) {
        processes.push_back(std::make_unique<vorntest::ClientProcess>(
            root, [i, end, board](VornLib& lib, Report& report) {
                storm_process(i, end, *board, lib, report);
            }));
    }

    long long quiet_moments = 0;
    long long two_above_view = 0;
    long long two_above_view_holding = 0;  // neither had released the lock itself
    std::mt19937 random(static_cast<unsigned>(getpid()));
    while (Clock::now() < end) {
        // Each sample waits 20 to 100 ms, then hushes logins and lets kSettleTime pass before
        // looking.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 80));
        board->hush = true;
        std::this_thread::sleep_for(kSettleTime);
        // A process that has not run since may not have taken its signal yet.
        long long actions_before[kProcesses];
        for (int i = 0; i < kProcesses; ++i) {
            actions_before[i] = board->processes[i].actions;
        }
        // Waits up to 200 ms for each process to finish one more action, so any login begun before
        // the hush has ended and any pending signal has been taken.
        const bool all_ran = vorntest::eventually([&] {
            for (int i = 0; i < kProcesses; ++i) {
                if (board->processes[i].actions == actions_before[i]) {
                    return false;
                }
            }
            return true;
        }, std::chrono::milliseconds(200));
        // A moment is quiet only if every process ran, none is logging in, and the last login
        // ended more than kSettleTime ago.
        bool quiet = all_ran;
        long long last_login_end = 0;
        int above_view = 0;
        int above_view_holding = 0;
        for (const ProcessState& state : board->processes) {
            quiet = quiet && !state.logging_in;
            last_login_end = std::max(last_login_end, state.last_login_end_ns.load());
            above_view += state.level > LEVEL_VIEW;
            above_view_holding += state.level > LEVEL_VIEW && !state.released_by_itself;
        }
        if (quiet && nanoseconds_since_epoch() - last_login_end >
                         std::chrono::nanoseconds(kSettleTime).count()) {
            ++quiet_moments;
            // How often two processes were both above view at once. The holding count leaves out
            // processes that had released the lock themselves.
            two_above_view += above_view >= 2;
            two_above_view_holding += above_view_holding >= 2;
        }
        board->hush = false;
    }

    bool ok = true;
    Tally total;
    long long takeovers = 0, signals_sent = 0, gave_up = 0;
    for (int i = 0; i < kProcesses; ++i) {
        // The processes run until `end`, and a login in progress may take up to kLoginBound, so
        // each is given that much plus 10 s to finish.
        const vorntest::ClientRun run = processes[i]->finish(duration + kLoginBound + std::chrono::seconds(10));
        if (!run.ok() || !run.has("logins")) {
            std::cout << "storm: process " << i << " failed: " << run.describe().substr(0, 4000) << "\n";
            ok = false;
            continue;
        }
        total.logins += run.integer("logins");
        total.refused_logins += run.integer("refused_logins");
        total.longest_login_ns = std::max(total.longest_login_ns, run.integer("longest_login_ns"));
        total.hung_logins += run.integer("hung_logins");
        total.settings_sent += run.integer("settings_sent");
        total.settings_after_releasing += run.integer("settings_after_releasing");
        total.settings_while_held_elsewhere += run.integer("settings_while_held_elsewhere");
        total.wrong_values += run.integer("wrong_values");
        total.reloads += run.integer("reloads");
        takeovers += count_lines(run.out, "Signal Handler");
        signals_sent += count_lines(run.out, "Sending signal");
        gave_up += count_lines(run.out, "Gave up waiting for lock");
        std::cout << "storm: process " << i << ": descriptors " << run.text("descriptors") << ", heap "
                  << run.text("heap") << "\n";
        if (!run.text("growth").empty()) {
            std::cout << "storm: process " << i << " leaked: " << run.text("growth") << "\n";
            ok = false;
        }
    }
    // Unmapped only after every client has finished.
    munmap(shared, sizeof(Board));
    std::cout << "storm: " << kProcesses << " processes for " << duration.count() << " ms\n"
              << "storm: logins " << total.logins << " (refused " << total.refused_logins << "), takeovers "
              << takeovers << " (SIGUSR1 sent " << signals_sent << " times), waits given up " << gave_up
              << ", reloads " << total.reloads << "\n"
              << "storm: longest getLock " << total.longest_login_ns / 1e6 << " ms\n"
              << "storm: settings sent " << total.settings_sent << ", by a process not holding the lock: "
              << total.settings_while_held_elsewhere << " while another held it, "
              << total.settings_after_releasing << " after releasing it itself\n"
              << "storm: two processes above view at " << two_above_view << " of " << quiet_moments
              << " quiet moments, " << two_above_view_holding
              << " of them with neither having released the lock itself\n"
              << "storm: wrong values " << total.wrong_values << ", hung logins " << total.hung_logins << "\n";
    // Leaks, failed processes, wrong values and hung logins fail the storm; the counts of moments
    // with two processes above view are only printed.
    return ok && total.wrong_values == 0 && total.hung_logins == 0;
}

}  // namespace vornreliability
