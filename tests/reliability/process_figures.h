// What a process holds, for the leak checks of the storm and the soak.
#pragma once

#include <string>

namespace vornreliability {

struct Holdings {
    long descriptors = 0;
    long long heap_bytes = 0;  // in use by malloc; 0 where an allocator of a sanitizer replaces it
    long long resident_kib = 0;

    static Holdings now();
};

// Empty when `after` holds no more than `before` beyond what a run may
// settle into; else what grew.
std::string growth(const Holdings& before, const Holdings& after);

}  // namespace vornreliability
