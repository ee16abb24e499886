#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>

namespace vornfuzz {

void fail(const char* what) {
    std::fprintf(stderr, "wrong value: %s\n", what);
    std::abort();
}

}  // namespace vornfuzz
