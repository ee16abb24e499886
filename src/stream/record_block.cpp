/*
 * Takes one block of sample records from the stream device. It checks the count, allocates the
 * block through BlockMemory, makes one read from fd_DMA and keeps only the whole records that
 * arrived.
 */
#include "stream/record_block.h"

#include <unistd.h>

#include <cerrno>
#include <new>

#include "vorn_if.h"

namespace vorn {

std::optional<RecordBlock> RecordBlock::take(std::size_t count) {
    if (count >= kMaxRecordsPerRead) {
        errno = EINVAL;
        return std::nullopt;
    }
    const std::size_t size = count * kSampleRecordSize;
    BlockMemory bytes = BlockMemory::allocate(size);
    if (!bytes) {
        errno = ENOMEM;
        return std::nullopt;
    }
    const ssize_t received = read(fd_DMA, bytes.get(), size);
    if (received < 0) {
        return std::nullopt;
    }
    // A trailing partial record is dropped: ten records' bytes plus half of another count as 10.
    return RecordBlock(std::move(bytes), static_cast<std::size_t>(received) / kSampleRecordSize);
}

}  // namespace vorn
