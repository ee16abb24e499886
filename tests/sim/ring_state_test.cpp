// The ring's shared state without processes: one clock for all units, each
// unit's bounded buffer, and what it lets go.
#include <sys/stat.h>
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

TEST(RingState, IsMadeWholeAndClosedToOtherAccounts) {
    const TemporaryRing made(2, 8);
    struct stat status {};
    ASSERT_EQ(::stat(vornsim::state::RingMapping::file(made.dir).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_GE(status.st_blocks * 512, status.st_size) << "the ring's state is sparse";
}

// A ring file that another account could have written, or that is no ring,
// is refused when it is mapped, with the reason.
TEST(RingState, AFileNotToBeTrustedIsRefused) {
    const struct {
        const char* name;
        void (*spoil)(const fs::path& file);
        const char* reason;
    } cases[] = {
        {"no ring", [](const fs::path& file) { fs::resize_file(file, 4096); }, "not a ring"},
        {"open to others", [](const fs::path& file) { fs::permissions(file, fs::perms(0644)); },
         "is open to other accounts"},
        {"another account's", [](const fs::path& file) { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); },
         "belongs to another account"},
        {"a link", [](const fs::path& file) {
             fs::rename(file, file.string() + ".real");
             fs::create_symlink(file.string() + ".real", file);
         }, "Too many levels of symbolic links"},
    };
    for (const auto& spoiled : cases) {
        SCOPED_TRACE(spoiled.name);
        if (std::string(spoiled.name) == "another account's" && ::geteuid() != 0) {
            continue;  // only root gives a file away
        }
        const TemporaryRing made(2, 8);
        spoiled.spoil(vornsim::state::RingMapping::file(made.dir));
        try {
            vornsim::state::RingMapping ring(made.dir);
            ADD_FAILURE() << "mapped";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(spoiled.reason), std::string::npos) << error.what();
        }
    }
}

// A ring damaged after it was mapped is a clear error at the next lock or
// read, never a division by zero or a read past the file.
TEST(RingState, ADamagedRingIsAClearErrorNeverACrash) {
    const struct {
        const char* name;
        void (*damage)(const vornsim::state::RingMapping::Locked& ring);
    } cases[] = {
        {"no buffer", [](const auto& ring) { ring.header().buffer_records = 0; }},
        {"more units", [](const auto& ring) { ring.header().model.config.units = 1000; }},
        {"no units", [](const auto& ring) { ring.header().model.config.units = 0; }},
        {"another size", [](const auto& ring) { ring.header().size += 4096; }},
        {"taken past made", [](const auto& ring) { ring.counters(1).taken = ring.header().made + 5; }},
    };
    for (const auto& damaged : cases) {
        SCOPED_TRACE(damaged.name);
        const TemporaryRing made(2, 8);
        const vornsim::state::RingMapping ring(made.dir);
        record_numbers(ring, 0, 4);
        damaged.damage(ring.lock());
        try {
            record_numbers(ring, 1, 4);
            ADD_FAILURE() << "read from a damaged ring";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("the ring's state is damaged"), std::string::npos)
                << error.what();
        }
    }
}

}  // namespace
