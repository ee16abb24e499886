/*
 * Makes, maps and locks the ring file shared by a ring's processes. Its layout is a header, then
 * every unit's state, then per-unit counters, then buffers in which each ring record's units lie
 * side by side; layout_of computes these offsets. make builds the file under a temporary name with
 * a robust, process-shared mutex and links it into place. RingMapping maps an existing file after
 * checking it, and every access to the contents goes through Locked, which holds the mutex and
 * checks the header again. take makes ring records on demand and copies one unit's records out.
 */
#include "state/ring_state.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <memory>
#include <vector>

#include "state/state_file.h"

namespace vornsim::state {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kRingMagic = 0x31676e69'52736d56;  // "VmsRing1"
constexpr std::size_t kSlots = vorn::kSlotsPerRecord;
// Each unit's buffer holds at most 2^24 records, the bound make's message spells out as 16777216.
constexpr std::uint64_t kMostBufferRecords = std::uint64_t{1} << 24;

// Rounds up to a multiple of 64: 65 gives 128, 64 stays 64.
constexpr std::size_t aligned(std::size_t bytes) {
    return (bytes + 63) / 64 * 64;
}

struct Layout {
    std::size_t states;
    std::size_t counters;
    std::size_t buffers;
    std::size_t size;
};

// Offsets from the file's start; only the buffers, which end the file, are unpadded, so
// layout.size is the exact file size.
Layout layout_of(std::uint64_t units, std::uint64_t buffer_records) {
    Layout layout{};
    layout.states = aligned(sizeof(RingHeader));
    layout.counters = layout.states + aligned(units * sizeof(unit::UnitState));
    layout.buffers = layout.counters + aligned(units * sizeof(RingUnitCounters));
    layout.size = layout.buffers + units * buffer_records * kSlots * sizeof(double);
    return layout;
}

// pthread calls return an error number rather than setting errno, so that number is thrown
// directly.
void check(int error, const char* what) {
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), what);
    }
}

// Why a mapped ring's header cannot be used, or empty when it can: what the
// file was made with must still add up to the file's size.
std::string header_problem(const RingHeader& header, std::size_t size) {
    const std::uint64_t units = header.model.config.units;
    // The magic and the recorded size are checked before any count is trusted.
    if (header.magic != kRingMagic || header.size != size) {
        return "its header is not a ring's of this stand-in's version";
    }
    // Units and buffer_records are bounded before layout_of multiplies them, and the layout
    // rebuilt from them must match the file's size exactly.
    if (units < 1 || units > ring::kMaxUnits || header.buffer_records < 1 ||
        header.buffer_records > kMostBufferRecords || layout_of(units, header.buffer_records).size != size) {
        return "its units (" + std::to_string(units) + ") and buffer (" +
               std::to_string(header.buffer_records) + " records) do not fit its size";
    }
    return {};
}

std::byte* map_file(int fd, std::size_t size, const fs::path& path) {
    // Shared and writable, so every process's changes land in the one file.
    void* const mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        throw_file_error("cannot map", path);
    }
    return static_cast<std::byte*>(mapped);
}

// One ring record for every unit, made in place in the buffers, where the
// records of all units for one ring record lie side by side; a unit whose
// buffer is full lets its oldest record go.
void advance(const RingMapping::Locked& ring) {
    RingHeader& header = ring.header();
    const std::uint32_t units = ring.units();
    for (std::uint32_t i = 0; i < units; ++i) {
        RingUnitCounters& counters = ring.counters(i);
        // A full buffer: made - taken equals its capacity. Counting its oldest record as taken
        // frees the row the new record overwrites; with capacity 4, made 10 and taken 6, taken
        // becomes 7 and record 10 lands in row 10 % 4 = 2, which held record 6.
        if (header.made - counters.taken == header.buffer_records) {
            ++counters.taken;
            ++counters.dropped;
        }
    }
    // buffered(0, made) is the start of ring record made's row, so the span covers every unit's
    // slots for the model to fill.
    ring::produce_ring_record(header.model, ring.unit_states(),
                              std::span(ring.buffered(0, header.made), units * kSlots));
    ++header.made;
}

}  // namespace

fs::path RingMapping::file(const fs::path& dir) {
    return dir / "ring.state";
}

void RingMapping::make(const fs::path& dir, const ring::RingConfig& config, std::uint64_t seed,
                       std::uint64_t buffer_records) {
    // The same bounds header_problem applies, so a ring made here always passes the checks made on
    // mapping and locking.
    if (buffer_records < 1 || buffer_records > kMostBufferRecords) {
        throw std::invalid_argument("a ring's buffer holds 1 to 16777216 records");
    }
    if (config.units < 1 || config.units > ring::kMaxUnits) {
        throw std::invalid_argument("a ring has 1 to " + std::to_string(ring::kMaxUnits) + " units");
    }
    const Layout layout = layout_of(config.units, buffer_records);
    fs::create_directories(dir);
    const fs::path path = file(dir);
    // The staging file sits beside path, so the link below stays on one file system.
    std::string staging = path.string() + ".XXXXXX";
    const int fd = ::mkstemp(staging.data());
    if (fd < 0) {
        throw_file_error("cannot create", staging);
    }
    std::byte* base = nullptr;
    try {
        // Closed to other accounts, as a root's state is, and its space
        // reserved now, so that a full file system is an error here rather
        // than a SIGBUS in a reader later.
        if (::fchmod(fd, 0600) != 0) {
            throw_file_error("cannot set the mode of", staging);
        }
        if (const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(layout.size)); error != 0) {
            errno = error;
            throw_file_error("cannot reserve space for", path);
        }
        base = map_file(fd, layout.size, staging);
        auto& header = *reinterpret_cast<RingHeader*>(base);
        auto* states = reinterpret_cast<unit::UnitState*>(base + layout.states);
        // The model and unit states are filled in first; the header fields follow.
        ring::start_ring(header.model, std::span(states, config.units), config, seed);
        header.magic = kRingMagic;
        header.size = layout.size;
        header.buffer_records = buffer_records;
        header.made = 0;
        pthread_mutexattr_t attributes;
        check(pthread_mutexattr_init(&attributes), "cannot set up the ring's lock");
        // Process-shared because the mutex lives in the shared mapping; robust so a holder that
        // dies leaves EOWNERDEAD to the next locker instead of a lock held forever.
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        const int error = pthread_mutex_init(&header.mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
        check(error, "cannot set up the ring's lock");
        ::munmap(base, layout.size);
        base = nullptr;
        // The finished file appears at path whole; link fails when path already exists, so an
        // existing ring is never replaced.
        if (::link(staging.c_str(), path.c_str()) != 0) {
            throw_file_error("cannot install", path);
        }
    } catch (...) {
        if (base != nullptr) {
            ::munmap(base, layout.size);
        }
        ::close(fd);
        ::unlink(staging.c_str());
        throw;
    }
    ::close(fd);
    ::unlink(staging.c_str());
}

RingMapping::RingMapping(const fs::path& dir) : dir_(dir) {
    const fs::path path = file(dir);
    // O_NOFOLLOW refuses a symbolic link at path.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        throw_file_error("cannot open", path);
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        ::close(fd);
        throw_file_error("cannot examine", path);
    }
    if (std::string problem = private_file_problem(path, status); !problem.empty()) {
        ::close(fd);
        throw std::runtime_error(problem);
    }
    // A file shorter than a header cannot even be checked.
    if (status.st_size < static_cast<off_t>(sizeof(RingHeader))) {
        ::close(fd);
        errno = EINVAL;
        throw_file_error("not a ring of this stand-in's version:", path);
    }
    size_ = static_cast<std::size_t>(status.st_size);
    try {
        base_ = map_file(fd, size_, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    // Checked once mapped; a file that fails is unmapped before the throw.
    if (!header_problem(*reinterpret_cast<const RingHeader*>(base_), size_).empty()) {
        ::munmap(base_, size_);
        errno = EINVAL;
        throw_file_error("not a ring of this stand-in's version:", path);
    }
}

std::uint32_t RingMapping::units() const {
    return reinterpret_cast<const RingHeader*>(base_)->model.config.units;
}

RingMapping::~RingMapping() {
    ::munmap(base_, size_);
}

RingMapping::Locked RingMapping::lock() const {
    return Locked(base_, size_);
}

// The header is checked at each lock, so that a ring damaged since it was
// mapped is a clear error, never a division by zero or a reach past the file.
RingMapping::Locked::Locked(std::byte* base, std::size_t size) : base_(base) {
    const int error = pthread_mutex_lock(&header().mutex);
    // The previous holder died holding the lock; this call holds it now, and marking it consistent
    // keeps it usable. The header check below then catches a half-written header.
    if (error == EOWNERDEAD) {
        pthread_mutex_consistent(&header().mutex);
    } else {
        check(error, "cannot lock the ring's state");
    }
    if (std::string problem = header_problem(header(), size); !problem.empty()) {
        // A throwing constructor skips ~Locked, so the mutex is released here.
        pthread_mutex_unlock(&header().mutex);
        throw std::runtime_error("the ring's state is damaged: " + problem + "; make the ring again");
    }
}

RingMapping::Locked::~Locked() {
    pthread_mutex_unlock(&header().mutex);
}

std::span<unit::UnitState> RingMapping::Locked::unit_states() const {
    // Offsets are recomputed from the header on each call, never cached.
    const Layout layout = layout_of(units(), header().buffer_records);
    return {reinterpret_cast<unit::UnitState*>(base_ + layout.states), units()};
}

namespace {

void check_index(std::size_t index, std::uint32_t units) {
    if (index >= units) {
        throw std::out_of_range("no unit " + std::to_string(index) + " in a ring of " + std::to_string(units));
    }
}

}  // namespace

unit::UnitState& RingMapping::Locked::unit(std::size_t index) const {
    check_index(index, units());
    return unit_states()[index];
}

RingUnitCounters& RingMapping::Locked::counters(std::size_t index) const {
    check_index(index, units());
    const Layout layout = layout_of(units(), header().buffer_records);
    return reinterpret_cast<RingUnitCounters*>(base_ + layout.counters)[index];
}

double* RingMapping::Locked::buffered(std::size_t index, std::uint64_t number) const {
    const std::uint64_t capacity = header().buffer_records;
    const Layout layout = layout_of(units(), capacity);
    auto* buffers = reinterpret_cast<double*>(base_ + layout.buffers);
    // The row is number % capacity, then the unit within the row: with capacity 4 and 3 units,
    // record 9 of unit 1 sits at (1 * 3 + 1) * kSlots.
    return buffers + ((number % capacity) * units() + index) * kSlots;
}

void RingMapping::Locked::take(std::size_t index, std::size_t count, double* out) const {
    // advance keeps made - taken at most buffer_records, so a larger count would leave the loop
    // below running forever.
    if (count > header().buffer_records) {
        throw std::invalid_argument("a read of more records than the ring's buffer holds");
    }
    RingUnitCounters& counters = this->counters(index);
    // A taken count past made would make the unsigned difference below wrap.
    if (counters.taken > header().made) {
        throw std::runtime_error("the ring's state is damaged: unit " + std::to_string(index) + " took " +
                                 std::to_string(counters.taken) + " records of " +
                                 std::to_string(header().made) + " made; make the ring again");
    }
    // Each advance adds one record to every unit's buffer, so other units' buffers fill too and
    // may let records go.
    while (header().made - counters.taken < count) {
        advance(*this);
    }
    for (std::size_t k = 0; k < count; ++k) {
        std::memcpy(out + k * kSlots, buffered(index, counters.taken + k), kSlots * sizeof(double));
    }
    counters.taken += count;
}

const RingMapping& ring_of(const std::filesystem::path& dir) {
    // Mapped once per process and never unmapped, so that reads made by other
    // libraries' unload hooks still find it.
    static auto& mapped = *new std::vector<std::unique_ptr<RingMapping>>;
    // Directories are compared as paths, element by element, not as the same file on disk.
    for (const auto& ring : mapped) {
        if (ring->dir() == dir) {
            return *ring;
        }
    }
    mapped.push_back(std::make_unique<RingMapping>(dir));
    return *mapped.back();
}

}  // namespace vornsim::state
