// The simulated unit as the stream's source: its records in order, a record
// that a read cut short kept for the read after, and, with the unit paced by
// the wall clock, which records exist at a moment.  Everything here runs
// with the root's lock held, but for the making of a large read's records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "state/shared_state.h"

namespace vornsim::sources {

std::int64_t monotonic_ns();

// With the unit paced by the wall clock: nothing when the records for a read
// of `bytes` exist at `now_ns`, else how long until they will (0: ask again
// once the lock was let go).  Records made by then that no read took within
// the buffer are made, let go and counted, so that the unit's own state moves
// on as it would.
std::optional<std::int64_t> wait_for_records(state::SharedState& shared, std::size_t bytes,
                                             std::int64_t now_ns);

// The unit's next records for a read of `bytes` into `records`: a record
// cut short by the read before first, then new ones; a record this read cuts
// short is kept for the read after.
void make_unit_records(state::SharedState& shared, std::size_t bytes, std::vector<double>& records);

// A read that touches more fresh records than the lock is held for: the
// records are taken (state::TakenRecords) and made outside the lock from a
// copy of the unit.
inline constexpr std::uint64_t kMostRecordsMadeUnderLock = 4096;

struct UnitTaking {
    std::size_t bytes;
    std::uint8_t lead_present;  // the record cut short by the read before comes first
    double lead[vorn::kSlotsPerRecord];
    std::uint64_t serial;
    std::unique_ptr<unit::UnitState> unit;  // as the read found it
};

// With the lock held: takes the records of a read of `bytes` when it touches
// more than kMostRecordsMadeUnderLock fresh ones, else gives nothing and the
// read makes them with make_unit_records.
std::unique_ptr<UnitTaking> take_unit_records(state::SharedState& shared, std::size_t bytes);

// Without the lock: makes the taken records into `buffer`, then hands the
// unit back to the root, unless another process made them meanwhile.
void make_taken_records(const state::StateMapping& root, UnitTaking& taking, std::byte* buffer);

// The same for a root whose unit is one of a ring's: its records come from the
// unit's buffer in the ring, the ring making what is not there yet.  A read
// takes at most the buffer's records.
std::size_t ring_read_limit(const state::SharedState& shared);
void make_ring_records(state::SharedState& shared, std::size_t bytes, std::vector<double>& records);

}  // namespace vornsim::sources
