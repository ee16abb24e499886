// The shared part of a ring, beside each root's own state: one file
// (RINGDIR/ring.state) that the processes of every unit of the ring map,
// under one robust, process-shared mutex.  It holds the ring's model, every
// unit's state, and for each unit a bounded buffer of the records its
// readers have not taken yet.  Time is driven by the reads: a read that finds
// too few records in its unit's buffer makes the ring's next records, one for
// every unit at once; a unit whose buffer is full lets its oldest record go
// and counts it.  Lock order: a root's lock before the ring's.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <type_traits>

#include "ring/ring.h"
#include "unit/unit_state.h"
#include "vorn_protocol/record.h"

namespace vornsim::state {

inline constexpr std::uint64_t kDefaultRingBufferRecords = 8192;

struct RingHeader {
    std::uint64_t magic;
    std::uint64_t size;            // of the whole file
    std::uint64_t buffer_records;  // each unit's buffer
    pthread_mutex_t mutex;
    std::uint64_t made;            // records made for every unit
    ring::RingModel model;
};

// After the header: every unit's state, side by side as the model takes them,
// then each unit's counters, then the buffers: for each of the last
// buffer_records ring records, the records of every unit side by side.
struct RingUnitCounters {
    std::uint64_t taken;    // records read or let go
    std::uint64_t dropped;  // records let go unread
};

static_assert(std::is_trivially_copyable_v<RingHeader> && std::is_standard_layout_v<RingHeader>);

// The ring's file mapped into this process.
class RingMapping {
public:
    // Maps the ring at `dir`.  Throws std::system_error naming the file.
    explicit RingMapping(const std::filesystem::path& dir);
    RingMapping(const RingMapping&) = delete;
    RingMapping& operator=(const RingMapping&) = delete;
    ~RingMapping();

    // Makes the ring at `dir` (which must not hold one) from `config` and
    // `seed`.  Throws std::invalid_argument for a ring the model cannot run,
    // std::system_error for a file it cannot make.
    static void make(const std::filesystem::path& dir, const ring::RingConfig& config,
                     std::uint64_t seed, std::uint64_t buffer_records);
    static std::filesystem::path file(const std::filesystem::path& dir);

    const std::filesystem::path& dir() const { return dir_; }
    // Set when the ring is made and never changed, so read without the lock.
    std::uint32_t units() const;

    class Locked;
    Locked lock() const;

private:
    std::filesystem::path dir_;
    std::byte* base_;
    std::size_t size_;
};

// The ring with its mutex held while this lives.
class RingMapping::Locked {
public:
    // Throws std::runtime_error when the ring's header is damaged.
    Locked(std::byte* base, std::size_t size);
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked();

    RingHeader& header() const { return *reinterpret_cast<RingHeader*>(base_); }
    std::uint32_t units() const { return header().model.config.units; }
    std::span<unit::UnitState> unit_states() const;
    // Unit `index`'s state and counters; std::out_of_range for a unit the
    // ring does not have.
    unit::UnitState& unit(std::size_t index) const;
    RingUnitCounters& counters(std::size_t index) const;
    // Record `number` of unit `index`, while it is in the buffer.
    double* buffered(std::size_t index, std::uint64_t number) const;

    // The next `count` records of unit `index` into `out` (count * slots),
    // making the ring's records it lacks; `count` at most the buffer's size.
    void take(std::size_t index, std::size_t count, double* out) const;

private:
    std::byte* base_;
};

// The ring at `dir`, mapped once in this process.  Call it with the root's
// lock held.
const RingMapping& ring_of(const std::filesystem::path& dir);

}  // namespace vornsim::state
