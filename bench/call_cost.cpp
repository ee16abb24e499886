// Cost of one library call from C++: the baseline of the Python bindings'
// cost.  Prints "CALL SECONDS_PER_CALL" as its last line.
//
//   vorn_call_cost positions|spectrum REPEAT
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
    if ((call != "positions" && call != "spectrum") || repeat <= 0) {
        std::fprintf(stderr, "usage: %s positions|spectrum REPEAT\n", argv[0]);
        return 2;
    }
    std::vector<double> x(kPositionSamples), y(kPositionSamples), i0(kPositionSamples);
    std::vector<double> amplitude(kSpectrumBins), frequency(kSpectrumBins);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeat; ++i) {
        const int result = call == "positions"
                               ? getPosArray(x.data(), y.data(), i0.data(), kPositionSamples) -
                                     static_cast<int>(kPositionSamples)
                               : getFFT(2, amplitude.data(), frequency.data(), 1);
        if (result != 0) {
            std::fprintf(stderr, "vorn_call_cost: %s failed\n", call.c_str());
            return 1;
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%s %.9g\n", call.c_str(), elapsed.count() / repeat);
    return 0;
}
