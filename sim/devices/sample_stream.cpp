#include "devices/sample_stream.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "sources/generator.h"
#include "sources/record_file.h"
#include "sources/unit_source.h"
#include "state/root_layout.h"
#include "vorn_protocol/record.h"

namespace vornsim::sample_stream {
namespace {

using state::SharedState;
using state::SourceKind;
using state::StreamFault;

constexpr std::size_t kRecordBytes = vorn::kSampleRecordSize;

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

// Records of a small read of the unit, made under the lock and copied out
// after it.
thread_local std::vector<double> t_unit_records;

const StreamFault* pending_fault(const SharedState& shared) {
    const state::FaultQueue& faults = shared.stream.faults;
    return faults.count == 0 ? nullptr : &faults.ring[faults.first % state::kFaultCapacity];
}

void drop_pending_fault(SharedState& shared) {
    ++shared.stream.faults.first;
    --shared.stream.faults.count;
}

// What one read delivers: settled under the root's lock, so that the records
// of concurrent reads never overlap, and copied afterwards, so that reads of
// several threads or processes copy side by side as they would from a
// device.  Nothing that can fail is left for the copy (a buffer the process
// cannot write faults there, as in any copy of its own), so a settled read is
// logged and the position moved past its records before they are copied.
// The records of a large read of the unit are taken under the lock and made
// during the copy, from the read's own copy of the unit (see
// state::TakenRecords): a process stopped in the middle of such a read holds
// no lock.
struct Delivery {
    std::size_t bytes = 0;
    std::uint64_t first_record = 0;
    SourceKind kind = SourceKind::generator;
    state::GeneratorSetting generator{};
    std::shared_ptr<const sources::RecordFile> records;
    std::shared_ptr<sources::UnitTaking> taking;  // a large read's records, made in the copy
};

struct Failure {
    int error;
};

// The records of a paced unit are not there yet: try again after this long.
struct Wait {
    std::int64_t ns;
};

// The one place that orders the stream's hooks: a queued fault comes before
// any source (a failed read takes no record from the unit), and a source set
// by a test or an option (generator, record file) stands in for the unit.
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
        if (const auto pause =
                sources::wait_for_records(*shared, delivery.bytes, sources::monotonic_ns())) {
            return Wait{*pause};
        }
    }
    if (delivery.kind == SourceKind::ring) {
        delivery.bytes = std::min<std::uint64_t>(delivery.bytes, sources::ring_read_limit(*shared));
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
            delivery.taking = sources::take_unit_records(*shared, delivery.bytes);
            if (!delivery.taking) {
                sources::make_unit_records(*shared, delivery.bytes, t_unit_records);
            }
            break;
        case SourceKind::ring:
            sources::make_ring_records(*shared, delivery.bytes, t_unit_records);
            break;
        case SourceKind::generator:
            delivery.generator = stream.source.generator;
            break;
    }
    stream.position += delivery.bytes / kRecordBytes;
    stream.reads.add({size, static_cast<std::int64_t>(delivery.bytes)});
    return delivery;
}

void copy_out(const state::StateMapping& root, const Delivery& delivery, std::byte* buffer) {
    switch (delivery.kind) {
        case SourceKind::record_file:
            delivery.records->copy(delivery.first_record, buffer, delivery.bytes);
            break;
        case SourceKind::unit:
            if (delivery.taking) {
                sources::make_taken_records(root, *delivery.taking, buffer);
                break;
            }
            [[fallthrough]];
        case SourceKind::ring:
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
        copy_out(root, delivery, static_cast<std::byte*>(buffer));
        return static_cast<ssize_t>(delivery.bytes);
    }
}

}  // namespace

ssize_t read(const state::StateMapping& root, void* buffer, std::size_t size) {
    // The kernel hands a driver at most kMostBytesOfARead of one read.  A
    // read that delivers leaves errno as the caller had it, as a driver's
    // does; the stand-in's own operations must not show in it.
    const int caller_errno = errno;
    try {
        const ssize_t delivered = serve(root, buffer, std::min(size, state::kMostBytesOfARead));
        if (delivered >= 0) {
            errno = caller_errno;
        }
        return delivered;
    } catch (const std::exception&) {
        errno = EIO;
        return -1;
    }
}

}  // namespace vornsim::sample_stream
