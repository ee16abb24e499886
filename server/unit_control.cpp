/*
 * Keeps the process's one record of control over the unit. start_takeover marks a takeover under
 * way and runs the library login on a detached thread. take_over times that login, counts the
 * signals the library sent meanwhile, and stores the result under the mutex. release and the query
 * methods read or change the same fields under the same mutex. Who holds the lock is found by
 * probing fd_Lock with F_GETLK, and take_new_outcome hands each finished takeover's outcome out
 * once.
 */
#include "unit_control.h"

#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "library_lines.h"
#include "takeover_signal.h"
#include "vorn_if.h"

namespace vorn_ds {
namespace {

// The library's view-only account: logging in with it drops the level
// without touching the lock.
constexpr const char* kViewAccount = "patrol";

// Returns an empty name when the process has ended or its comm file cannot be read, because
// getline then leaves the string empty.
std::string program_of(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

std::string describe(const ControlHolder& holder) {
    std::string text = "process " + std::to_string(holder.pid);
    if (!holder.program.empty()) {
        text += " (" + holder.program + ")";
    }
    return text;
}

std::string describe(const TakeoverOutcome& outcome) {
    char took[32];
    std::snprintf(took, sizeof took, "%.3f s", outcome.took.count());
    // The result reads, for example, "TakeControl as op took control from process 4321 (vorn_gui)
    // in 2.350 s (3 signals)".
    const std::string from = outcome.holder ? describe(*outcome.holder) : std::string("no other process");
    const std::string signals = std::to_string(outcome.signals) + (outcome.signals == 1 ? " signal" : " signals");
    if (outcome.granted) {
        return "TakeControl as " + outcome.account + " took control from " + from + " in " + took + " (" +
               signals + ")";
    }
    return "TakeControl as " + outcome.account + " failed after " + took + " (" + signals + "; " + from +
           " held control): " + outcome.failure;
}

UnitControl& UnitControl::process() {
    // Never destroyed: a takeover that waits is not joined when the server
    // stops, and its thread may still report here.
    static UnitControl* const control = new UnitControl;
    return *control;
}

void UnitControl::start_takeover(Credentials credentials) {
    std::lock_guard lock(mutex_);
    if (taking_over_) {
        throw std::runtime_error("a takeover is already under way; wait until the state leaves MOVING");
    }
    taking_over_ = true;
    takeover_failure_.clear();
    // The thread is detached and captures this, which stays valid because the record is never
    // destroyed. The credentials are moved into the lambda, so the thread does not depend on the
    // caller's copy.
    std::thread([this, credentials = std::move(credentials)] { take_over(credentials); }).detach();
}

void UnitControl::take_over(const Credentials& credentials) {
    // Blocks SIGUSR1 on this thread, so the library's takeover signal lands on one of Tango's
    // threads instead of interrupting this login.
    keep_takeover_signal_away();
    TakeoverOutcome outcome;
    outcome.account = credentials.account;
    // The holder is looked up before the login, so the outcome names whoever held control when the
    // takeover began.
    outcome.holder = other_holder();
    const auto started = std::chrono::steady_clock::now();
    // This is a difference of settled counts: library_signals_sent waits until the filter has
    // passed everything written so far. Both reads return 0 when no filter is running.
    const std::uint64_t signals_before = library_signals_sent();
    const int level = getLock(credentials.account.c_str(), credentials.password.c_str());
    outcome.took = std::chrono::steady_clock::now() - started;
    outcome.signals = library_signals_sent() - signals_before;
    // When the login leaves the level at view-only or below, the lock is probed again. If another
    // process still holds it, the failure names that process; otherwise the credentials are
    // blamed.
    if (level <= LEVEL_VIEW) {
        const std::optional<ControlHolder> holder = other_holder();
        outcome.failure = holder ? describe(*holder) + " did not let go of control in time; TakeControl again, "
                                                       "or stop that process"
                                 : "the login as " + credentials.account +
                                       " was refused: check the account and the password in its file";
    }
    outcome.granted = outcome.failure.empty();
    // The mutex is taken only after the blocking login, so queries made during a long takeover do
    // not wait for it.
    std::lock_guard lock(mutex_);
    held_ = outcome.granted;
    if (held_) {
        account_ = credentials.account;
    }
    takeover_failure_ = outcome.failure;
    new_outcome_ = outcome;
    taking_over_ = false;
}

void UnitControl::release() {
    std::lock_guard lock(mutex_);
    if (taking_over_) {
        throw std::runtime_error("a takeover is under way; release control once the state leaves MOVING");
    }
    getLock(kViewAccount, "");
    releaseVornLock(fd_Lock);
    held_ = false;
}

bool UnitControl::taking_over() const {
    std::lock_guard lock(mutex_);
    return taking_over_;
}

int UnitControl::level() const {
    return getLockStatus();
}

std::optional<ControlHolder> UnitControl::other_holder() const {
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    // F_GETLK reports only a lock that would block this process, so this server's own lock is
    // never returned as another holder's.
    if (fd_Lock < 0 || fcntl(fd_Lock, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK ||
        probe.l_pid <= 0) {
        return std::nullopt;
    }
    return ControlHolder{probe.l_pid, program_of(probe.l_pid)};
}

bool UnitControl::lost_control() const {
    std::lock_guard lock(mutex_);
    // Reports a loss only for control that this server held, and not while a takeover is running,
    // since the login level is in flux then.
    return held_ && !taking_over_ && getLockStatus() == LEVEL_VIEW;
}

std::string UnitControl::account() const {
    std::lock_guard lock(mutex_);
    return account_;
}

std::string UnitControl::takeover_failure() const {
    std::lock_guard lock(mutex_);
    return takeover_failure_;
}

std::optional<TakeoverOutcome> UnitControl::take_new_outcome() {
    std::lock_guard lock(mutex_);
    // The stored outcome is cleared, so a second call returns nullopt until the next takeover
    // ends.
    return std::exchange(new_outcome_, std::nullopt);
}

}  // namespace vorn_ds
