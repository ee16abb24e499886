// Reads a fuzzer's input as a stream of fields; past its end every field
// reads as zero, so that every input is a valid case.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vornfuzz {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    template <typename T>
    T take() {
        T value{};
        const std::size_t count = std::min(sizeof value, size_ - used_);
        std::memcpy(&value, data_ + used_, count);
        used_ += count;
        return value;
    }

    void take_bytes(std::uint8_t* destination, std::size_t count) {
        const std::size_t available = std::min(count, size_ - used_);
        std::memcpy(destination, data_ + used_, available);
        std::memset(destination + available, 0, count - available);
        used_ += available;
    }

    // What is left, without consuming it.
    const std::uint8_t* rest() const { return data_ + used_; }
    std::size_t rest_size() const { return size_ - used_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t used_ = 0;
};

// A command line from the fuzzer's bytes: the program's name, then the words
// the bytes give, separated by NUL bytes.
std::vector<std::string> command_line_words(const char* program, const std::uint8_t* data, std::size_t size);

// Stops the fuzzer on a wrong value as on a crash.
[[noreturn]] void fail(const char* what);

#define VORNFUZZ_REQUIRE(condition) \
    do { \
        if (!(condition)) vornfuzz::fail(#condition); \
    } while (false)

}  // namespace vornfuzz
