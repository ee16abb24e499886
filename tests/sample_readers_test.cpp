// The array readers: one read per call, calibrated positions, bit-exact
// copies of every other slot, and nothing from records that never arrived.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bit_patterns.h"
#include "client.h"
#include "vornsim/stream_control.h"

namespace vornsim {

// Drives the client library's getPosArray and getCurrentArray against a fresh simulated root
// through run_client, then checks each call's result, every slot of its output arrays and the
// reads that SampleStreamControl recorded. The helpers fill each output with kUntouched before the
// call and report back the whole buffer, so a test can tell written slots from ones left alone.
// ramp gives each slot's expected value in the default stream, and each record is 32 doubles.
// Tests cover calibration scaling, null outputs, bit-exact copies, stream order across calls,
// large and concurrent blocks, refusals, failed or short reads, and when calibration is read.
void PrintTo(const CalibrationRead& read, std::ostream* out) {
    *out << "{after " << read.stream_reads << " stream reads, " << read.mailbox_exchanges
         << " mailbox exchanges}";
}

}  // namespace vornsim

namespace {
using vornsim::Device;
using vornsim::SampleRecord;
using vornsim::SampleStreamControl;
using vornsim::SimRoot;
using vornsim::StreamRead;
using vorntest::bits_of;
using vorntest::Report;
using vorntest::run_client;
using vorntest::VornLib;

// 32 doubles of 8 bytes each, matching ramp's 32 slots per record, so n samples are expected to be
// read as n * 256 bytes.
constexpr std::size_t kRecordBytes = 256;
// Outputs start here so that an output left alone is told from one written.
constexpr double kUntouched = -12345.5;

// Slot s of record r of the stand-in's default stream.
double ramp(std::size_t record, std::size_t slot) {
    // Value of a slot in the default stream: for example record 2, slot 1 is 65, and record 0,
    // slot 24 (the first current) is 24.
    return static_cast<double>(32 * record + slot);
}

// The size of the calling process's address space.
long long address_space_bytes() {
    // The first field of /proc/self/statm is the total program size in pages, so it is multiplied
    // by the page size; if nothing can be read, pages stays 0 and the result is 0.
    std::ifstream statm("/proc/self/statm");
    long long pages = 0;
    statm >> pages;
    return pages * sysconf(_SC_PAGESIZE);
}

// Result of getPosArray plus all `room` values of each output as reported back, including slots
// past the sample count.
struct Positions {
    long long result;
    std::vector<double> x, y, i0;
};

// Which outputs of getPosArray are given; the others are null.
struct Outputs {
    bool x = true, y = true, i0 = true;
};

// getPosArray for n samples into arrays with room for `room` values.
Positions read_positions(const SimRoot& root, std::uint32_t n, std::size_t room,
                         Outputs given = {}) {
    // The lambda captures by value, so the client sees n, room and given as copies. Each buffer is
    // reported in full even when its pointer was passed as null; such a buffer must then come back
    // as all kUntouched.
    const auto run = run_client(root, [=](VornLib& lib, Report& report) {
        std::vector<double> x(room, kUntouched), y(room, kUntouched), i0(room, kUntouched);
        report.put("result", lib.getPosArray(given.x ? x.data() : nullptr,
                                             given.y ? y.data() : nullptr,
                                             given.i0 ? i0.data() : nullptr, n));
        report.put_values("x", x.data(), room);
        report.put_values("y", y.data(), room);
        report.put_values("i0", i0.data(), room);
    });
    // EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT.
    EXPECT_TRUE(run.ok()) << run.describe();
    return {run.integer("result"), run.values<double>("x"), run.values<double>("y"),
            run.values<double>("i0")};
}

struct Currents {
    long long result;
    std::vector<double> values;
};

// getCurrentArray writes four values per sample, so callers pass a room of 4 * count, or more to
// watch the slots after it.
Currents read_currents(const SimRoot& root, std::uint32_t count, std::size_t room) {
    const auto run = run_client(root, [=](VornLib& lib, Report& report) {
        std::vector<double> currents(room, kUntouched);
        report.put("result", lib.getCurrentArray(currents.data(), count));
        report.put_values("currents", currents.data(), room);
    });
    EXPECT_TRUE(run.ok()) << run.describe();
    return {run.integer("result"), run.values<double>("currents")};
}

// A null calibration means no file and both factors 1.0. A file that gives only Scale_Y leaves x
// at factor 1.0. Five samples go into room for six, so index 5 must stay kUntouched.
TEST(PositionArray, MultipliesXAndYByTheirScaleFactorsAndCopiesI0) {
    struct Case {
        const char* name;
        const char* calibration;  // null: no file
        double scale_x, scale_y;
    };
    const Case cases[] = {
        {"no calibration file", nullptr, 1.0, 1.0},
        {"both factors", "[BPM1]\nScale_X = 2.0\nScale_Y = 0.5\n", 2.0, 0.5},
        {"Scale_Y only", "[BPM1]\nScale_Y = -3\n", 1.0, -3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimRoot root = vorntest::fresh_root_with_calibration(c.calibration);
        const Positions got = read_positions(root, 5, 6);
        EXPECT_EQ(got.result, 5);
        for (std::size_t i = 0; i < 5; ++i) {
            // With both factors, sample 3 gives x = 2.0 * 96 = 192 and y = 0.5 * 97 = 48.5, while
            // i0 stays 98 unscaled.
            EXPECT_EQ(got.x[i], c.scale_x * ramp(i, 0)) << i;
            EXPECT_EQ(got.y[i], c.scale_y * ramp(i, 1)) << i;
            EXPECT_EQ(got.i0[i], ramp(i, 2)) << i;
        }
        EXPECT_EQ(got.x[5], kUntouched);
        EXPECT_EQ(got.i0[5], kUntouched);
        // Each StreamRead holds the bytes requested and the bytes delivered, so this expects one
        // read of 1280 of 1280 bytes.
        EXPECT_EQ(SampleStreamControl(root).reads(),
                  (std::vector<StreamRead>{{5 * kRecordBytes, 5 * kRecordBytes}}));
    }
}

TEST(PositionArray, FillsEachOutputExactlyWhenItIsGiven) {
    // All eight on/off combinations of the three outputs, including all null, which must still
    // read and return the count.
    const Outputs combinations[] = {
        {true, true, true},   {false, true, true},  {false, false, true}, {false, true, false},
        {true, false, true},  {true, false, false}, {true, true, false},  {false, false, false},
    };
    for (const Outputs given : combinations) {
        SCOPED_TRACE(testing::Message()
                     << "x " << given.x << " y " << given.y << " i0 " << given.i0);
        SimRoot root =
            vorntest::fresh_root_with_calibration("[BPM1]\nScale_X = 2\nScale_Y = 0.5\n");
        const Positions got = read_positions(root, 3, 4, given);
        EXPECT_EQ(got.result, 3);
        // Builds the expected buffer of 4: the first 3 slots are scaled ramp values only when the
        // output was given, and slot 3 is always kUntouched.
        const auto expected = [](bool is_given, double factor, std::size_t slot) {
            std::vector<double> values(4, kUntouched);
            for (std::size_t i = 0; is_given && i < 3; ++i) {
                values[i] = factor * ramp(i, slot);
            }
            return values;
        };
        EXPECT_EQ(got.x, expected(given.x, 2.0, 0));
        EXPECT_EQ(got.y, expected(given.y, 0.5, 1));
        EXPECT_EQ(got.i0, expected(given.i0, 1.0, 2));
        // One read of three records in every combination, even with no output given.
        EXPECT_EQ(SampleStreamControl(root).reads(),
                  (std::vector<StreamRead>{{3 * kRecordBytes, 3 * kRecordBytes}}));
    }
}

// Slots 2 to 31 of record r hold pattern (r + s) % 5, so i0 (slot 2) of sample i expects pattern
// (i + 2) % 5, and current j (slot 24 + j) expects (i + 24 + j) % 5. Slots 0 and 1 are left for
// the scaled x and y. bits_of compares raw bits, because NaN never compares equal with ==.
TEST(SampleReaders, CopyEveryUnscaledSlotBitForBit) {
    const std::uint64_t patterns[] = {
        0x7FF0000000000123,  // signalling NaN with a payload
        0xFFF8000000ABCDEF,  // quiet negative NaN with a payload
        0x8000000000000000,  // -0.0
        0x0000000000000001,  // smallest subnormal
        0xFFF0000000000000,  // -infinity
    };
    std::vector<SampleRecord> records(5);
    for (std::size_t r = 0; r < records.size(); ++r) {
        for (std::size_t s = 2; s < 32; ++s) {
            records[r][s] = std::bit_cast<double>(patterns[(r + s) % 5]);
        }
    }
    SimRoot root = SimRoot::make_fresh();
    // Factors other than 1 show that scaling reaches only x and y, never i0 or the currents.
    root.set_calibration("[BPM1]\nScale_X = 2\nScale_Y = 3\n");
    SampleStreamControl(root).serve_records(records);
    const Positions positions = read_positions(root, 5, 5);
    const Currents currents = read_currents(root, 5, 20);
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bits_of(positions.i0)[i], patterns[(i + 2) % 5]);
        for (std::size_t j = 0; j < 4; ++j) {
            EXPECT_EQ(bits_of(currents.values)[4 * i + j], patterns[(i + 24 + j) % 5]);
        }
    }
}

// The currents are slots 24 to 27 of each record: 24..27, then 56..59 and 88..91 for records 1 and
// 2. A room of 13 leaves index 12 kUntouched, and the factors in the file must not touch them.
TEST(CurrentArray, LaysOutTheFourCurrentsOfEachSampleInSlotOrder) {
    SimRoot root = SimRoot::make_fresh();
    root.set_calibration("[BPM1]\nScale_X = 2\nScale_Y = 3\n");
    const Currents got = read_currents(root, 3, 13);
    EXPECT_EQ(got.result, 3);
    const std::vector<double> expected{24, 25, 26, 27, 56, 57, 58, 59, 88, 89, 90, 91, kUntouched};
    EXPECT_EQ(got.values, expected);
    EXPECT_EQ(SampleStreamControl(root).reads(),
              (std::vector<StreamRead>{{3 * kRecordBytes, 3 * kRecordBytes}}));
}

// The calls take records in order: x gets records 0-9 and the currents 10-19. The spectrum on
// channel 2 takes 2048 records (20-2067, 524288 bytes). The all-null positions call takes 3
// records (2068-2070), and the final single x gets record 2071.
TEST(SampleReaders, TakeConsecutiveRecordsCallAfterCall) {
    SimRoot root = SimRoot::make_fresh();
    const auto run = run_client(root, [](VornLib& lib, Report& report) {
        std::vector<double> x(10), currents(40), skipped(1), amplitude(1025), frequency(1025);
        lib.getPosArray(x.data(), nullptr, nullptr, 10);
        lib.getCurrentArray(currents.data(), 10);
        report.put("spectrum_result", lib.getFFT(2, amplitude.data(), frequency.data(), 0));
        // Channel 2 corresponds to slot 2, so the 2048 values read from *lib.in are expected to be
        // ramp(20 + k, 2).
        report.put_values("series", *lib.in, 2048);
        report.put("all_null_result", lib.getPosArray(nullptr, nullptr, nullptr, 3));
        lib.getPosArray(skipped.data(), nullptr, nullptr, 1);
        report.put_values("x", x.data(), x.size());
        report.put_values("currents", currents.data(), currents.size());
        report.put_values("last_x", skipped.data(), 1);
    });
    ASSERT_TRUE(run.ok()) << run.describe();
    const std::vector<double> x = run.values<double>("x");
    const std::vector<double> currents = run.values<double>("currents");
    const std::vector<double> series = run.values<double>("series");
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(x[i], ramp(i, 0));
        // currents[4 * i] is slot 24 of record 10 + i, the first record after the ten taken by
        // getPosArray.
        EXPECT_EQ(currents[4 * i], ramp(10 + i, 24));
    }
    EXPECT_EQ(run.integer("spectrum_result"), 0);
    for (std::size_t k = 0; k < 2048; ++k) {
        ASSERT_EQ(series[k], ramp(20 + k, 2)) << k;
    }
    EXPECT_EQ(run.integer("all_null_result"), 3) << "records are taken with every output null";
    // 10 + 10 + 2048 + 3 records come before, so this single sample is record 2071.
    EXPECT_EQ(run.values<double>("last_x"), std::vector<double>{ramp(2071, 0)});
    EXPECT_EQ(SampleStreamControl(root).reads(),
              (std::vector<StreamRead>{{2560, 2560}, {2560, 2560}, {524288, 524288}, {768, 768},
                                       {256, 256}}));
}

// Around 32 MiB a block moves from the heap to a mapping of its own, whose
// size is rounded up to whole huge pages: on either side every record
// arrives, up to the last byte of the block, and calls of one size do not
// add to the process's memory.
TEST(SampleReaders, LargeBlocksDeliverEveryRecordAndDoNotAccumulate) {
    // 131072 records of 256 bytes are exactly 32 MiB, so the counts sit just below, at and just
    // above that size. The currents call gets records n to 2n - 1.
    for (const std::uint32_t n : {131071u, 131072u, 131073u}) {
        SCOPED_TRACE(n);
        SimRoot root = SimRoot::make_fresh();
        const auto run = run_client(root, [n](VornLib& lib, Report& report) {
            std::vector<double> x(n), y(n), i0(n), currents(4 * n);
            report.put("positions", lib.getPosArray(x.data(), y.data(), i0.data(), n));
            report.put("currents", lib.getCurrentArray(currents.data(), n));
            long long wrong = 0;
            for (std::size_t i = 0; i < n; ++i) {
                // Each bool adds 1, so a sample counts once in wrong however many of its x, y and
                // i0 differ.
                wrong += x[i] != ramp(i, 0) || y[i] != ramp(i, 1) || i0[i] != ramp(i, 2);
                for (std::size_t j = 0; j < 4; ++j) {
                    wrong += currents[4 * i + j] != ramp(n + i, 24 + j);
                }
            }
            report.put("wrong_samples", wrong);
            // Measured after the first two calls, so any block they kept is already in before.
            // Four more calls of the same size must then add nothing.
            const long long before = address_space_bytes();
            for (int call = 0; call < 4; ++call) {
                lib.getPosArray(nullptr, nullptr, nullptr, n);
            }
            report.put("address_space_growth", address_space_bytes() - before);
        });
        ASSERT_TRUE(run.ok()) << run.describe();
        EXPECT_EQ(run.integer("positions"), n);
        EXPECT_EQ(run.integer("currents"), n);
        EXPECT_EQ(run.integer("wrong_samples"), 0);
        EXPECT_EQ(run.integer("address_space_growth"), 0);
    }
}

// A large block serves the calls after it: whatever size came before, a call
// reads exactly its own size and converts only what arrived, never what an
// earlier, larger read left in the block; at most one block stays mapped,
// and not more than twice the size of the last.
TEST(SampleReaders, ALargeCallAfterAnotherOfAnySizeGetsOnlyItsOwnRecords) {
    // n records are requested, cut_bytes limits what the next read delivers, and whole_records is
    // the result expected from that limit.
    struct Call {
        std::uint32_t n;
        std::size_t cut_bytes;  // 0: the whole block arrives
        std::size_t whole_records;
    };
    constexpr std::uint32_t kBlock = 131072;  // 32 MiB
    // Calls alternate: even k calls getPosArray and odd k calls getCurrentArray. The cut call
    // delivers 256100 bytes, which is 1000 whole records plus 100 bytes that must be dropped.
    const std::vector<Call> calls{
        {kBlock + 1, 0, kBlock + 1},
        {kBlock, 1000 * kRecordBytes + 100, 1000},  // smaller, cut short
        {3 * kBlock, 0, 3 * kBlock},                // larger
        {kBlock, 0, kBlock},                        // much smaller
        {kBlock, 0, kBlock},
    };
    SimRoot root = SimRoot::make_fresh();
    const auto run = run_client(root, [&](VornLib& lib, Report& report) {
        // Sized for the largest call, 3 * kBlock samples. Each call's buffers are refilled with
        // kUntouched first, so data left from an earlier, larger block shows up as a mismatch past
        // the result.
        std::vector<double> x(3 * kBlock), y(3 * kBlock), i0(3 * kBlock), currents(4 * 3 * kBlock);
        const long long before = address_space_bytes();
        // Index of the next record the stream should deliver, advanced by each call's result, so
        // call 2 starts at record 131073 + 1000.
        std::size_t position = 0;
        for (std::size_t k = 0; k < calls.size(); ++k) {
            const Call& call = calls[k];
            const std::string name = "call" + std::to_string(k);
            for (auto* values : {&x, &y, &i0, &currents}) {
                std::fill(values->begin(), values->end(), kUntouched);
            }
            const bool positions = k % 2 == 0;
            if (call.cut_bytes != 0) {
                SampleStreamControl(root).cut_next_read(call.cut_bytes);
            }
            const int result = positions
                                   ? lib.getPosArray(x.data(), y.data(), i0.data(), call.n)
                                   : lib.getCurrentArray(currents.data(), call.n);
            long long wrong = 0;
            for (std::size_t i = 0; i < 3 * kBlock; ++i) {
                const bool arrived = i < static_cast<std::size_t>(result);
                const std::size_t record = position + i;
                if (positions) {
                    wrong += x[i] != (arrived ? ramp(record, 0) : kUntouched) ||
                             y[i] != (arrived ? ramp(record, 1) : kUntouched) ||
                             i0[i] != (arrived ? ramp(record, 2) : kUntouched);
                }
                // The !positions condition makes this loop run only for getCurrentArray calls.
                for (std::size_t j = 0; j < 4 && !positions; ++j) {
                    wrong += currents[4 * i + j] != (arrived ? ramp(record, 24 + j) : kUntouched);
                }
            }
            // A negative result advances nothing.
            position += result > 0 ? static_cast<std::size_t>(result) : 0;
            report.put(name, result);
            report.put(name + "_wrong", wrong);
            // Growth since before the loop, so the test's own buffers are excluded.
            report.put(name + "_mapped", address_space_bytes() - before);
        }
    });
    ASSERT_TRUE(run.ok()) << run.describe();
    std::vector<StreamRead> expected_reads;
    for (std::size_t k = 0; k < calls.size(); ++k) {
        SCOPED_TRACE(k);
        const std::string name = "call" + std::to_string(k);
        // n * 256 bytes; for 3 * kBlock that is 100663296 bytes (96 MiB).
        const std::size_t bytes = calls[k].n * kRecordBytes;
        expected_reads.push_back(
            {bytes, static_cast<long long>(calls[k].cut_bytes != 0 ? calls[k].cut_bytes : bytes)});
        EXPECT_EQ(run.integer(name), static_cast<long long>(calls[k].whole_records));
        EXPECT_EQ(run.integer(name + "_wrong"), 0);
        // Bound of twice the call's bytes plus 4 MiB. For call 3 (32 MiB) that is 68 MiB, so the
        // 96 MiB block of call 2 cannot still be mapped.
        EXPECT_LE(run.integer(name + "_mapped"), 2 * static_cast<long long>(bytes) + (4 << 20));
    }
    EXPECT_EQ(SampleStreamControl(root).reads(), expected_reads);
}

// Two threads reading large blocks at once: each call gets whole,
// consecutive records of its own, and between them no record is lost or
// taken twice, as two calls never share a block.  The ramp comes from a
// generator, which writes each block outside the stand-in's lock, so that
// the two threads' reads overlap most of the time.
TEST(SampleReaders, ConcurrentLargeReadsEachFillTheirOwnBlock) {
    constexpr std::uint32_t kBlock = 131072;  // 32 MiB
    constexpr int kCallsPerThread = 24;
    SimRoot root = SimRoot::make_fresh();
    SampleStreamControl(root).serve({vornsim::Waveform::ramp, 1.0, 0, std::nullopt});
    const auto run = run_client(root, [](VornLib& lib, Report& report) {
        // Both threads spin on go so their first calls start together.
        std::atomic<bool> go{false};
        std::vector<double> firsts[2];
        long long failures[2] = {0, 0};
        const auto reader = [&](int t) {
            std::vector<double> values(4 * kBlock);
            while (!go.load()) {
            }
            for (int call = 0; call < kCallsPerThread; ++call) {
                const int result = t == 0 ? lib.getPosArray(values.data(), nullptr, nullptr, kBlock)
                                          : lib.getCurrentArray(values.data(), kBlock);
                const std::size_t stride = t == 0 ? 1 : 4;
                // values[0] is slot 0 (32 * r) for positions or slot 24 (32 * r + 24) for
                // currents. Subtracting the slot and dividing by 32 recovers r; for example
                // (4194328 - 24) / 32 = 131072.
                const double first_record = (values[0] - (t == 0 ? 0 : 24)) / 32;
                // A call passes only with a full block in which every sample is 32 above the one
                // before. For currents, the fourth value (slot 27) must also be 3 above the first
                // (slot 24).
                bool consecutive = result == static_cast<int>(kBlock);
                for (std::size_t i = 0; consecutive && i < kBlock; ++i) {
                    consecutive = values[stride * i] == values[0] + 32.0 * i &&
                                  (t == 0 || values[stride * i + 3] == values[stride * i] + 3);
                }
                // Each thread writes only its own failures and firsts entries, and they are read
                // only after both joins.
                failures[t] += !consecutive;
                firsts[t].push_back(first_record);
            }
        };
        std::thread one(reader, 0), two(reader, 1);
        go = true;
        one.join();
        two.join();
        report.put("failures", failures[0] + failures[1]);
        std::vector<double> all = firsts[0];
        all.insert(all.end(), firsts[1].begin(), firsts[1].end());
        report.put_values("firsts", all.data(), all.size());
    });
    ASSERT_TRUE(run.ok()) << run.describe();
    EXPECT_EQ(run.integer("failures"), 0);
    std::vector<double> firsts = run.values<double>("firsts");
    // Sorted, the 48 first records must be exactly 0, kBlock, 2 * kBlock and so on, so no block
    // overlaps or skips another across the two threads.
    std::sort(firsts.begin(), firsts.end());
    std::vector<double> expected;
    for (int k = 0; k < 2 * kCallsPerThread; ++k) {
        expected.push_back(static_cast<double>(k) * kBlock);
    }
    EXPECT_EQ(firsts, expected);
}

// A count of 0 still makes one 0-byte read per call, returns 0 and leaves the single slot
// kUntouched.
TEST(SampleReaders, ZeroSamplesIssueAZeroByteReadAndWriteNothing) {
    SimRoot root = SimRoot::make_fresh();
    const Positions positions = read_positions(root, 0, 1);
    EXPECT_EQ(positions.result, 0);
    EXPECT_EQ(positions.x[0], kUntouched);
    EXPECT_EQ(positions.y[0], kUntouched);
    EXPECT_EQ(positions.i0[0], kUntouched);
    const Currents currents = read_currents(root, 0, 1);
    EXPECT_EQ(currents.result, 0);
    EXPECT_EQ(currents.values[0], kUntouched);
    EXPECT_EQ(SampleStreamControl(root).reads(), (std::vector<StreamRead>{{0, 0}, {0, 0}}));
}

// Refusals and failed reads: each returns -1 with errno telling why, not as
// an earlier call left it, and writes nothing; a short read converts only the
// whole records received.

TEST(CurrentArray, RefusesANullOutputWithoutTakingRecords) {
    // report_result_and_errno stores the result under the name and errno under name + "_errno". A
    // null current output is refused before any read, whereas getPosArray with every output null
    // is accepted.
    SimRoot root = SimRoot::make_fresh();
    const auto run = run_client(root, [](VornLib& lib, Report& report) {
        vorntest::report_result_and_errno(report, "result",
                                          [&] { return lib.getCurrentArray(nullptr, 4); });
    });
    ASSERT_TRUE(run.ok()) << run.describe();
    EXPECT_EQ(run.integer("result"), -1);
    EXPECT_EQ(run.integer("result_errno"), EINVAL);
    EXPECT_TRUE(SampleStreamControl(root).reads().empty());
}

TEST(SampleReaders, RefuseCountsOfTwoToThe27SamplesOrMoreWithoutReading) {
    // 2^27 samples of 256 bytes are 32 GiB. Each of these counts, and the largest 32-bit value,
    // must be refused with EINVAL before any write into the 8-slot room or any read, even with all
    // outputs null.
    for (const std::uint32_t count : {1u << 27, (1u << 27) + 1, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        SimRoot root = SimRoot::make_fresh();
        const auto run = run_client(root, [count](VornLib& lib, Report& report) {
            std::vector<double> room(8, kUntouched);
            vorntest::report_result_and_errno(report, "positions_null", [&] {
                return lib.getPosArray(nullptr, nullptr, nullptr, count);
            });
            vorntest::report_result_and_errno(report, "positions", [&] {
                return lib.getPosArray(room.data(), room.data(), room.data(), count);
            });
            vorntest::report_result_and_errno(report, "currents",
                                              [&] { return lib.getCurrentArray(room.data(), count); });
            report.put_values("room", room.data(), room.size());
        });
        ASSERT_TRUE(run.ok()) << run.describe();
        for (const char* call : {"positions_null", "positions", "currents"}) {
            EXPECT_EQ(run.integer(call), -1) << call;
            EXPECT_EQ(run.integer(std::string(call) + "_errno"), EINVAL) << call;
        }
        EXPECT_EQ(run.values<double>("room"), std::vector<double>(8, kUntouched));
        EXPECT_TRUE(SampleStreamControl(root).reads().empty());
    }
}

// 2^27 - 1 is the largest count not refused outright. Its block of about 32 GiB exceeds the 4 GiB
// RLIMIT_AS set below, so allocation fails with ENOMEM before any read is made.
TEST(SampleReaders, RefuseABlockThatCannotBeAllocatedWithoutReading) {
    SimRoot root = SimRoot::make_fresh();
    const auto run = run_client(root, [](VornLib& lib, Report& report) {
        // Far less address space than the 32 GiB block of the largest count.
        const rlimit limit{std::uint64_t{4} << 30, std::uint64_t{4} << 30};
        setrlimit(RLIMIT_AS, &limit);
        std::vector<double> room(8, kUntouched);
        const std::uint32_t count = (1u << 27) - 1;
        vorntest::report_result_and_errno(report, "positions", [&] {
            return lib.getPosArray(nullptr, nullptr, nullptr, count);
        });
        vorntest::report_result_and_errno(report, "currents",
                                          [&] { return lib.getCurrentArray(room.data(), count); });
        report.put_values("room", room.data(), room.size());
    });
    ASSERT_TRUE(run.ok()) << run.describe();
    for (const char* call : {"positions", "currents"}) {
        EXPECT_EQ(run.integer(call), -1) << call;
        EXPECT_EQ(run.integer(std::string(call) + "_errno"), ENOMEM) << call;
    }
    EXPECT_EQ(run.values<double>("room"), std::vector<double>(8, kUntouched));
    EXPECT_TRUE(SampleStreamControl(root).reads().empty());
}

TEST(SampleReaders, AFailedReadWritesNothing) {
    // With the device present, the armed EIO is the errno expected. With the device absent, EBADF
    // is expected instead. Both calls must leave the shared 16-slot room untouched.
    for (const bool device_absent : {false, true}) {
        SCOPED_TRACE(device_absent ? "device absent" : "read fails with EIO");
        SimRoot root = SimRoot::make_fresh();
        root.set_device_present(Device::sample_stream, !device_absent);
        const auto run = run_client(root, [&root](VornLib& lib, Report& report) {
            std::vector<double> room(16, kUntouched);
            // Armed before each call, as each one consumes its own failure.
            SampleStreamControl(root).fail_next_read(EIO);
            vorntest::report_result_and_errno(report, "positions", [&] {
                return lib.getPosArray(room.data(), room.data(), room.data(), 4);
            });
            SampleStreamControl(root).fail_next_read(EIO);
            vorntest::report_result_and_errno(report, "currents",
                                              [&] { return lib.getCurrentArray(room.data(), 4); });
            report.put_values("room", room.data(), room.size());
        });
        ASSERT_TRUE(run.ok()) << run.describe();
        for (const char* call : {"positions", "currents"}) {
            EXPECT_EQ(run.integer(call), -1) << call;
            EXPECT_EQ(run.integer(std::string(call) + "_errno"), device_absent ? EBADF : EIO)
                << call << ": the read's own errno";
        }
        EXPECT_EQ(run.values<double>("room"), std::vector<double>(16, kUntouched));
    }
}

// 3 * 256 + 100 bytes give 3 whole records with 100 bytes dropped, 255 bytes give none, and
// exactly 512 bytes give 2.
TEST(SampleReaders, AShortReadConvertsOnlyTheWholeRecordsReceived) {
    struct Case {
        std::size_t delivered_bytes;
        long long whole_records;
    };
    for (const Case c : {Case{3 * kRecordBytes + 100, 3}, Case{kRecordBytes - 1, 0},
                         Case{2 * kRecordBytes, 2}}) {
        SCOPED_TRACE(c.delivered_bytes);
        SimRoot root = SimRoot::make_fresh();
        const SampleStreamControl stream(root);
        stream.cut_next_read(c.delivered_bytes);
        const Positions positions = read_positions(root, 10, 10);
        stream.cut_next_read(c.delivered_bytes);
        // The currents call expects records starting at `whole`, so the stream is taken to advance
        // by whole records and not by the bytes delivered.
        const Currents currents = read_currents(root, 10, 40);
        EXPECT_EQ(positions.result, c.whole_records);
        EXPECT_EQ(currents.result, c.whole_records);
        const std::size_t whole = static_cast<std::size_t>(c.whole_records);
        for (std::size_t i = 0; i < 10; ++i) {
            SCOPED_TRACE(i);
            const bool arrived = i < whole;
            EXPECT_EQ(positions.x[i], arrived ? ramp(i, 0) : kUntouched);
            EXPECT_EQ(positions.y[i], arrived ? ramp(i, 1) : kUntouched);
            EXPECT_EQ(positions.i0[i], arrived ? ramp(i, 2) : kUntouched);
            for (std::size_t j = 0; j < 4; ++j) {
                EXPECT_EQ(currents.values[4 * i + j],
                          arrived ? ramp(whole + i, 24 + j) : kUntouched);
            }
        }
    }
}

// One spectrum on the given channel with last argument 1, unlike the call in
// TakeConsecutiveRecordsCallAfterCall, which passes 0.
void take_spectrum(VornLib& lib, int channel) {
    std::vector<double> amplitude(1025), frequency(1025);
    lib.getFFT(channel, amplitude.data(), frequency.data(), 1);
}

// Each scaled call fetches its factors once, after its one read, so the
// calibration file is opened with exactly that call's read behind it.
TEST(SampleReaders, FetchTheScaleFactorsOncePerScaledCallAfterItsRead) {
    // Each case runs its call twice; scaled tells whether the calibration file is expected to be
    // read.
    struct Case {
        const char* name;
        void (*call)(VornLib&);
        bool scaled;
    };
    const Case cases[] = {
        {"spectrum of channel 0", [](VornLib& lib) { take_spectrum(lib, 0); }, true},
        {"spectrum of channel 2", [](VornLib& lib) { take_spectrum(lib, 2); }, true},
        {"spectrum of channel 3", [](VornLib& lib) { take_spectrum(lib, 3); }, true},
        {"positions of 8 samples",
         [](VornLib& lib) {
             std::vector<double> x(8), y(8), i0(8);
             lib.getPosArray(x.data(), y.data(), i0.data(), 8);
         },
         true},
        {"currents of 8 samples",
         [](VornLib& lib) {
             std::vector<double> currents(32);
             lib.getCurrentArray(currents.data(), 8);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimRoot root = SimRoot::make_fresh();
        const auto run = run_client(root, [&c](VornLib& lib, Report&) {
            c.call(lib);
            c.call(lib);
        });
        ASSERT_TRUE(run.ok()) << run.describe();
        // Each call makes exactly one read, so two calls make two.
        EXPECT_EQ(SampleStreamControl(root).reads().size(), 2u);
        // Two openings are expected, one with one stream read behind it and one with two, and no
        // mailbox exchanges. The unscaled currents call expects no openings at all.
        const std::vector<vornsim::CalibrationRead> after_each_read{{1, 0}, {2, 0}};
        EXPECT_EQ(root.calibration_reads(),
                  c.scaled ? after_each_read : std::vector<vornsim::CalibrationRead>{});
    }
}

}  // namespace
