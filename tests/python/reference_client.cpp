// The same readings as the Python tests take, through the library from C++,
// written as raw doubles so that the tests can compare them bit for bit.
//
//   vorn_reference_client positions N FILE      x, then y, then i0
//   vorn_reference_client currents N FILE       4 values per sample
//   vorn_reference_client spectrum SLOT REMOVE_MEAN FILE   frequency, then amplitude
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vorn_if.h"

namespace {

constexpr int kSpectrumBins = 1025;

int write_doubles(const char* path, const std::vector<double>& values) {
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr || std::fwrite(values.data(), sizeof(double), values.size(), file) != values.size() ||
        std::fclose(file) != 0) {
        std::perror(path);
        return 1;
    }
    return 0;
}

int fail(const char* what, int result) {
    std::fprintf(stderr, "vorn_reference_client: %s returned %d\n", what, result);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if ((command == "positions" || command == "currents") && argc == 4) {
        const auto n = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
        if (command == "positions") {
            std::vector<double> x(n), y(n), i0(n);
            const int got = getPosArray(x.data(), y.data(), i0.data(), n);
            if (got != static_cast<int>(n)) {
                return fail("getPosArray", got);
            }
            x.insert(x.end(), y.begin(), y.end());
            x.insert(x.end(), i0.begin(), i0.end());
            return write_doubles(argv[3], x);
        }
        std::vector<double> currents(4 * static_cast<std::size_t>(n));
        const int got = getCurrentArray(currents.data(), n);
        return got == static_cast<int>(n) ? write_doubles(argv[3], currents) : fail("getCurrentArray", got);
    }
    if (command == "spectrum" && argc == 5) {
        std::vector<double> amplitude(kSpectrumBins), frequency(kSpectrumBins);
        const int result = getFFT(std::atoi(argv[2]), amplitude.data(), frequency.data(), std::atoi(argv[3]));
        if (result != 0) {
            return fail("getFFT", result);
        }
        frequency.insert(frequency.end(), amplitude.begin(), amplitude.end());
        return write_doubles(argv[4], frequency);
    }
    std::fprintf(stderr, "usage: %s positions N FILE | currents N FILE | spectrum SLOT REMOVE_MEAN FILE\n",
                 argv[0]);
    return 2;
}
