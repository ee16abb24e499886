/*
 * Starts the test binary again through the vornsim launcher unless VORNSIM_ROOT is already set,
 * which is how the relaunched copy knows to run normally.
 */
#include "stand_in.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace vorntest {

int run_under_stand_in(int argc, char** argv) {
    if (std::getenv("VORNSIM_ROOT") != nullptr) {
        return 0;
    }
    // /proc/self/exe gives the running binary's real path, whatever argv[0] says.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<char*> relaunch{const_cast<char*>(VORNSIM_LAUNCHER), const_cast<char*>("--"),
                                const_cast<char*>(self.c_str())};
    for (int i = 1; i < argc; ++i) {
        relaunch.push_back(argv[i]);
    }
    relaunch.push_back(nullptr);
    execv(VORNSIM_LAUNCHER, relaunch.data());
    // execv returns only on failure.
    std::fprintf(stderr, "cannot start %s: %s\n", VORNSIM_LAUNCHER, std::strerror(errno));
    return 127;
}

}  // namespace vorntest
