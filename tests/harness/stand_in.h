// Programs of the test suite run under the driver stand-in.
#pragma once

namespace vorntest {

// Returns when the process already runs under a sim root; otherwise starts
// the program again, with the same arguments, through the vornsim launcher,
// and returns only if that fails (with its exit code).
int run_under_stand_in(int argc, char** argv);

}  // namespace vorntest
