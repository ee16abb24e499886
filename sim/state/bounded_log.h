// A log that keeps the last entries of a fixed-size ring and counts the ones
// it let go, so that a root that runs for days holds as much as one that
// just started.  Plain data: it lives in the mapped state of a root.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace vornsim::state {

template <typename Entry, std::size_t Capacity>
struct BoundedLog {
    static_assert(std::is_trivially_copyable_v<Entry>);

    std::uint64_t added;       // entries ever added; entry n sits at n % Capacity
    std::uint64_t first_kept;  // the number of the oldest entry still kept
    std::uint64_t limit;       // how many are kept, at most Capacity
    Entry ring[Capacity];

    void add(const Entry& entry) {
        ring[added % Capacity] = entry;
        ++added;
        first_kept = std::max(first_kept, added - std::min(added, limit));
    }

    // Keeps at most `entries` from now on, letting the oldest go at once.
    void set_limit(std::uint64_t entries) {
        limit = std::min<std::uint64_t>(entries, Capacity);
        first_kept = std::max(first_kept, added - std::min(added, limit));
    }

    // Entries let go so far: the number of the oldest kept one.
    std::uint64_t dropped() const { return first_kept; }

    std::vector<Entry> kept() const {
        std::vector<Entry> entries;
        entries.reserve(added - first_kept);
        for (std::uint64_t n = first_kept; n < added; ++n) {
            entries.push_back(ring[n % Capacity]);
        }
        return entries;
    }
};

}  // namespace vornsim::state
