// The state of a sim root, shared by every process of the root: one
// fixed-layout file (ROOT/.vornsim/state) mapped shared, under one robust,
// process-shared mutex that lives in the mapping.  It is reachable only
// through a LockedState, which holds the mutex while it lives; a process
// killed while holding it leaves the state as far as it got, and the next
// holder carries on.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <type_traits>

#include "state/bounded_log.h"
#include "unit/unit_state.h"
#include "vorn_protocol/record.h"

namespace vornsim::state {

// How many entries each log can keep; how many it keeps is settable up to it.
inline constexpr std::size_t kLogCapacity = 1 << 16;
inline constexpr std::uint64_t kDefaultLogLimit = 10000;
inline constexpr std::size_t kFaultCapacity = 256;
inline constexpr std::size_t kScriptedResultCapacity = 1024;
inline constexpr std::size_t kScriptedReplyCapacity = 64;

enum class Shape : std::uint32_t { ramp, constant, alternating, cosine };

struct GeneratorSetting {
    Shape shape;
    std::int32_t slot;  // the one slot that carries the shape, -1 for every slot
    double amplitude;
    std::uint32_t bin;  // cosine periods per 2048 records
};

enum class SourceKind : std::uint32_t { generator, record_file, unit, ring };

inline constexpr std::uint64_t kDefaultBufferRecords = 65536;

struct StreamSource {
    SourceKind kind;
    GeneratorSetting generator;
    // Counts the record files installed, so that a process knows when the
    // file it has mapped was replaced.
    std::uint64_t record_file_generation;
};

enum class FaultKind : std::uint32_t { fail, cut };

struct StreamFault {
    FaultKind kind;
    std::uint64_t value;  // the errno to fail with, or the most bytes to deliver
};

// Faults wait in the order they were queued.
struct FaultQueue {
    std::uint64_t first;
    std::uint64_t count;
    StreamFault ring[kFaultCapacity];
};

struct StreamReadEntry {
    std::uint64_t requested;
    std::int64_t delivered;  // -1 for a read that failed
};

// With the unit paced by the wall clock: when it started, and what became of
// records that nobody read in time.
struct Pacing {
    std::uint8_t realtime;
    std::int64_t start_ns;  // CLOCK_MONOTONIC when the unit's first record was due
    std::uint64_t buffer_records;
    std::uint64_t dropped_records;
};

// A record of the unit that a read delivered only in part; the read after
// serves it whole.
struct CarriedRecord {
    std::uint8_t present;
    double slots[vorn::kSlotsPerRecord];
};

// The most one read hands a device, as the kernel caps every read, and so
// the most records of the unit one read touches.
inline constexpr std::size_t kMostBytesOfARead = 0x7ffff000;
inline constexpr std::uint64_t kMostRecordsOfARead = kMostBytesOfARead / vorn::kSampleRecordSize;

// Records of the unit that a large read took under the lock and makes
// outside it, from its own copy of the unit, so that a reader that is slow or
// stopped in the middle of its read holds no other process up.  Until it
// hands the unit back, the root's unit stands where the read found it:
// whoever needs the unit first makes the taken records and lets them go
// (settled_unit), which leaves the unit as the read's own copy leaves it,
// bit for bit.
struct TakenRecords {
    std::uint8_t pending;
    std::uint64_t serial;      // numbers the takings, so that a read knows its own
    std::int64_t end_record;   // the unit's next record once they are made
    std::uint8_t carry_last;   // the read cuts its last record short: it is carried
};

struct StreamState {
    StreamSource source;
    std::uint64_t position;  // whole records delivered since the source was set
    FaultQueue faults;
    Pacing pacing;
    CarriedRecord carried;
    TakenRecords taken;
    BoundedLog<StreamReadEntry, kLogCapacity> reads;  // its count is the reads counter
};

struct ExchangeEntry {
    std::uint8_t sent[32];
    std::int32_t result;
    std::int32_t error;
};

struct ScriptedResult {
    std::uint64_t exchange_number;  // from 1, the root's first
    std::int32_t result;            // >= 0, or -1 for a failure
    std::int32_t error;             // errno of a failure, else 0
    std::uint8_t failure_delivers_replies;
};

struct ScriptedReply {
    std::uint32_t command;
    std::uint8_t has_selector;
    std::uint8_t selector;  // byte 4 of the request, if it matters
    std::uint8_t offset;
    std::uint8_t length;
    std::uint8_t bytes[28];
};

struct MailboxState {
    BoundedLog<ExchangeEntry, kLogCapacity> exchanges;  // its count numbers the exchanges
    std::uint64_t result_count;
    ScriptedResult results[kScriptedResultCapacity];
    std::uint64_t reply_count;
    ScriptedReply replies[kScriptedReplyCapacity];
};

struct CalibrationOpenEntry {
    std::uint64_t stream_reads;
    std::uint64_t mailbox_exchanges;
};

// A root whose unit is one of a ring's: the ring's directory and the unit's
// place in it.  Its stream serves that unit's records and its mailbox talks to
// that unit; the root's own unit stays unused.
struct RingMembership {
    std::uint8_t member;
    std::uint32_t index;
    char dir[1024];  // NUL-terminated
};

struct SharedState {
    std::uint64_t magic;
    std::uint64_t size;  // sizeof(SharedState) of the build that made it
    pthread_mutex_t mutex;
    std::uint8_t device_absent[2];  // indexed by vornsim::Device
    StreamState stream;
    MailboxState mailbox;
    BoundedLog<CalibrationOpenEntry, kLogCapacity> calibration_opens;
    unit::UnitState unit;  // answers the mailbox, and serves the stream when it is the source
    RingMembership ring;
};
static_assert(std::is_trivially_copyable_v<SharedState> && std::is_standard_layout_v<SharedState>);

// The root's unit with the records that a read took made and let go (see
// TakenRecords): what every user of the unit but that read works on.  Holds
// the lock for as long as those records take to make.
unit::UnitState& settled_unit(SharedState& state);

// With the unit standing past the taken records: carries the record the
// read cut short, and the taking is over.
void end_taking(SharedState& state);

// The state, with its mutex held while this lives.
class LockedState {
public:
    explicit LockedState(SharedState& state);
    LockedState(const LockedState&) = delete;
    LockedState& operator=(const LockedState&) = delete;
    ~LockedState();

    SharedState* operator->() const { return &state_; }
    SharedState& operator*() const { return state_; }

private:
    SharedState& state_;
};

// The state of the root at `root`, mapped into this process; made on first
// use, so that every process of a root finds it made whole.  Failures throw
// std::system_error naming the file.
class StateMapping {
public:
    explicit StateMapping(const std::filesystem::path& root);
    StateMapping(const StateMapping&) = delete;
    StateMapping& operator=(const StateMapping&) = delete;
    ~StateMapping();

    LockedState lock() const { return LockedState(*state_); }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    SharedState* state_;
};

}  // namespace vornsim::state
