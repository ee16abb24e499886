/*
 * Opens the unit's shared library with dlopen only when something first needs it, then resolves
 * its functions and global variables by their exported symbol names. Every lookup goes through
 * symbol, which calls load_unit_library first, so the first bound function or global to be used is
 * what loads the library. Load failures and missing symbols are both reported through fail
 * together with an install hint. Each forwarded function keeps its resolved pointer in a
 * function-local static, so it looks up its symbol once, at its first call. unit_globals resolves
 * the four globals once and hands back pointers into the library itself.
 */
#include "common/unit_library.h"

#include <dlfcn.h>

#include <string>

#include "common/failure.h"
#include "vorn_if.h"

namespace vornctl {
namespace {

// The name carries the major version; dlopen searches the loader's usual paths, LD_LIBRARY_PATH
// among them, which is why the hint mentions it.
constexpr const char* kLibrary = "libvorn_if.so.1";
constexpr const char* kInstallHint =
    "install the libvorn-if1 package, or set LD_LIBRARY_PATH to the library's directory";

// The handle shared by every lookup. It stays null until a load succeeds and is not closed
// anywhere in this code.
void* library = nullptr;

// Loads the library if needed and resolves name in it. A missing symbol is reported through fail,
// which names both the symbol and the library.
void* symbol(const char* name) {
    load_unit_library();
    void* found = dlsym(library, name);
    if (found == nullptr) {
        fail(std::string("finding ") + name + " in " + kLibrary, "it is not exported",
             "the library is not this version of libvorn_if; " + std::string(kInstallHint));
    }
    return found;
}

template <typename Function>
Function* bound(const char* name) {
    // With an object type such as int this yields a pointer to a global, and with a function type
    // such as int(char) a function pointer. Nothing checks that the type matches what the library
    // exports.
    return reinterpret_cast<Function*>(symbol(name));
}

}  // namespace

void load_unit_library() {
    // Repeated calls return at once once the handle is set.
    if (library != nullptr) {
        return;
    }
    // RTLD_NOW resolves all of the library's own references at load time, so a missing dependency
    // fails here and not during a later call. RTLD_LOCAL keeps its symbols out of the global
    // lookup used by libraries loaded afterwards.
    library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // dlerror is read right after the failed dlopen; when it returns null, fixed text stands
        // in its place.
        const char* reason = dlerror();
        fail(std::string("loading ") + kLibrary, reason != nullptr ? reason : "unknown reason",
             kInstallHint);
    }
}

const UnitGlobals& unit_globals() {
    // Built at the first call and reused afterwards. Because these pointers point into the
    // library, reads through them see the library's current values, such as a descriptor that a
    // later login opens.
    static const UnitGlobals globals{bound<int>("fd_DMA"), bound<int>("fd_Mbox"),
                                     bound<int>("fd_Lock"), bound<int>("SAMP_FREQ")};
    return globals;
}

}  // namespace vornctl

// Each function of the header that vornctl calls, forwarded to the loaded
// library under its exported name.
#define VORNCTL_FORWARD(result, name, symbol_name, parameters, arguments)              \
    result name parameters {                                                          \
        static auto* const function = vornctl::bound<result parameters>(symbol_name); \
        return function arguments;                                                    \
    }

// Symbols starting with _Z are the C++ mangled names of the declared signatures, for example
// getLock(const char*, const char*). The five position, current, FFT, statistics and SFP functions
// are looked up by their plain names. A symbol string and its parameter list must describe the
// same function, because the cast in bound does not check this.
VORNCTL_FORWARD(int, getLock, "_Z7getLockPKcS0_", (const char* n, const char* w), (n, w))
VORNCTL_FORWARD(int, getLockStatus, "_Z13getLockStatusv", (), ())
VORNCTL_FORWARD(int, releaseVornLock, "_Z15releaseVornLocki", (int fd), (fd))
VORNCTL_FORWARD(int, getBPMscaling, "_Z13getBPMscalingPdS_", (double* x, double* y), (x, y))
VORNCTL_FORWARD(int, getROCandROI, "_Z12getROCandROIPdS_S_S_S_",
                (double* a, double* b, double* c, double* d, double* e), (a, b, c, d, e))
VORNCTL_FORWARD(int, getPosArray, "getPosArray", (double* x, double* y, double* i0, uint32_t n),
                (x, y, i0, n))
VORNCTL_FORWARD(int, getCurrentArray, "getCurrentArray", (double* c, uint32_t n), (c, n))
VORNCTL_FORWARD(int, getFFT, "getFFT", (int c, double* a, double* f, int m), (c, a, f, m))
VORNCTL_FORWARD(int, getPosStats, "getPosStats",
                (int u, double* a, double* b, double* c, double* d, double* e, double* f),
                (u, a, b, c, d, e, f))
VORNCTL_FORWARD(int, getSFPinfo, "getSFPinfo",
                (int i, int16_t* a, int32_t* b, int32_t* c, int32_t* d), (i, a, b, c, d))
VORNCTL_FORWARD(int, setWindAvg, "_Z10setWindAvgcj", (char m, unsigned int v), (m, v))
VORNCTL_FORWARD(int, setCrossBar, "_Z11setCrossBarhhhhh",
                (unsigned char a, unsigned char b, unsigned char c, unsigned char d,
                 unsigned char e),
                (a, b, c, d, e))
VORNCTL_FORWARD(int, setBPMorient, "_Z12setBPMorienthh", (unsigned char a, unsigned char b),
                (a, b))
VORNCTL_FORWARD(int, setFBenable, "_Z11setFBenablei", (int e), (e))
VORNCTL_FORWARD(int, setPIDparams, "_Z12setPIDparamscdddddddd",
                (char c, double a, double b, double d, double e, double f, double g, double h,
                 double i),
                (c, a, b, d, e, f, g, h, i))
VORNCTL_FORWARD(int, setPIDconf, "_Z10setPIDconfc", (char c), (c))
VORNCTL_FORWARD(int, getPIDconf, "_Z10getPIDconfPc", (char* c), (c))
VORNCTL_FORWARD(int, setPIDoutSel, "_Z12setPIDoutSelhhh",
                (unsigned char a, unsigned char b, unsigned char c), (a, b, c))
VORNCTL_FORWARD(int, setROC, "_Z6setROCcdd", (char c, double u, double d), (c, u, d))
VORNCTL_FORWARD(int, setOffset, "_Z9setOffsetddd", (double a, double b, double c), (a, b, c))
VORNCTL_FORWARD(int, setSetpoint, "_Z11setSetpointcd", (char c, double v), (c, v))
VORNCTL_FORWARD(int, getSetpoint, "_Z11getSetpointcPd", (char c, double* v), (c, v))
VORNCTL_FORWARD(int, getPIDstatus, "_Z12getPIDstatusv", (), ())
VORNCTL_FORWARD(int, setCtrlReset, "_Z12setCtrlResetv", (), ())
