// Cost of one library call from C++: the baseline of the Python bindings'
// cost.  Prints "CALL SECONDS_PER_CALL" as its last line.
//
//   vorn_call_cost positions|spectrum|level REPEAT
//
// "level" (getLockStatus) does no I/O, so it shows the fixed cost of a call.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vorn_if.h"

namespace {

constexpr uint32_t kPositionSamples = 2048;
constexpr int kSpectrumBins = 1025;

}  // namespace

int main(int argc, char** argv) {
    const std::string call = argc == 3 ? argv[1] : "";
    const int repeat = argc == 3 ? std::atoi(argv[2]) : 0;
    if ((call != "positions" && call != "spectrum" && call != "level") || repeat <= 0) {
        std::fprintf(stderr, "usage: %s positions|spectrum|level REPEAT\n", argv[0]);
        return 2;
    }
    std::vector<double> x(kPositionSamples), y(kPositionSamples), i0(kPositionSamples);
    std::vector<double> amplitude(kSpectrumBins), frequency(kSpectrumBins);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeat; ++i) {
        int result = 0;
        if (call == "positions") {
            result = getPosArray(x.data(), y.data(), i0.data(), kPositionSamples) -
                     static_cast<int>(kPositionSamples);
        } else if (call == "spectrum") {
            result = getFFT(2, amplitude.data(), frequency.data(), 1);
        } else {
            // Kept from being optimised away by the volatile store.
            volatile int level = getLockStatus();
            result = level == LEVEL_VIEW ? 0 : 1;
        }
        if (result != 0) {
            std::fprintf(stderr, "vorn_call_cost: %s failed\n", call.c_str());
            return 1;
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%s %.9g\n", call.c_str(), elapsed.count() / repeat);
    return 0;
}
