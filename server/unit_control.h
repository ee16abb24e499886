// Control of the unit: the server logs in and takes the control lock only
// when asked to, on a thread of its own, because a takeover may outlast a
// client's timeout; and it tells who holds control when it does not.  The
// login level and the lock belong to the process, and so does this record:
// it outlives the devices, which Init and DevRestart make anew.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "credentials.h"

namespace vorn_ds {

struct ControlHolder {
    pid_t pid = 0;
    std::string program;  // empty when the process cannot be looked at
};

std::string describe(const ControlHolder& holder);

// How a takeover ended, for the log.
struct TakeoverOutcome {
    bool granted = false;
    std::string account;
    std::chrono::duration<double> took{};
    std::uint64_t signals = 0;                    // sent to the holder while waiting
    std::optional<ControlHolder> holder;          // who held control when it began
    std::string failure;                          // why it failed; empty when granted
};

std::string describe(const TakeoverOutcome& outcome);

class UnitControl {
public:
    static UnitControl& process();

    UnitControl(const UnitControl&) = delete;
    UnitControl& operator=(const UnitControl&) = delete;

    // Starts the login and returns at once.  Throws std::runtime_error when
    // a takeover is already under way.
    void start_takeover(Credentials credentials);
    // Drops to view-only, then lets go of the lock.  Throws
    // std::runtime_error during a takeover.
    void release();

    bool taking_over() const;
    // The library's login level: above view-only while this server may change
    // settings (the takeover thread raises it before it holds the lock).
    int level() const;
    // Another process that holds the control lock now.
    std::optional<ControlHolder> other_holder() const;
    // True once control that this server held was taken by another process,
    // until the next takeover or release.
    bool lost_control() const;
    // The account of the latest successful takeover.
    std::string account() const;
    // Why the latest takeover failed; empty after a successful one.
    std::string takeover_failure() const;
    // The outcome of the latest takeover, once: null when there is none new.
    std::optional<TakeoverOutcome> take_new_outcome();

private:
    UnitControl() = default;
    void take_over(const Credentials& credentials);

    mutable std::mutex mutex_;
    bool taking_over_ = false;
    bool held_ = false;
    std::string account_;
    std::string takeover_failure_;
    std::optional<TakeoverOutcome> new_outcome_;
};

}  // namespace vorn_ds
