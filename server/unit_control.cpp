#include "unit_control.h"

#include <fcntl.h>

#include <fstream>
#include <stdexcept>

#include "takeover_signal.h"
#include "vorn_if.h"

namespace vorn_ds {
namespace {

// The library's view-only account: logging in with it drops the level
// without touching the lock.
constexpr const char* kViewAccount = "patrol";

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

UnitControl::~UnitControl() {
    if (takeover_.joinable()) {
        takeover_.join();
    }
}

void UnitControl::start_takeover(Credentials credentials) {
    std::lock_guard lock(mutex_);
    if (taking_over_) {
        throw std::runtime_error("a takeover is already under way; wait until the state leaves MOVING");
    }
    if (takeover_.joinable()) {
        takeover_.join();  // finished: it cleared taking_over_ as its last step
    }
    taking_over_ = true;
    takeover_failure_.clear();
    takeover_ = std::thread([this, credentials = std::move(credentials)] { take_over(credentials); });
}

void UnitControl::take_over(const Credentials& credentials) {
    keep_takeover_signal_away();
    const int level = getLock(credentials.account.c_str(), credentials.password.c_str());
    std::string failure;
    if (level <= LEVEL_VIEW) {
        const std::optional<ControlHolder> holder = other_holder();
        failure = holder ? describe(*holder) + " did not let go of control in time; TakeControl again, "
                                               "or stop that process"
                         : "the login as " + credentials.account +
                               " was refused: check the account and the password in its file";
    }
    std::lock_guard lock(mutex_);
    held_ = failure.empty();
    if (held_) {
        account_ = credentials.account;
    }
    takeover_failure_ = failure;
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
    if (fd_Lock < 0 || fcntl(fd_Lock, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK ||
        probe.l_pid <= 0) {
        return std::nullopt;
    }
    return ControlHolder{probe.l_pid, program_of(probe.l_pid)};
}

bool UnitControl::lost_control() const {
    std::lock_guard lock(mutex_);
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

}  // namespace vorn_ds
