// The ring's shared state without processes: one clock for all units, each
// unit's bounded buffer, and what it lets go.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ring/ring.h"
#include "state/ring_state.h"
#include "vorn_protocol/record.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kSlots = vorn::kSlotsPerRecord;
constexpr std::size_t kRecordNumber = 17;

struct TemporaryRing {
    fs::path dir;
    TemporaryRing(std::uint32_t units, std::uint64_t buffer) {
        std::string pattern = (fs::temp_directory_path() / "ring-state-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        vornsim::state::RingMapping::make(dir, vornsim::ring::default_ring_config(units), 5, buffer);
    }
    ~TemporaryRing() { fs::remove_all(dir); }
};

std::vector<double> record_numbers(const vornsim::state::RingMapping& ring, std::size_t unit, std::size_t count) {
    std::vector<double> records(count * kSlots);
    ring.lock().take(unit, count, records.data());
    std::vector<double> numbers;
    for (std::size_t r = 0; r < count; ++r) {
        numbers.push_back(records[r * kSlots + kRecordNumber]);
    }
    return numbers;
}

TEST(RingState, AUnitsBufferKeepsItsNewestRecordsAndCountsWhatItLetsGo) {
    const TemporaryRing made(3, 8);
    const vornsim::state::RingMapping ring(made.dir);
    // Unit 0 reads 20 records, 4 at a time: the ring makes 20 for every unit.
    std::vector<double> first;
    for (int read = 0; read < 5; ++read) {
        const std::vector<double> numbers = record_numbers(ring, 0, 4);
        first.insert(first.end(), numbers.begin(), numbers.end());
    }
    EXPECT_EQ(first.front(), 0);
    EXPECT_EQ(first.back(), 19);
    // Unit 1 kept the last 8 and let 12 go; unit 2 likewise, unread.
    EXPECT_EQ(record_numbers(ring, 1, 8), (std::vector<double>{12, 13, 14, 15, 16, 17, 18, 19}));
    // Its next read makes the ring's next record.
    EXPECT_EQ(record_numbers(ring, 1, 1), std::vector<double>{20});
    const auto locked = ring.lock();
    EXPECT_EQ(locked.counters(0).dropped, 0u);
    EXPECT_EQ(locked.counters(1).dropped, 12u);
    EXPECT_EQ(locked.counters(2).dropped, 13u);
    EXPECT_EQ(locked.header().made, 21u);
}

TEST(RingState, AReadOfMoreThanTheBufferIsRefused) {
    const TemporaryRing made(2, 8);
    const vornsim::state::RingMapping ring(made.dir);
    std::vector<double> records(9 * kSlots);
    EXPECT_THROW(ring.lock().take(0, 9, records.data()), std::invalid_argument);
}

TEST(RingState, AFileThatIsNoRingIsRefused) {
    const TemporaryRing made(2, 8);
    fs::resize_file(vornsim::state::RingMapping::file(made.dir), 4096);
    EXPECT_THROW(vornsim::state::RingMapping{made.dir}, std::system_error);
}

}  // namespace
