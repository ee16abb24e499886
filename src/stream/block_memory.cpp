#include "stream/block_memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <utility>

namespace vorn {

namespace {

// The size of a transparent huge page on x86-64.
constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

// From this size on the C library's allocator maps every block afresh (its
// mapping threshold never rises above it), so each call pays for all the
// pages of its block; a smaller block it keeps on the heap and hands to the
// next call with its pages in place.
constexpr std::size_t kMappedBlockMinimum = std::size_t{32} << 20;

std::uintptr_t round_up(std::uintptr_t value, std::size_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

BlockMemory BlockMemory::allocate(std::size_t size) {
    if (size < kMappedBlockMinimum) {
        return BlockMemory(new (std::nothrow) unsigned char[size], 0);
    }
    // A mapping of its own, on huge-page boundaries and with huge pages
    // advised, so that the kernel fills it with a few large pages instead of
    // faulting in and zeroing every small one.  The surplus reserved for the
    // alignment is unmapped before anything touches it.
    const std::size_t mapped_size = round_up(size, kHugePageSize);
    const std::size_t reserved_size = mapped_size + kHugePageSize;
    void* const reserved = mmap(nullptr, reserved_size, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) {
        return BlockMemory(nullptr, 0);
    }
    const auto reserved_start = reinterpret_cast<std::uintptr_t>(reserved);
    const std::uintptr_t start = round_up(reserved_start, kHugePageSize);
    const std::uintptr_t end = start + mapped_size;
    if (start > reserved_start) {
        munmap(reserved, start - reserved_start);
    }
    if (reserved_start + reserved_size > end) {
        munmap(reinterpret_cast<void*>(end), reserved_start + reserved_size - end);
    }
    auto* const bytes = reinterpret_cast<unsigned char*>(start);
    // Without transparent huge pages the advice fails and the block works
    // with small pages; a call that succeeds leaves errno as it was.
    const int saved_errno = errno;
    madvise(bytes, mapped_size, MADV_HUGEPAGE);
    errno = saved_errno;
    return BlockMemory(bytes, mapped_size);
}

BlockMemory::BlockMemory(BlockMemory&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)),
      mapped_size_(std::exchange(other.mapped_size_, 0)) {}

BlockMemory::~BlockMemory() {
    if (mapped_size_ != 0) {
        munmap(bytes_, mapped_size_);
    } else {
        delete[] bytes_;
    }
}

}  // namespace vorn
