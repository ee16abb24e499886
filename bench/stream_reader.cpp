// A reader of the unit's sample stream for bench/sustained_rate.py: reads
// blocks of SAMPLES records one after another, as fast as the stream gives
// them, until it is ended by a signal or MAX_SECONDS have passed.
//
//     vorn_stream_reader library|bare SAMPLES MAX_SECONDS
//
// library: getPosArray into the same three buffers, call after call, as a
//          client that keeps its buffers does;
// bare:    read() of SAMPLES raw records from the stream device into one
//          buffer, nothing converted: the most any client can get.
//
// It measures nothing itself: the script reads the records taken and dropped
// from the stand-in's state and the CPU time from /proc.  It runs only under
// the stand-in (VORNSIM_ROOT set), so that it never opens the unit's real
// paths; the library is loaded with dlopen once that is checked.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vorn_protocol/paths.h"
#include "vorn_protocol/record.h"

namespace {

double monotonic_s() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "vorn_stream_reader: %s\n", what.c_str());
    return 1;
}

using GetPosArray = int (*)(double*, double*, double*, std::uint32_t);

int read_with_library(std::uint32_t samples, double until) {
    void* library = dlopen(VORN_IF_LIBRARY, RTLD_NOW);
    if (library == nullptr) {
        return fail(dlerror());
    }
    const auto get_positions = reinterpret_cast<GetPosArray>(dlsym(library, "getPosArray"));
    if (get_positions == nullptr) {
        return fail("the library has no getPosArray");
    }
    std::vector<double> x(samples), y(samples), i0(samples);
    while (monotonic_s() < until) {
        if (get_positions(x.data(), y.data(), i0.data(), samples) < 0) {
            return fail(std::string("getPosArray: ") + std::strerror(errno));
        }
    }
    return 0;
}

int read_bare(std::uint32_t samples, double until) {
    const int stream = open(vorn::kSampleStreamDevice, O_RDONLY);
    if (stream < 0) {
        return fail(std::string("open the stream: ") + std::strerror(errno));
    }
    const std::size_t bytes = std::size_t{samples} * vorn::kSampleRecordSize;
    std::vector<std::byte> buffer(bytes);
    while (monotonic_s() < until) {
        if (read(stream, buffer.data(), bytes) < 0) {
            return fail(std::string("read: ") + std::strerror(errno));
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vorn_stream_reader library|bare SAMPLES MAX_SECONDS\n");
        return 2;
    }
    if (std::getenv("VORNSIM_ROOT") == nullptr) {
        return fail("run it under vornsim: it reads the unit's stream");
    }
    const std::string mode = argv[1];
    const long samples = std::strtol(argv[2], nullptr, 10);
    const double until = monotonic_s() + std::strtod(argv[3], nullptr);
    if (samples < 1 || samples >= (1L << 27)) {
        return fail("SAMPLES must be 1 to 2^27 - 1");
    }
    if (mode == "library") {
        return read_with_library(static_cast<std::uint32_t>(samples), until);
    }
    if (mode == "bare") {
        return read_bare(static_cast<std::uint32_t>(samples), until);
    }
    return fail("the mode is library or bare");
}
