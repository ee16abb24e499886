// A file of whole records, served in order and from the first again after the
// last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace vornsim::sources {

// The file as it was when mapped: replacing the file later (the control API
// renames a new one into place) does not change what it serves, and copying
// from memory cannot fail.  Throws std::system_error when the file cannot be
// mapped or holds no whole record.
class RecordFile {
public:
    explicit RecordFile(const std::filesystem::path& path);
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;
    ~RecordFile();

    // From record `first` on, into `bytes` bytes of `buffer`.
    void copy(std::uint64_t first, std::byte* buffer, std::size_t bytes) const;

private:
    const std::byte* records_ = nullptr;
    std::uint64_t count_ = 0;
};

}  // namespace vornsim::sources
