/*
 * Chooses where a root's simulated sample stream takes its records from, queues faults for
 * upcoming reads, and reads back the read log. There are three sources: a file of 256-byte
 * records, a waveform generator, or the unit itself. Every switch goes through start_source, which
 * also rewinds the stream position to zero. Record files are first written or copied to a staging
 * file beside the records file, then renamed into place while the lock is held. Faults wait in a
 * fixed-size circular queue, and each call locks the shared state once.
 */
#include "vornsim/stream_control.h"

#include <stdexcept>

#include "state/root_layout.h"
#include "state/shared_state.h"
#include "state/state_file.h"

namespace vornsim {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRecordBytes = sizeof(SampleRecord);
// Ties the 256-byte figure in serve_record_file's check and message to SampleRecord's actual size.
static_assert(kRecordBytes == 256);

// ramp is returned after the switch, so any value outside the listed enumerators also maps to
// ramp.
state::Shape shape_of(Waveform waveform) {
    switch (waveform) {
        case Waveform::constant: return state::Shape::constant;
        case Waveform::alternating: return state::Shape::alternating;
        case Waveform::cosine: return state::Shape::cosine;
        case Waveform::ramp: break;
    }
    return state::Shape::ramp;
}

void start_source(state::SharedState& shared, const state::StreamSource& source) {
    shared.stream.source = source;
    shared.stream.position = 0;
}

// Staged beside the records file and renamed into place under the lock, so
// that a read still copying from the file it was given keeps its records.
void install_records(const state::StateMapping& state, const fs::path& staged) {
    const state::LockedState shared = state.lock();
    // The staging file lies in the same directory as its target, so the rename replaces the
    // records file in one step.
    fs::rename(staged, layout::records_file(state.root()));
    state::StreamSource source = shared->stream.source;
    source.kind = state::SourceKind::record_file;
    // The generation rises on every install, even when the kind was already record_file, so each
    // install leaves a distinct value.
    ++source.record_file_generation;
    start_source(*shared, source);
}

// Example: a records file named X is staged as X.new.
fs::path staging_file(const fs::path& root) {
    return layout::records_file(root).string() + ".new";
}

void queue_fault(const state::StateMapping& state, const state::StreamFault& fault) {
    const state::LockedState shared = state.lock();
    state::FaultQueue& faults = shared->stream.faults;
    if (faults.count == state::kFaultCapacity) {
        throw std::length_error("too many read faults pending");
    }
    // The next slot is (first + count) modulo capacity. Example: with first at capacity - 1 and
    // one fault queued, the new fault goes to slot 0.
    faults.ring[(faults.first + faults.count) % state::kFaultCapacity] = fault;
    ++faults.count;
}

}  // namespace

SampleStreamControl::SampleStreamControl(const SimRoot& root)
    : root_(root.path()), state_(root.state()) {}

// The records' bytes are written as they lie in memory, and an empty span is refused.
void SampleStreamControl::serve_records(std::span<const SampleRecord> records) const {
    if (records.empty()) {
        throw std::invalid_argument("a stream of records needs at least one record");
    }
    const fs::path staged = staging_file(root_);
    replace_state_file(staged,
                       {reinterpret_cast<const char*>(records.data()), records.size_bytes()});
    install_records(*state_, staged);
}

void SampleStreamControl::serve_record_file(const fs::path& file) const {
    const std::uintmax_t size = fs::file_size(file);
    // The file must be a nonzero multiple of 256 bytes: 512 passes, 300 is refused. fs::file_size
    // throws for a missing file.
    if (size == 0 || size % kRecordBytes != 0) {
        throw std::invalid_argument(file.string() + " does not hold whole 256-byte records");
    }
    const fs::path staged = staging_file(root_);
    fs::copy_file(file, staged, fs::copy_options::overwrite_existing);
    install_records(*state_, staged);
}

void SampleStreamControl::serve(const StreamGenerator& generator) const {
    // The slot is checked before locking; an absent slot is stored as -1.
    if (generator.slot && *generator.slot >= kRecordSlots) {
        throw std::invalid_argument("a record has slots 0 to 31 only");
    }
    const state::LockedState shared = state_->lock();
    state::StreamSource source = shared->stream.source;
    source.kind = state::SourceKind::generator;
    source.generator = {shape_of(generator.waveform),
                        generator.slot ? static_cast<std::int32_t>(*generator.slot) : -1,
                        generator.amplitude, generator.bin};
    start_source(*shared, source);
}

// Only the kind changes, so the generator and record-file fields of the previous source are kept.
void SampleStreamControl::serve_unit() const {
    const state::LockedState shared = state_->lock();
    state::StreamSource source = shared->stream.source;
    source.kind = state::SourceKind::unit;
    start_source(*shared, source);
}

void SampleStreamControl::fail_next_read(int error_number) const {
    if (error_number <= 0) {
        throw std::invalid_argument("a failing read needs a positive errno");
    }
    // The errno is stored in the fault's unsigned value field, the same field cut_next_read uses
    // for its byte limit.
    queue_fault(*state_, {state::FaultKind::fail, static_cast<std::uint64_t>(error_number)});
}

// max_bytes is not checked, so a zero limit is queued as it stands.
void SampleStreamControl::cut_next_read(std::size_t max_bytes) const {
    queue_fault(*state_, {state::FaultKind::cut, max_bytes});
}

std::vector<StreamRead> SampleStreamControl::reads() const {
    std::vector<StreamRead> reads;
    for (const auto& read : state_->lock()->stream.reads.kept()) {
        reads.push_back({read.requested, read.delivered});
    }
    return reads;
}

// Counts every read made, including those the log no longer keeps.
std::uint64_t SampleStreamControl::read_count() const {
    return state_->lock()->stream.reads.added;
}

std::uint64_t SampleStreamControl::reads_dropped() const {
    return state_->lock()->stream.reads.dropped();
}

std::uint64_t SampleStreamControl::position() const {
    return state_->lock()->stream.position;
}

}  // namespace vornsim
