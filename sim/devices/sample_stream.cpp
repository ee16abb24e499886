#include "devices/sample_stream.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <variant>

#include "sources/generator.h"
#include "sources/record_file.h"
#include "state/root_layout.h"
#include "vorn_protocol/record.h"

namespace vornsim::sample_stream {
namespace {

using state::SharedState;
using state::SourceKind;
using state::StreamFault;

constexpr std::size_t kRecordBytes = vorn::kSampleRecordSize;

// The record file this process has mapped, and which installation it is.
// Only touched under the root's lock, which serialises every thread.
struct MappedRecordFile {
    const state::StateMapping* root = nullptr;
    std::uint64_t generation = 0;
    std::shared_ptr<const sources::RecordFile> file;
};
MappedRecordFile g_record_file;

std::shared_ptr<const sources::RecordFile> current_record_file(const state::StateMapping& root,
                                                               const SharedState& shared) {
    const std::uint64_t generation = shared.stream.source.record_file_generation;
    if (g_record_file.root != &root || g_record_file.generation != generation ||
        !g_record_file.file) {
        g_record_file = {&root, generation,
                         std::make_shared<sources::RecordFile>(layout::records_file(root.root()))};
    }
    return g_record_file.file;
}

std::optional<StreamFault> take_fault(SharedState& shared) {
    state::FaultQueue& faults = shared.stream.faults;
    if (faults.count == 0) {
        return std::nullopt;
    }
    const StreamFault fault = faults.ring[faults.first % state::kFaultCapacity];
    ++faults.first;
    --faults.count;
    return fault;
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
    state::GeneratorSetting generator{};
    std::shared_ptr<const sources::RecordFile> records;
};

struct Failure {
    int error;
};

std::variant<Delivery, Failure> settle(const state::StateMapping& root, const void* buffer,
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
    const std::optional<StreamFault> fault = take_fault(*shared);
    if (fault && fault->kind == state::FaultKind::fail) {
        return fail(static_cast<int>(fault->value));
    }
    Delivery delivery;
    delivery.bytes = size / kRecordBytes * kRecordBytes;
    if (fault) {
        delivery.bytes = std::min<std::uint64_t>(delivery.bytes, fault->value);
    }
    delivery.first_record = stream.position;
    if (stream.source.kind == SourceKind::record_file) {
        delivery.records = current_record_file(root, *shared);
    } else {
        delivery.generator = stream.source.generator;
    }
    stream.position += delivery.bytes / kRecordBytes;
    stream.reads.add({size, static_cast<std::int64_t>(delivery.bytes)});
    return delivery;
}

ssize_t serve(const state::StateMapping& root, void* buffer, std::size_t size) {
    auto settled = settle(root, buffer, size);
    if (const auto* failure = std::get_if<Failure>(&settled)) {
        errno = failure->error;
        return -1;
    }
    const Delivery& delivery = std::get<Delivery>(settled);
    auto* bytes = static_cast<std::byte*>(buffer);
    if (delivery.records) {
        delivery.records->copy(delivery.first_record, bytes, delivery.bytes);
    } else {
        sources::generate(delivery.generator, delivery.first_record, bytes, delivery.bytes);
    }
    return static_cast<ssize_t>(delivery.bytes);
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
