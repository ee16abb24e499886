/*
 * Creates and inspects a ring of simulated units kept in a ring mapping inside one directory, and
 * attaches sim roots to units of that ring. make builds a configuration from defaults, an optional
 * ring file and an explicit unit count, then writes the mapping. root and join point a sim root at
 * one unit index by writing the ring's absolute path and that index into the root's shared state,
 * then switching its stream source to the ring. The readers lock the ring mapping anew on each
 * call.
 */
#include "vornsim/ring_control.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "ring/ring.h"
#include "state/ring_state.h"
#include "state/shared_state.h"

namespace vornsim {
namespace fs = std::filesystem;

bool RingControl::exists(const fs::path& dir) {
    return fs::exists(state::RingMapping::file(dir));
}

RingControl RingControl::make(const fs::path& dir, const RingSetup& setup) {
    // The default configuration is built for the requested count, or for 16 units when none is
    // given. The count is applied again after the file so that it wins: with units set to 8, a
    // file giving 12 still yields 8.
    ring::RingConfig config = ring::default_ring_config(setup.units.value_or(16));
    ring::apply_ring_file(config, setup.ring_file);
    if (setup.units) {
        config.units = *setup.units;  // over the file's
    }
    state::RingMapping::make(dir, config, setup.seed, setup.buffer_records);
    return RingControl(dir);
}

// The path is made absolute because join copies it into roots that may be used from another
// working directory.
RingControl::RingControl(const fs::path& dir) : dir_(fs::absolute(dir)) {
    state::RingMapping probe(dir_);  // refuses a directory without a ring
}

std::uint32_t RingControl::units() const {
    return state::ring_of(dir_).lock().units();
}

SimRoot RingControl::root(std::uint32_t index) const {
    if (index >= units()) {
        throw std::invalid_argument("no unit " + std::to_string(index) + " in a ring of " +
                                    std::to_string(units()));
    }
    // Example: index 7 names "unit-007". The root is adopted, so it is not removed when the
    // SimRoot is destroyed.
    char name[32];
    std::snprintf(name, sizeof name, "unit-%03u", index);
    SimRoot root = SimRoot::adopt(dir_ / name);
    join(root, index);
    return root;
}

void RingControl::join(const SimRoot& root, std::uint32_t index) const {
    if (index >= units()) {
        throw std::invalid_argument("no unit " + std::to_string(index) + " in a ring of " +
                                    std::to_string(units()));
    }
    const std::string dir = dir_.string();
    // The comparison is >= because the fixed field must keep a terminating zero; the memset below
    // clears every byte past the path.
    if (dir.size() >= sizeof(state::RingMembership::dir)) {
        throw std::invalid_argument("the ring's path is too long: " + dir);
    }
    const state::LockedState shared = root.state()->lock();
    shared->ring.member = 1;
    shared->ring.index = index;
    std::memset(shared->ring.dir, 0, sizeof shared->ring.dir);
    std::memcpy(shared->ring.dir, dir.data(), dir.size());
    // Switching to the ring rewinds the stream position and drops any carried record, so reads
    // start afresh from the ring.
    shared->stream.source.kind = state::SourceKind::ring;
    shared->stream.position = 0;
    shared->stream.carried.present = 0;
}

double RingControl::response(unsigned plane, std::uint32_t at, std::uint32_t from) const {
    const auto ring = state::ring_of(dir_).lock();
    if (plane > 1 || at >= ring.units() || from >= ring.units()) {
        throw std::invalid_argument("no such plane or unit");
    }
    return ring.header().model.response[plane][at][from];
}

std::uint64_t RingControl::records_made() const {
    return state::ring_of(dir_).lock().header().made;
}

std::uint64_t RingControl::dropped_records(std::uint32_t index) const {
    const auto ring = state::ring_of(dir_).lock();
    // An out-of-range index gives 0 here rather than throwing, unlike response.
    return index < ring.units() ? ring.counters(index).dropped : 0;
}

}  // namespace vornsim
