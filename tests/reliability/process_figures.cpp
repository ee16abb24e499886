/*
 * Takes a snapshot of what the current process holds (open descriptors counted from /proc/self/fd,
 * malloc bytes in use from mallinfo2, and resident memory from /proc/self/status) and compares two
 * snapshots. A snapshot is taken before and after a run, and growth reports only descriptor growth
 * and heap growth beyond a fixed slack, so resident memory is shown but never judged.
 */
#include "process_figures.h"

#include <dirent.h>
#include <malloc.h>

#include <fstream>
#include <sstream>

namespace vornreliability {
namespace {

// Allocator caches and the stdio buffers of a first use settle within this.
constexpr long long kHeapSlack = 256 * 1024;

long open_descriptors() {
    long count = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(fds)) {
            // Skips the "." and ".." entries; every other entry is one open descriptor.
            count += entry->d_name[0] != '.';
        }
        closedir(fds);
    }
    return count - 1;  // the directory stream itself
}

long long resident_memory_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // The value follows the label padded with spaces and ends in " kB"; stoll skips the
            // spaces and stops at the unit.
            return std::stoll(line.substr(6));
        }
    }
    return 0;
}

}  // namespace

Holdings Holdings::now() {
    const struct mallinfo2 heap = mallinfo2();
    // Chunks handed out from the arenas plus blocks mapped separately by mmap, so large
    // allocations count too.
    return {open_descriptors(), static_cast<long long>(heap.uordblks + heap.hblkhd), resident_memory_kib()};
}

std::string growth(const Holdings& before, const Holdings& after) {
    std::ostringstream text;
    if (after.descriptors > before.descriptors) {
        text << "descriptors " << before.descriptors << " -> " << after.descriptors << "; ";
    }
    if (after.heap_bytes > before.heap_bytes + kHeapSlack) {
        text << "heap " << before.heap_bytes << " -> " << after.heap_bytes << " bytes; ";
    }
    return text.str();
}

}  // namespace vornreliability
