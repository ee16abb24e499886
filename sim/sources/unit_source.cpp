#include "sources/unit_source.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "state/ring_state.h"
#include "unit/unit.h"
#include "vorn_protocol/record.h"

namespace vornsim::sources {
namespace {

constexpr std::size_t kRecordBytes = vorn::kSampleRecordSize;
constexpr std::size_t kSlots = vorn::kSlotsPerRecord;

std::uint64_t records_touched(std::size_t bytes) {
    return (bytes + kRecordBytes - 1) / kRecordBytes;
}

// Paced by the wall clock, the unit has made a record every 1/rate seconds
// since it started.
std::uint64_t records_due(const state::SharedState& shared, std::int64_t now_ns) {
    const double elapsed_s = static_cast<double>(now_ns - shared.stream.pacing.start_ns) * 1e-9;
    return static_cast<std::uint64_t>(std::max(0.0, elapsed_s * shared.unit.config.rate_hz));
}

// At most this many records are made and let go while the lock is held, so
// that a read after a long pause does not stall the root's other processes.
constexpr std::uint64_t kMostDroppedAtOnce = 16384;

// Whether records are still to be let go after this step.
bool drop_unread_records(state::SharedState& shared, std::uint64_t due) {
    state::Pacing& pacing = shared.stream.pacing;
    const std::uint64_t made = unit::records_produced(shared.unit);
    if (due <= made + pacing.buffer_records) {
        return false;
    }
    const std::uint64_t excess = due - made - pacing.buffer_records;
    const std::uint64_t now = std::min(excess, kMostDroppedAtOnce);
    std::vector<double> scratch(now * kSlots);
    unit::produce(shared.unit, scratch);
    pacing.dropped_records += now;
    return excess > now;
}

}  // namespace

std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::optional<std::int64_t> wait_for_records(state::SharedState& shared, std::size_t bytes,
                                             std::int64_t now_ns) {
    state::settled_unit(shared);
    const std::uint64_t due = records_due(shared, now_ns);
    if (drop_unread_records(shared, due)) {
        return 0;  // the rest after the lock was let go
    }
    const std::uint64_t touched = records_touched(bytes);
    const std::uint64_t wanted = touched - std::min<std::uint64_t>(touched, shared.stream.carried.present);
    const std::uint64_t made = unit::records_produced(shared.unit);
    if (made + wanted <= due) {
        return std::nullopt;
    }
    const double missing = static_cast<double>(made + wanted - due);
    return static_cast<std::int64_t>(missing / shared.unit.config.rate_hz * 1e9) + 1;
}

namespace {

// The records a read of `bytes` touches: first the record a read before cut
// short, then fresh ones from `make`; the last record, when this read cuts it
// short, is carried to the next.
template <typename Make>
void make_records(state::SharedState& shared, std::size_t bytes, std::vector<double>& records, Make make) {
    state::CarriedRecord& carried = shared.stream.carried;
    if (bytes == 0) {
        return;
    }
    records.resize(records_touched(bytes) * kSlots);
    std::span<double> fresh(records);
    if (carried.present) {
        std::copy(std::begin(carried.slots), std::end(carried.slots), fresh.begin());
        fresh = fresh.subspan(kSlots);
    }
    make(fresh);
    carried.present = bytes % kRecordBytes != 0;
    if (carried.present) {
        std::copy(records.end() - kSlots, records.end(), carried.slots);
    }
}

}  // namespace

void make_unit_records(state::SharedState& shared, std::size_t bytes, std::vector<double>& records) {
    unit::UnitState& current = state::settled_unit(shared);
    make_records(shared, bytes, records, [&current](std::span<double> fresh) { unit::produce(current, fresh); });
}

std::unique_ptr<UnitTaking> take_unit_records(state::SharedState& shared, std::size_t bytes) {
    state::CarriedRecord& carried = shared.stream.carried;
    const std::uint64_t touched = records_touched(bytes);
    const std::uint64_t fresh = touched - std::min<std::uint64_t>(touched, carried.present);
    if (fresh <= kMostRecordsMadeUnderLock) {
        return nullptr;
    }
    const unit::UnitState& current = state::settled_unit(shared);
    auto taking = std::make_unique<UnitTaking>();
    taking->bytes = bytes;
    taking->lead_present = carried.present;
    std::copy(std::begin(carried.slots), std::end(carried.slots), taking->lead);
    taking->unit = std::make_unique<unit::UnitState>(current);
    state::TakenRecords& taken = shared.stream.taken;
    taking->serial = ++taken.serial;
    taken.end_record = current.next_record + static_cast<std::int64_t>(fresh);
    taken.carry_last = bytes % kRecordBytes != 0;
    taken.pending = 1;
    carried.present = 0;  // until the taken records are made
    return taking;
}

void make_taken_records(const state::StateMapping& root, UnitTaking& taking, std::byte* buffer) {
    std::size_t done = 0;
    const auto deliver = [&](const double* records, std::size_t count) {
        const std::size_t bytes = std::min(count * kRecordBytes, taking.bytes - done);
        std::memcpy(buffer + done, records, bytes);
        done += bytes;
    };
    if (taking.lead_present) {
        deliver(taking.lead, 1);
    }
    std::vector<double> step(kMostRecordsMadeUnderLock * kSlots);
    while (done < taking.bytes) {
        const std::uint64_t records =
            std::min<std::uint64_t>(kMostRecordsMadeUnderLock, records_touched(taking.bytes - done));
        const std::span<double> made = std::span(step).first(records * kSlots);
        unit::produce(*taking.unit, made);
        deliver(made.data(), records);
    }
    const state::LockedState shared = root.lock();
    state::TakenRecords& taken = shared->stream.taken;
    if (!taken.pending || taken.serial != taking.serial) {
        return;  // another process made them and the unit has moved on
    }
    shared->unit = *taking.unit;
    state::end_taking(*shared);
}

std::size_t ring_read_limit(const state::SharedState& shared) {
    return state::ring_of(shared.ring.dir).lock().header().buffer_records * kRecordBytes;
}

void make_ring_records(state::SharedState& shared, std::size_t bytes, std::vector<double>& records) {
    make_records(shared, bytes, records, [&shared](std::span<double> fresh) {
        state::ring_of(shared.ring.dir).lock().take(shared.ring.index, fresh.size() / kSlots, fresh.data());
    });
}

}  // namespace vornsim::sources
