// The memory of one block of records, held for one call and given back when
// the call ends.  A block of 32 MiB or more is a mapping of its own, which
// the process keeps for the next such call, its pages given back lazily: the
// kernel reclaims them when memory runs short.  Only the last one is kept,
// and only one call at a time has it.
#pragma once

#include <cstddef>

namespace vorn {

class BlockMemory {
public:
    // Empty when no memory of that size can be had.
    static BlockMemory allocate(std::size_t size);

    BlockMemory(BlockMemory&& other) noexcept;
    BlockMemory& operator=(BlockMemory&&) = delete;
    ~BlockMemory();

    // Unmaps the kept block, if any; for the library's unload.
    static void release_kept();

    unsigned char* get() const { return bytes_; }
    explicit operator bool() const { return bytes_ != nullptr; }

private:
    BlockMemory(unsigned char* bytes, std::size_t mapped_size)
        : bytes_(bytes), mapped_size_(mapped_size) {}

    unsigned char* bytes_;
    std::size_t mapped_size_;  // 0 when the block is on the heap
};

}  // namespace vorn
