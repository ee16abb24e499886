/*
 * Runs one background thread that reads the unit through the library calls and publishes each
 * result as a shared pointer to an immutable block or readings object, which readers copy out
 * under mutex_ without touching a device. run() keeps two schedules: stream blocks through
 * read_block, and the spectrum plus the mailbox readings through read_unit_readings, waiting on
 * wake_ in between so that stop() ends it promptly. Mailbox exchanges take library_mutex_ before
 * mutex_, both on the thread and in refresh_mailbox_readings on a caller's thread. Each round
 * records its own latest failure, and while one is set that kind of result is withheld.
 */
#include "acquisition.h"

#include <algorithm>
#include <cerrno>

#include "takeover_signal.h"
#include "vorn_if.h"

namespace vorn_ds {
namespace {

// Remembers the first failure among several library calls.
class FirstFailure {
public:
    // Only a negative result counts, and errno is captured here, so note must follow the library
    // call before anything else can change errno. Later failures are ignored, so the fault names
    // the first step that went wrong.
    void note(int result, const std::string& what) {
        if (result < 0 && !fault_) {
            fault_ = Fault{what, errno};
        }
    }
    // Merges a fault gathered elsewhere, such as read_mailbox's, under the same first-wins rule.
    void note(const std::optional<Fault>& fault) {
        if (fault && !fault_) {
            fault_ = fault;
        }
    }
    std::optional<Fault> fault() const { return fault_; }

private:
    std::optional<Fault> fault_;
};

// As vornctl and the Python bindings show a spectrum by default.
constexpr int kRemoveMean = 1;

}  // namespace

Acquisition::Acquisition(AcquisitionSettings settings, BlockListener on_block, ReadingsListener on_readings)
    : settings_(settings), on_block_(std::move(on_block)), on_readings_(std::move(on_readings)) {}

Acquisition::~Acquisition() {
    stop();
}

void Acquisition::start() {
    // The thread captures this, so the object must outlive it; the destructor's stop() joins it.
    thread_ = std::thread([this] { run(); });
}

void Acquisition::stop() {
    {
        std::lock_guard lock(mutex_);
        // Setting the flag under mutex_ before notifying means the thread either sees it at its
        // next check or is woken from its wait with it already set.
        stopping_ = true;
    }
    wake_.notify_all();
    // Not joinable when start() never ran or the thread was already joined, so the destructor's
    // stop() after an explicit stop() does nothing more.
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Acquisition::reconfigure(AcquisitionSettings settings) {
    {
        std::lock_guard lock(mutex_);
        settings_ = settings;
    }
    wake_.notify_all();
}

void Acquisition::select_spectrum_slot(int slot) {
    // Atomic, so any thread may change it; read_unit_readings reads it once per round so the
    // spectrum and its fault message name the same slot.
    spectrum_slot_ = slot;
}

std::shared_ptr<const StreamBlock> Acquisition::latest_block() const {
    std::lock_guard lock(mutex_);
    // block_ still holds the last good block, but it is withheld while the latest read failed.
    return stream_fault_ ? nullptr : block_;
}

std::shared_ptr<const Readings> Acquisition::latest_readings() const {
    std::lock_guard lock(mutex_);
    return readings_fault_ ? nullptr : readings_;
}

std::vector<Fault> Acquisition::faults() const {
    std::lock_guard lock(mutex_);
    std::vector<Fault> faults;
    for (const auto& fault : {stream_fault_, readings_fault_}) {
        if (fault) {
            faults.push_back(*fault);
        }
    }
    return faults;
}

bool Acquisition::stop_requested_for(std::chrono::steady_clock::duration wait) {
    std::unique_lock lock(mutex_);
    // True only if a stop was requested before the wait ran out; a zero or negative wait just
    // checks the flag.
    return wake_.wait_for(lock, wait, [this] { return stopping_; });
}

void Acquisition::run() {
    keep_takeover_signal_away();
    using Clock = std::chrono::steady_clock;
    auto next_block = Clock::now();
    auto next_readings = next_block;
    for (;;) {
        AcquisitionSettings settings;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            // Copied under the lock so a concurrent reconfigure cannot change the settings partway
            // through a pass.
            settings = settings_;
        }
        const auto block_period = std::chrono::duration_cast<Clock::duration>(settings.block_period);
        const auto readings_period =
            std::chrono::duration_cast<Clock::duration>(settings.readings_period);
        // Each kind of work keeps its own period.  A blocking driver paces the
        // blocks by itself; late work starts its next period from now rather
        // than bursting to catch up.
        if (Clock::now() >= next_readings) {
            read_unit_readings();
            // With a 0.5 s period starting at 0, a quick round sets the next one at 0.5 s; a round
            // ending at 0.8 s sets it to 0.8 s, due at once, so missed periods never pile up.
            next_readings = std::max(next_readings + readings_period, Clock::now());
            // Called after every round, failed or not; the listener sees failures through
            // latest_readings and faults.
            on_readings_();
        }
        if (Clock::now() >= next_block) {
            read_block(settings.samples);
            next_block = std::max(next_block + block_period, Clock::now());
        }
        // Sleeps until whichever work is due first; when one is already overdue the wait is
        // negative and the loop runs again at once.
        if (stop_requested_for(std::min(next_block, next_readings) - Clock::now())) {
            return;
        }
    }
}

void Acquisition::read_block(unsigned samples) {
    if (fd_DMA < 0) {
        return;  // the device is absent; the device's state says so
    }
    auto block = std::make_shared<StreamBlock>();
    block->x.resize(samples);
    block->y.resize(samples);
    block->intensity.resize(samples);
    // Sized for the request first; after both reads succeed the vectors shrink to the counts
    // returned.
    block->currents.resize(4 * static_cast<std::size_t>(samples));
    std::optional<Fault> fault;
    block->requested = std::chrono::system_clock::now();
    const int positions = getPosArray(block->x.data(), block->y.data(), block->intensity.data(), samples);
    block->acquired = std::chrono::system_clock::now();
    if (positions < 0) {
        fault = Fault{"reading positions from the sample stream", errno};
    } else {
        // Read only after the positions succeed, so a fault names the first of the two reads that
        // failed.
        const int currents = getCurrentArray(block->currents.data(), samples);
        if (currents < 0) {
            fault = Fault{"reading currents from the sample stream", errno};
        } else {
            block->x.resize(static_cast<std::size_t>(positions));
            block->y.resize(static_cast<std::size_t>(positions));
            block->intensity.resize(static_cast<std::size_t>(positions));
            // Four values per sample: 250 returned samples leave 1000 currents.
            block->currents.resize(4 * static_cast<std::size_t>(currents));
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Cleared on success, so one good read ends an earlier fault; on failure block_ keeps the
        // previous block.
        stream_fault_ = fault;
        if (fault) {
            return;
        }
        // Only published blocks are counted, so their numbers run 1, 2, 3 without gaps across
        // failed reads.
        block->number = ++blocks_read_;
        block_ = block;
    }
    // Called outside mutex_ so the listener can call latest_block or faults without deadlocking.
    on_block_(*block);
}

void Acquisition::read_unit_readings() {
    auto readings = std::make_shared<Readings>();
    FirstFailure failure;
    if (fd_DMA >= 0) {
        const int slot = spectrum_slot_;
        readings->amplitude.resize(kSpectrumBins);
        readings->frequency.resize(kSpectrumBins);
        failure.note(getFFT(slot, readings->amplitude.data(), readings->frequency.data(), kRemoveMean),
                     "reading the spectrum of slot " + std::to_string(slot));
        readings->spectrum_acquired = std::chrono::system_clock::now();
    }
    // Keeps this exchange from overlapping refresh_mailbox_readings; mutex_ is taken only after
    // it, the same order used everywhere.
    std::lock_guard library(library_mutex_);
    failure.note(read_mailbox(*readings));
    std::lock_guard lock(mutex_);
    // A failed spectrum or mailbox read keeps the previous readings_ but hides them through
    // readings_fault_.
    readings_fault_ = failure.fault();
    if (!readings_fault_) {
        readings_ = readings;
    }
}

void Acquisition::refresh_mailbox_readings() {
    std::lock_guard library(library_mutex_);
    std::shared_ptr<const Readings> latest;
    {
        std::lock_guard lock(mutex_);
        latest = readings_;
    }
    if (!latest) {
        return;  // the first round is still to come
    }
    // A copy of the latest readings, so the spectrum and its time carry over unchanged.
    auto readings = std::make_shared<Readings>(*latest);
    // A failure returns here, leaving readings_ and readings_fault_ as they were.
    if (read_mailbox(*readings)) {
        return;
    }
    std::lock_guard lock(mutex_);
    readings_ = readings;
}

std::optional<Fault> Acquisition::read_mailbox(Readings& readings) {
    if (fd_Mbox < 0) {
        // Without a mailbox descriptor the readings keep their defaults and no fault is reported.
        return std::nullopt;
    }
    {
        std::lock_guard lock(mutex_);
        // Taken before the exchanges, so it names a block requested before these readings.
        readings.latest_block_requested = block_ ? block_->requested : WallTime{};
    }
    FirstFailure failure;
    auto& stats = readings.position_stats;
    failure.note(getPosStats(0, &stats[0], &stats[1], &stats[2], &stats[3], &stats[4], &stats[5]),
                 "reading the position statistics");
    for (int index = 0; index < kTransceivers; ++index) {
        std::int16_t temperature = 0;
        auto& values = readings.transceivers[static_cast<std::size_t>(index)];
        failure.note(getSFPinfo(index, &temperature, &values[1], &values[2], &values[3]),
                     "reading transceiver " + std::to_string(index));
        // The 16-bit temperature is widened into the first of the transceiver's four values.
        values[0] = temperature;
    }
    // The status reading has no result of its own: a failed exchange shows
    // only in errno.
    errno = 0;
    readings.controller_status = static_cast<std::uint8_t>(getPIDstatus());
    failure.note(errno != 0 ? -1 : 0, "reading the controller status");
    char configuration = 0;
    failure.note(getPIDconf(&configuration), "reading the PID configuration");
    readings.pid_configuration = static_cast<std::uint8_t>(configuration);
    failure.note(getSetpoint(0, &readings.setpoint_x), "reading the X setpoint");
    failure.note(getSetpoint(1, &readings.setpoint_y), "reading the Y setpoint");
    readings.acquired = std::chrono::system_clock::now();
    // Every step runs even after a failure, but both callers discard the readings when a fault is
    // returned.
    return failure.fault();
}

}  // namespace vorn_ds
