// The library linked in rather than loaded: for a build of vornctl's
// commands that carries the library's own sources (the fuzz harness).
#include "common/unit_library.h"

#include "vorn_if.h"

namespace vornctl {

void load_unit_library() {}

const UnitGlobals& unit_globals() {
    static const UnitGlobals globals{&fd_DMA, &fd_Mbox, &fd_Lock, &SAMP_FREQ};
    return globals;
}

}  // namespace vornctl
