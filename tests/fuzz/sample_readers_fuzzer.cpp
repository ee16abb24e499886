// The readers and the spectrum against a stream whose read delivers any byte
// count, ends mid-record, or fails.  Each reader must convert exactly the
// whole records delivered and write nothing past them; the spectrum must
// refuse anything but a full block and leave its outputs untouched then; a
// refusal sets its own errno.
//
// The stream is a memory file: one read of it delivers what the fuzzer put in
// it, up to the size asked.  Runs under the driver stand-in, which serves the
// library's fixed paths.
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "vorn_if.h"

namespace {

using vornfuzz::FuzzInput;

constexpr std::size_t kRecordBytes = 256;
constexpr std::size_t kSlots = 32;
constexpr std::uint32_t kMaxFuzzedCount = 300;
constexpr std::uint32_t kFirstRefusedCount = 1u << 27;
constexpr int kSpectrumPoints = 2048;
constexpr int kSpectrumBins = 1025;
constexpr double kUntouched = -7.5;
constexpr int kStaleErrno = ENOENT;

int stream = -1;
double scale_x = 1.0;
double scale_y = 1.0;

// Fills the stream with `size` bytes: the pattern repeated, or zeros.
void fill_stream(std::size_t size, const std::uint8_t* pattern, std::size_t pattern_size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size && pattern_size != 0; ++i) {
        bytes[i] = pattern[i % pattern_size];
    }
    if (ftruncate(stream, 0) != 0 || pwrite(stream, bytes.data(), size, 0) != static_cast<ssize_t>(size) ||
        lseek(stream, 0, SEEK_SET) != 0) {
        vornfuzz::fail("setting up the stream");
    }
}

double slot_of(const std::vector<std::uint8_t>& stream_bytes, std::size_t record, std::size_t slot) {
    double value;
    std::memcpy(&value, stream_bytes.data() + record * kRecordBytes + slot * sizeof value, sizeof value);
    return value;
}

bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

std::vector<std::uint8_t> stream_content(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    if (pread(stream, bytes.data(), size, 0) != static_cast<ssize_t>(size)) {
        vornfuzz::fail("reading the stream back");
    }
    return bytes;
}

// What a call must give: its result and errno when it refuses or fails.
struct Expected {
    long long whole_records;  // -1: refused or failed
    int error;
};

Expected expected_for(std::uint32_t count, std::size_t delivered, bool stream_open) {
    if (count >= kFirstRefusedCount) {
        return {-1, EINVAL};
    }
    if (!stream_open) {
        return {-1, EBADF};
    }
    return {static_cast<long long>(delivered / kRecordBytes), 0};
}

void check_positions(std::uint32_t count, std::uint8_t outputs, const Expected& expected,
                     const std::vector<std::uint8_t>& bytes) {
    const std::size_t room = std::min(count, kMaxFuzzedCount) + 1;
    std::vector<double> arrays[3] = {std::vector<double>(room, kUntouched),
                                     std::vector<double>(room, kUntouched),
                                     std::vector<double>(room, kUntouched)};
    double* given[3];
    for (int a = 0; a < 3; ++a) {
        given[a] = (outputs >> a & 1) != 0 ? arrays[a].data() : nullptr;
    }
    errno = kStaleErrno;
    const int result = getPosArray(given[0], given[1], given[2], count);
    const int error = errno;
    VORNFUZZ_REQUIRE(result == expected.whole_records);
    VORNFUZZ_REQUIRE(result >= 0 || error == expected.error);
    const double factors[3] = {scale_x, scale_y, 1.0};
    for (int a = 0; a < 3; ++a) {
        for (std::size_t i = 0; i < room; ++i) {
            const bool written = given[a] != nullptr && static_cast<long long>(i) < result;
            const double want = written ? (a == 2 ? slot_of(bytes, i, 2) : factors[a] * slot_of(bytes, i, a))
                                        : kUntouched;
            VORNFUZZ_REQUIRE(same_bits(arrays[a][i], want));
        }
    }
}

void check_currents(std::uint32_t count, const Expected& expected, const std::vector<std::uint8_t>& bytes) {
    const std::size_t samples = std::min(count, kMaxFuzzedCount) + 1;
    std::vector<double> currents(4 * samples, kUntouched);
    errno = kStaleErrno;
    const int result = getCurrentArray(currents.data(), count);
    const int error = errno;
    VORNFUZZ_REQUIRE(result == expected.whole_records);
    VORNFUZZ_REQUIRE(result >= 0 || error == expected.error);
    for (std::size_t i = 0; i < samples; ++i) {
        for (std::size_t j = 0; j < 4; ++j) {
            const double want = static_cast<long long>(i) < result ? slot_of(bytes, i, 24 + j) : kUntouched;
            VORNFUZZ_REQUIRE(same_bits(currents[4 * i + j], want));
        }
    }
}

void check_spectrum(int channel, int remove_mean, std::size_t delivered, bool stream_open) {
    std::vector<double> amplitude(kSpectrumBins, kUntouched), frequency(kSpectrumBins, kUntouched);
    errno = kStaleErrno;
    const int result = getFFT(channel, amplitude.data(), frequency.data(), remove_mean);
    const int error = errno;
    const bool valid_channel = channel >= 0 && channel < static_cast<int>(kSlots);
    const bool full_block = delivered == kSpectrumPoints * kRecordBytes;
    if (valid_channel && stream_open && full_block) {
        VORNFUZZ_REQUIRE(result == 0);
        for (int m = 0; m < kSpectrumBins; ++m) {
            VORNFUZZ_REQUIRE(frequency[m] == static_cast<double>(std::int64_t{SAMP_FREQ} * m) / 2048.0);
        }
        return;
    }
    VORNFUZZ_REQUIRE(result == -1);
    VORNFUZZ_REQUIRE(error == (!valid_channel ? EINVAL : !stream_open ? EBADF : EIO));
    for (int m = 0; m < kSpectrumBins; ++m) {
        VORNFUZZ_REQUIRE(same_bits(amplitude[m], kUntouched) && same_bits(frequency[m], kUntouched));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    stream = memfd_create("fuzzed-sample-stream", 0);
    if (stream < 0) {
        vornfuzz::fail("memfd_create");
    }
    getBPMscaling(&scale_x, &scale_y);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const auto reader = input.take<std::uint8_t>();
    const auto flags = input.take<std::uint8_t>();
    const auto count_field = input.take<std::uint32_t>();
    const auto delivered_field = input.take<std::uint32_t>();
    const bool stream_open = (flags & 0x80) == 0;
    const bool spectrum = reader % 3 == 2;

    std::uint32_t count = spectrum ? kSpectrumPoints : count_field % (kMaxFuzzedCount + 1);
    if (!spectrum && (flags & 0x40) != 0) {
        count = kFirstRefusedCount + count_field % (0xFFFFFFFFu - kFirstRefusedCount + 1);
    }
    // The stream holds at most what the call asks for; a refused count,
    // which reads nothing, gets a stream of the largest fuzzed size.
    const std::size_t asked = std::size_t{std::min(count, spectrum ? count : kMaxFuzzedCount)} * kRecordBytes;
    // Most often the full block, else any count up to it.
    const std::size_t delivered = (flags & 0x20) != 0 ? asked : delivered_field % (asked + 1);
    fill_stream(delivered, input.rest(), input.rest_size());
    const std::vector<std::uint8_t> bytes = stream_content(delivered);

    const int saved_stream = fd_DMA;
    fd_DMA = stream_open ? stream : -1;
    const Expected expected = expected_for(count, delivered, stream_open);
    switch (reader % 3) {
        case 0:
            check_positions(count, flags, expected, bytes);
            break;
        case 1:
            check_currents(count, expected, bytes);
            break;
        case 2:
            check_spectrum(static_cast<std::int8_t>(count_field), flags & 0x10, delivered, stream_open);
            break;
    }
    fd_DMA = saved_stream;
    return 0;
}
