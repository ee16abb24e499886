/*
 * Maps a file of fixed-size records read-only and serves them in a loop, wrapping to record 0
 * after the last. The constructor keeps only whole records, maps just those bytes privately and
 * closes the descriptor, since the mapping outlives it. copy fills the buffer in runs, each
 * reaching from the wanted record's place to the file's end.
 */
#include "sources/record_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "vorn_protocol/record.h"

namespace vornsim::sources {

namespace {
constexpr std::size_t kRecordBytes = vorn::kSampleRecordSize;
}

RecordFile::RecordFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    }
    struct stat status {};
    ::fstat(fd, &status);
    // A trailing partial record is ignored: a file of 2.5 records gives a count of 2.
    count_ = static_cast<std::uint64_t>(status.st_size) / kRecordBytes;
    if (count_ == 0) {
        ::close(fd);
        throw std::system_error(EIO, std::generic_category(), "no records in " + path.string());
    }
    void* const mapped = ::mmap(nullptr, count_ * kRecordBytes, PROT_READ, MAP_PRIVATE, fd, 0);
    // errno is saved before close, which may overwrite it.
    const int map_error = errno;
    ::close(fd);
    if (mapped == MAP_FAILED) {
        throw std::system_error(map_error, std::generic_category(), "cannot map " + path.string());
    }
    records_ = static_cast<const std::byte*>(mapped);
}

RecordFile::~RecordFile() {
    ::munmap(const_cast<std::byte*>(records_), count_ * kRecordBytes);
}

void RecordFile::copy(std::uint64_t first, std::byte* buffer, std::size_t bytes) const {
    std::size_t done = 0;
    std::uint64_t record = first;
    while (done < bytes) {
        // Worked case: count 4, first 6, three records wanted: index 2, a run of 2 records, record
        // becomes 8; then index 0 and a run of 1 record.
        const std::uint64_t index = record % count_;
        const std::size_t run =
            std::min<std::uint64_t>((count_ - index) * kRecordBytes, bytes - done);
        std::memcpy(buffer + done, records_ + index * kRecordBytes, run);
        done += run;
        // Moves to the next multiple of count_, so the next index is 0.
        record += count_ - index;
    }
}

}  // namespace vornsim::sources
