#include "devices/sample_stream.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "sources/generator.h"
#include "sources/record_file.h"
#include "state/root_layout.h"
#include "unit/unit.h"
#include "vorn_protocol/record.h"

namespace vornsim::sample_stream {
namespace {

using state::SharedState;
using state::SourceKind;
using state::StreamFault;

constexpr std::size_t kRecordBytes = vorn::kSampleRecordSize;
constexpr std::size_t kSlots = vorn::kSlotsPerRecord;

std::size_t records_touched(std::size_t bytes) {
    return (bytes + kRecordBytes - 1) / kRecordBytes;
}

std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The record file this process has mapped, and which installation it is.
// Only touched under the root's lock, which serialises every thread; never
// destroyed, so that reads made by other libraries' unload hooks still work.
struct MappedRecordFile {
    const state::StateMapping* root = nullptr;
    std::uint64_t generation = 0;
    std::shared_ptr<const sources::RecordFile> file;
};

std::shared_ptr<const sources::RecordFile> current_record_file(const state::StateMapping& root,
                                                               const SharedState& shared) {
    static auto& mapped = *new MappedRecordFile;
    const std::uint64_t generation = shared.stream.source.record_file_generation;
    if (mapped.root != &root || mapped.generation != generation || !mapped.file) {
        mapped = {&root, generation,
                  std::make_shared<sources::RecordFile>(layout::records_file(root.root()))};
    }
    return mapped.file;
}

// Records of the unit, made under the lock and copied out after it.
thread_local std::vector<double> t_unit_records;

const StreamFault* pending_fault(const SharedState& shared) {
    const state::FaultQueue& faults = shared.stream.faults;
    return faults.count == 0 ? nullptr : &faults.ring[faults.first % state::kFaultCapacity];
}

void drop_pending_fault(SharedState& shared) {
    ++shared.stream.faults.first;
    --shared.stream.faults.count;
}

// Paced by the wall clock, the unit has made a record every 1/rate seconds
// since it started; those that no read took within the buffer are made and
// let go, so that the unit's own state moves on as it would.
std::uint64_t records_due(const SharedState& shared, std::int64_t now_ns) {
    const double elapsed_s = static_cast<double>(now_ns - shared.stream.pacing.start_ns) * 1e-9;
    return static_cast<std::uint64_t>(std::max(0.0, elapsed_s * shared.unit.config.rate_hz));
}

void drop_unread_records(SharedState& shared, std::uint64_t due) {
    state::Pacing& pacing = shared.stream.pacing;
    const std::uint64_t made = unit::records_produced(shared.unit);
    if (due <= made + pacing.buffer_records) {
        return;
    }
    std::uint64_t excess = due - made - pacing.buffer_records;
    pacing.dropped_records += excess;
    std::vector<double> scratch;
    while (excess > 0) {
        const std::uint64_t chunk = std::min<std::uint64_t>(excess, 4096);
        scratch.resize(chunk * kSlots);
        unit::produce(shared.unit, scratch);
        excess -= chunk;
    }
}

// The unit's next records for `bytes`, a record cut short by the read before
// first; a record this read cuts short is kept for the read after.
void make_unit_records(SharedState& shared, std::size_t bytes) {
    state::CarriedRecord& carried = shared.stream.carried;
    if (bytes == 0) {
        return;
    }
    t_unit_records.resize(records_touched(bytes) * kSlots);
    std::span<double> records(t_unit_records);
    if (carried.present) {
        std::copy(std::begin(carried.slots), std::end(carried.slots), records.begin());
        records = records.subspan(kSlots);
    }
    unit::produce(shared.unit, records);
    carried.present = bytes % kRecordBytes != 0;
    if (carried.present) {
        std::copy(t_unit_records.end() - kSlots, t_unit_records.end(), carried.slots);
    }
}

// What one read delivers: settled under the root's lock, so that the records
// of concurrent reads never overlap, and copied afterwards, so that reads of
// several threads or processes copy side by side as they would from a
// device.  Nothing that can fail is left for the copy (a buffer the process
// cannot write faults there, as in any copy of its own), so a settled read is
// logged and the position moved past its records before they are copied.
struct Delivery {
    std::size_t bytes = 0;
    std::uint64_t first_record = 0;
    SourceKind kind = SourceKind::generator;
    state::GeneratorSetting generator{};
    std::shared_ptr<const sources::RecordFile> records;
};

struct Failure {
    int error;
};

// The records of a paced unit are not there yet: try again after this long.
struct Wait {
    std::int64_t ns;
};

std::variant<Delivery, Failure, Wait> settle(const state::StateMapping& root, const void* buffer,
                                             std::size_t size) {
    const state::LockedState shared = root.lock();
    state::StreamState& stream = shared->stream;
    const auto fail = [&](int error) {
        stream.reads.add({size, -1});
        return Failure{error};
    };
    if (buffer == nullptr && size > 0) {
        return fail(EFAULT);
    }
    const StreamFault* fault = pending_fault(*shared);
    if (fault != nullptr && fault->kind == state::FaultKind::fail) {
        const int error = static_cast<int>(fault->value);
        drop_pending_fault(*shared);
        return fail(error);
    }
    Delivery delivery;
    delivery.kind = stream.source.kind;
    delivery.bytes = size / kRecordBytes * kRecordBytes;
    if (fault != nullptr) {
        delivery.bytes = std::min<std::uint64_t>(delivery.bytes, fault->value);
    }
    if (delivery.kind == SourceKind::unit && stream.pacing.realtime) {
        // A read never waits for more than the buffer holds.
        delivery.bytes = std::min<std::uint64_t>(delivery.bytes,
                                                 stream.pacing.buffer_records * kRecordBytes);
        const std::int64_t now = monotonic_ns();
        const std::uint64_t due = records_due(*shared, now);
        drop_unread_records(*shared, due);
        const std::uint64_t wanted = records_touched(delivery.bytes) -
                                     std::min<std::uint64_t>(records_touched(delivery.bytes),
                                                             stream.carried.present);
        const std::uint64_t made = unit::records_produced(shared->unit);
        if (made + wanted > due) {
            const double missing = static_cast<double>(made + wanted - due);
            return Wait{static_cast<std::int64_t>(missing / shared->unit.config.rate_hz * 1e9) +
                        1};
        }
    }
    if (fault != nullptr) {
        drop_pending_fault(*shared);
    }
    delivery.first_record = stream.position;
    switch (delivery.kind) {
        case SourceKind::record_file:
            delivery.records = current_record_file(root, *shared);
            break;
        case SourceKind::unit:
            make_unit_records(*shared, delivery.bytes);
            break;
        case SourceKind::generator:
            delivery.generator = stream.source.generator;
            break;
    }
    stream.position += delivery.bytes / kRecordBytes;
    stream.reads.add({size, static_cast<std::int64_t>(delivery.bytes)});
    return delivery;
}

void copy_out(const Delivery& delivery, std::byte* buffer) {
    switch (delivery.kind) {
        case SourceKind::record_file:
            delivery.records->copy(delivery.first_record, buffer, delivery.bytes);
            break;
        case SourceKind::unit:
            std::memcpy(buffer, t_unit_records.data(), delivery.bytes);
            break;
        case SourceKind::generator:
            sources::generate(delivery.generator, delivery.first_record, buffer, delivery.bytes);
            break;
    }
}

// As a driver's read: it sleeps until its records exist, without holding the
// lock, and a signal that arrives meanwhile ends it with EINTR.
bool wait(const state::StateMapping& root, const Wait& wait, std::size_t size) {
    const timespec pause{static_cast<time_t>(wait.ns / 1'000'000'000),
                         static_cast<long>(wait.ns % 1'000'000'000)};
    if (clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr) != EINTR) {
        return true;
    }
    root.lock()->stream.reads.add({size, -1});
    return false;
}

ssize_t serve(const state::StateMapping& root, void* buffer, std::size_t size) {
    for (;;) {
        auto settled = settle(root, buffer, size);
        if (const auto* failure = std::get_if<Failure>(&settled)) {
            errno = failure->error;
            return -1;
        }
        if (const auto* pause = std::get_if<Wait>(&settled)) {
            if (!wait(root, *pause, size)) {
                errno = EINTR;
                return -1;
            }
            continue;
        }
        const Delivery& delivery = std::get<Delivery>(settled);
        copy_out(delivery, static_cast<std::byte*>(buffer));
        return static_cast<ssize_t>(delivery.bytes);
    }
}

}  // namespace

ssize_t read(const state::StateMapping& root, void* buffer, std::size_t size) {
    try {
        return serve(root, buffer, size);
    } catch (const std::exception&) {
        errno = EIO;
        return -1;
    }
}

}  // namespace vornsim::sample_stream
