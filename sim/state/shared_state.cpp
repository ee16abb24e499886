#include "state/shared_state.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "state/ring_state.h"
#include "state/root_layout.h"
#include "state/state_file.h"
#include "unit/unit.h"

namespace vornsim::state {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMagic = 0x31657461'74536d56;  // "VmState1"

void check(int error, const char* what) {
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), what);
    }
}

void init_mutex(pthread_mutex_t& mutex) {
    pthread_mutexattr_t attributes;
    check(pthread_mutexattr_init(&attributes), "cannot set up the state's lock");
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    const int error = pthread_mutex_init(&mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    check(error, "cannot set up the state's lock");
}

// What a fresh root starts with: the ramp on the stream, the unit with its
// defaults and seed 0 behind the mailbox, empty logs keeping the default
// number of entries.
void init_state(SharedState& state) {
    state.magic = kMagic;
    state.size = sizeof(SharedState);
    init_mutex(state.mutex);
    state.stream.source.kind = SourceKind::generator;
    state.stream.source.generator = {Shape::ramp, -1, 1.0, 0};
    state.stream.pacing.buffer_records = kDefaultBufferRecords;
    state.stream.reads.set_limit(kDefaultLogLimit);
    state.mailbox.exchanges.set_limit(kDefaultLogLimit);
    state.calibration_opens.set_limit(kDefaultLogLimit);
    unit::start(state.unit, unit::default_config(), 0);
}

void* map_whole(int fd, const fs::path& path) {
    void* const mapped =
        ::mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        throw_file_error("cannot map", path);
    }
    return mapped;
}

// Made whole under a private name and linked into place, so that no process
// ever maps a state that is still being set up.
void create_if_missing(const fs::path& path) {
    if (::access(path.c_str(), F_OK) == 0) {
        return;
    }
    // The control directory and the state are this account's alone.
    if (::mkdir(path.parent_path().c_str(), 0700) != 0 && errno != EEXIST) {
        throw_file_error("cannot create", path.parent_path());
    }
    std::string staging = path.string() + ".XXXXXX";
    const int fd = ::mkstemp(staging.data());
    if (fd < 0) {
        throw_file_error("cannot create", staging);
    }
    try {
        if (::fchmod(fd, 0600) != 0) {
            throw_file_error("cannot set the mode of", staging);
        }
        // The space is reserved now, so that a full file system shows here
        // as an error, not later as SIGBUS in every process of the root.
        if (const int error = ::posix_fallocate(fd, 0, sizeof(SharedState)); error != 0) {
            errno = error;
            throw_file_error("cannot reserve space for", path);  // named as the root knows it
        }
        auto* const state = static_cast<SharedState*>(map_whole(fd, staging));
        init_state(*state);
        ::munmap(state, sizeof(SharedState));
        if (::link(staging.c_str(), path.c_str()) != 0 && errno != EEXIST) {
            throw_file_error("cannot install", path);
        }
    } catch (...) {
        ::close(fd);
        ::unlink(staging.c_str());
        throw;
    }
    ::close(fd);
    ::unlink(staging.c_str());
}

// A ring that cannot be opened fails the reads and exchanges that need it,
// with its own reason.
bool place_in_ring_whole(const RingMembership& ring) {
    try {
        return ring.index < ring_of(ring.dir).units();
    } catch (const std::exception&) {
        return true;
    }
}

template <typename Entry, std::size_t Capacity>
bool log_whole(const BoundedLog<Entry, Capacity>& log) {
    return log.limit <= Capacity && log.first_kept <= log.added &&
           log.added - log.first_kept <= log.limit;
}

// What of the counts and indices that the processes of the root use to
// reach into the state is out of its bounds; empty when none is.  A state
// that another account or a stray write damaged gives this error, never an
// access outside the mapping or a loop without end.
std::string damage(const SharedState& state) {
    const StreamState& stream = state.stream;
    if (stream.faults.count > kFaultCapacity) {
        return "the count of queued stream faults";
    }
    if (static_cast<std::uint32_t>(stream.source.kind) > static_cast<std::uint32_t>(SourceKind::ring) ||
        static_cast<std::uint32_t>(stream.source.generator.shape) >
            static_cast<std::uint32_t>(Shape::cosine) ||
        stream.source.generator.slot < -1 ||
        stream.source.generator.slot >= static_cast<std::int32_t>(vorn::kSlotsPerRecord)) {
        return "the stream's source";
    }
    if (stream.carried.present > 1) {
        return "the carried record";
    }
    if (stream.pacing.realtime > 1 || stream.pacing.buffer_records < 1) {
        return "the pacing of the unit";
    }
    if (const char* damaged = unit::damage(state.unit)) {
        return std::string("the unit's ") + damaged;
    }
    // Making the taken records must end, and within what one read takes.
    const TakenRecords& taken = stream.taken;
    if (taken.pending > 1 || taken.carry_last > 1 ||
        (taken.pending &&
         (taken.end_record < state.unit.next_record ||
          static_cast<std::uint64_t>(taken.end_record) - static_cast<std::uint64_t>(state.unit.next_record) >
              kMostRecordsOfARead))) {
        return "the records a read took";
    }
    if (state.ring.member > 1 || std::memchr(state.ring.dir, '\0', sizeof state.ring.dir) == nullptr) {
        return "the ring it belongs to";
    }
    if (state.ring.member && !place_in_ring_whole(state.ring)) {
        return "its unit's place in the ring";
    }
    if (state.mailbox.result_count > kScriptedResultCapacity) {
        return "the count of scripted mailbox results";
    }
    if (state.mailbox.reply_count > kScriptedReplyCapacity) {
        return "the count of scripted mailbox replies";
    }
    for (std::uint64_t i = 0; i < state.mailbox.reply_count; ++i) {
        const ScriptedReply& reply = state.mailbox.replies[i];
        if (reply.length > sizeof reply.bytes || reply.offset + reply.length > 32) {
            return "scripted mailbox reply " + std::to_string(i);
        }
    }
    if (!log_whole(stream.reads) || !log_whole(state.mailbox.exchanges) ||
        !log_whole(state.calibration_opens)) {
        return "the counts of a log";
    }
    return {};
}

// Records the unit makes at a time when it makes the taken ones.
constexpr std::size_t kRecordsPerStep = 4096;

}  // namespace

unit::UnitState& settled_unit(SharedState& state) {
    TakenRecords& taken = state.stream.taken;
    if (!taken.pending) {
        return state.unit;
    }
    std::vector<double> scratch(kRecordsPerStep * vorn::kSlotsPerRecord);
    while (state.unit.next_record < taken.end_record) {
        const auto records = std::min<std::uint64_t>(
            kRecordsPerStep, static_cast<std::uint64_t>(taken.end_record - state.unit.next_record));
        unit::produce(state.unit, std::span(scratch).first(records * vorn::kSlotsPerRecord));
    }
    end_taking(state);
    return state.unit;
}

void end_taking(SharedState& state) {
    if (state.stream.taken.carry_last) {
        state.stream.carried.present = 1;
        std::copy(std::begin(state.unit.last_record), std::end(state.unit.last_record),
                  state.stream.carried.slots);
    }
    state.stream.taken.pending = 0;
}

LockedState::LockedState(SharedState& state) : state_(state) {
    const int error = pthread_mutex_lock(&state_.mutex);
    if (error == EOWNERDEAD) {
        // Its holder died mid-step: what it wrote stays, and the root goes on.
        pthread_mutex_consistent(&state_.mutex);
    } else {
        check(error, "cannot lock the sim root's state");
    }
    if (const std::string damaged = damage(state_); !damaged.empty()) {
        pthread_mutex_unlock(&state_.mutex);
        throw std::runtime_error("the sim root's state is damaged (" + damaged +
                                 " is out of bounds); make a fresh root");
    }
}

LockedState::~LockedState() {
    pthread_mutex_unlock(&state_.mutex);
}

StateMapping::StateMapping(const fs::path& root) : root_(root) {
    if (const std::string problem = root_problem(root); !problem.empty()) {
        throw std::runtime_error("refusing the sim root: " + problem);
    }
    const fs::path path = layout::state_file(root);
    create_if_missing(path);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        throw_file_error("cannot open", path);
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_size != static_cast<off_t>(sizeof(SharedState))) {
        ::close(fd);
        errno = EINVAL;
        throw_file_error("not the state of this stand-in's version:", path);
    }
    void* mapped = nullptr;
    try {
        mapped = map_whole(fd, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    state_ = static_cast<SharedState*>(mapped);
    if (state_->magic != kMagic || state_->size != sizeof(SharedState)) {
        ::munmap(state_, sizeof(SharedState));
        errno = EINVAL;
        throw_file_error("not the state of this stand-in's version:", path);
    }
}

StateMapping::~StateMapping() {
    ::munmap(state_, sizeof(SharedState));
}

}  // namespace vornsim::state
