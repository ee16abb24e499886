#include "stream/block_memory.h"

#include <sys/mman.h>

#include <atomic>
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

// The last mapped block that a call gave back, kept for the next call so that
// a large read neither maps nor faults in its block again, nor makes the
// kernel compact memory for fresh huge pages.  One word holds the block's
// start, on a huge-page boundary, and in the low bits below that boundary
// its size in huge pages (at most 2^14, as every block is under 32 GiB), so
// that a call takes it or puts it back with one atomic exchange: never two
// calls at once, and without a lock that a signal handler's call could wait
// on.  0: nothing kept.
std::atomic<std::uintptr_t> kept_block{0};
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);
static_assert((std::size_t{32} << 30) / kHugePageSize < kHugePageSize);

struct Mapping {
    unsigned char* bytes;
    std::size_t size;
};

Mapping unpack(std::uintptr_t word) {
    return {reinterpret_cast<unsigned char*>(word & ~(kHugePageSize - 1)),
            (word & (kHugePageSize - 1)) * kHugePageSize};
}

std::uintptr_t pack(Mapping mapping) {
    return reinterpret_cast<std::uintptr_t>(mapping.bytes) | mapping.size / kHugePageSize;
}

}  // namespace

BlockMemory BlockMemory::allocate(std::size_t size) {
    if (size < kMappedBlockMinimum) {
        return BlockMemory(new (std::nothrow) unsigned char[size], 0);
    }
    const std::size_t mapped_size = round_up(size, kHugePageSize);
    // The kept block serves when it is large enough and not more than twice
    // the size, so that what stays mapped follows the calls' sizes; any other
    // is unmapped before a new one is mapped.
    if (const std::uintptr_t kept = kept_block.exchange(0, std::memory_order_acquire)) {
        const Mapping mapping = unpack(kept);
        if (mapping.size >= mapped_size && mapping.size / 2 <= mapped_size) {
            return BlockMemory(mapping.bytes, mapping.size);
        }
        munmap(mapping.bytes, mapping.size);
    }
    // A mapping of its own, on huge-page boundaries and with huge pages
    // advised, so that the kernel fills it with a few large pages instead of
    // faulting in and zeroing every small one.  The surplus reserved for the
    // alignment is unmapped before anything touches it.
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
    if (mapped_size_ == 0) {
        delete[] bytes_;
        return;
    }
    // The block's pages go back lazily: the kernel takes them when it needs
    // memory and until then the next call writes into them as they are.  The
    // advice comes before the block is put back, so that it never discards
    // what the next call has read.  Where lazy freeing is not to be had, the
    // block is unmapped, as a block that would hold its pages for good must
    // not stay.
    const int saved_errno = errno;
    const bool given_back = madvise(bytes_, mapped_size_, MADV_FREE) == 0;
    errno = saved_errno;
    if (!given_back) {
        munmap(bytes_, mapped_size_);
        return;
    }
    if (const std::uintptr_t replaced =
            kept_block.exchange(pack({bytes_, mapped_size_}), std::memory_order_acq_rel)) {
        const Mapping mapping = unpack(replaced);
        munmap(mapping.bytes, mapping.size);
    }
}

void BlockMemory::release_kept() {
    if (const std::uintptr_t kept = kept_block.exchange(0, std::memory_order_acquire)) {
        const Mapping mapping = unpack(kept);
        munmap(mapping.bytes, mapping.size);
    }
}

}  // namespace vorn
