// vornctl loads the library only when a command is about to reach the unit:
// help, the version, the manual page and usage errors never load it, so they
// open no device and create no lock file.  The library's functions are
// called by their usual names; each is bound at its first call.
#pragma once

namespace vornctl {

// Loads libvorn_if.so.1 once; a Failure when it cannot be loaded.
void load_unit_library();

// The library's process-wide globals, valid once it is loaded.
struct UnitGlobals {
    int* fd_DMA;
    int* fd_Mbox;
    int* fd_Lock;
    int* SAMP_FREQ;
};
const UnitGlobals& unit_globals();

}  // namespace vornctl
