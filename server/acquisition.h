// The one thread that reads the unit: blocks of the sample stream at the
// acquisition period, and the mailbox readings and the spectrum at the
// (slower) readings period.  Attribute reads take the latest results from
// here and never touch a device.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn_ds {

constexpr unsigned kMostSamples = 100000;  // per block
constexpr int kSpectrumBins = 1025;
constexpr int kRecordSlots = 32;
constexpr int kTransceivers = 4;
constexpr int kTransceiverReadings = 4;

using WallTime = std::chrono::system_clock::time_point;

struct StreamBlock {
    std::uint64_t number = 0;  // counts the blocks read since the server started
    WallTime requested{};      // when the read of the block began: its records came after
    WallTime acquired{};       // when the read of the block returned
    std::vector<double> x, y, intensity;
    std::vector<double> currents;  // four per sample
};

struct Readings {
    // X mean and standard deviation, Y, then I0 (calibrated units for X and Y).
    std::array<double, 6> position_stats{};
    // Per transceiver: temperature, supply voltage, transmitted and received power.
    std::array<std::array<std::int32_t, kTransceiverReadings>, kTransceivers> transceivers{};
    std::uint8_t controller_status = 0;
    std::uint8_t pid_configuration = 0;
    double setpoint_x = 0;
    double setpoint_y = 0;
    std::vector<double> amplitude, frequency;  // of the slot chosen when they were read
    WallTime acquired{};             // when the mailbox readings were taken
    WallTime spectrum_acquired{};    // when the spectrum was read
    WallTime latest_block_requested{};  // `requested` of the latest block before the readings
};

// A reading that failed: what was being read, and the system's error number.
struct Fault {
    std::string what;
    int error = 0;
};

struct AcquisitionSettings {
    unsigned samples = 1000;
    std::chrono::duration<double> block_period{0.1};
    std::chrono::duration<double> readings_period{0.5};
};

class Acquisition {
public:
    using BlockListener = std::function<void(const StreamBlock&)>;
    using ReadingsListener = std::function<void()>;

    // `on_block` runs on the acquisition thread after each block is
    // published, `on_readings` after each round of readings; the thread
    // begins with start(), once what the listeners use is in place.
    Acquisition(AcquisitionSettings settings, BlockListener on_block, ReadingsListener on_readings);
    ~Acquisition();
    void start();
    // Ends the thread; the latest results stay.
    void stop();
    Acquisition(const Acquisition&) = delete;
    Acquisition& operator=(const Acquisition&) = delete;

    void reconfigure(AcquisitionSettings settings);
    void select_spectrum_slot(int slot);
    // Reads the mailbox readings now, on the caller's thread, so that a
    // setting just written reads back at once; a failure leaves the latest
    // readings as they are, for the next round to report.
    void refresh_mailbox_readings();
    int spectrum_slot() const { return spectrum_slot_; }

    // The latest results, or null while their latest attempt failed.
    std::shared_ptr<const StreamBlock> latest_block() const;
    std::shared_ptr<const Readings> latest_readings() const;
    // The failures of the latest stream read and of the latest readings.
    std::vector<Fault> faults() const;

private:
    void run();
    void read_block(unsigned samples);
    void read_unit_readings();
    // The mailbox part of the readings; the first failure, if any.
    std::optional<Fault> read_mailbox(Readings& readings);
    bool stop_requested_for(std::chrono::steady_clock::duration wait);

    std::mutex library_mutex_;  // one round of mailbox readings at a time
    mutable std::mutex mutex_;  // the results
    std::condition_variable wake_;
    bool stopping_ = false;
    AcquisitionSettings settings_;
    std::shared_ptr<const StreamBlock> block_;
    std::shared_ptr<const Readings> readings_;
    std::optional<Fault> stream_fault_;
    std::optional<Fault> readings_fault_;
    std::atomic<int> spectrum_slot_{0};
    std::uint64_t blocks_read_ = 0;
    BlockListener on_block_;
    ReadingsListener on_readings_;
    std::thread thread_;
};

}  // namespace vorn_ds
