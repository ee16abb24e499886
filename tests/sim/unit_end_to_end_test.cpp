// The simulated unit behind the stand-in's devices, from client processes:
// settings travel between processes through the unit, and with the unit
// paced by the wall clock, reads wait for their records like a driver's.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "mailbox_check.h"
#include "unit/unit.h"
#include "unit/unit_state.h"
#include "vorn_protocol/mailbox.h"
#include "vorn_protocol/paths.h"
#include "vorn_protocol/record.h"
#include "vornsim/sim_root.h"
#include "vornsim/stream_control.h"
#include "vornsim/unit_control.h"

namespace {
using vornsim::SampleStreamControl;
using vornsim::SimRoot;
using vornsim::UnitControl;
using vorntest::Report;
using vorntest::VornLib;

constexpr std::size_t kSlotRecordNumber = 17;

SimRoot root_serving_the_unit() {
    SimRoot root = SimRoot::make_fresh();
    SampleStreamControl(root).serve_unit();
    return root;
}

TEST(UnitEndToEnd, ASettingWrittenByOneProcessIsReadBackByAnother) {
    const SimRoot root = root_serving_the_unit();
    const auto writer = vorntest::run_command(root, LEVEL_EXPERT, [](VornLib& lib, Report&) {
        lib.setSetpoint(1, -12.5);
        lib.setPIDparams(0, 0.2, 150, 0, -1500, 1500, 1000, 0.002, 0.5);
        lib.setPIDconf(0x01);
        return lib.setFBenable(1);
    });
    ASSERT_TRUE(writer.client.ok()) << writer.describe();
    ASSERT_EQ(writer.result, 0) << writer.describe();

    const auto reader = vorntest::run_command(root, LEVEL_VIEW, [](VornLib& lib, Report& report) {
        double setpoint = 0;
        char conf = 0;
        report.put("setpoint_result", lib.getSetpoint(1, &setpoint));
        report.put_values("setpoint", &setpoint, 1);
        report.put("conf", lib.getPIDconf(&conf) == 0 ? conf : -1);
        // Settings take effect at the next record, which a read makes.
        double record[vorn::kSlotsPerRecord];
        (void)!::read(::open(vorn::kSampleStreamDevice, O_RDONLY), record, sizeof record);
        return lib.getPIDstatus();
    });
    ASSERT_TRUE(reader.client.ok()) << reader.describe();
    EXPECT_EQ(reader.client.integer("setpoint_result"), 0);
    EXPECT_EQ(reader.client.values<double>("setpoint").at(0), -12.5);
    EXPECT_EQ(reader.client.integer("conf"), 0x01);
    EXPECT_EQ(reader.result & 0x01, 0x01) << "the loop is closed: " << reader.result;

    const vornsim::UnitReadings unit = UnitControl(root).readings();
    EXPECT_TRUE(unit.feedback_enabled);
    EXPECT_EQ(unit.configuration, 0x01u);
    EXPECT_EQ(unit.controllers[1].setpoint, -12.5);
    EXPECT_EQ(unit.controllers[0].kp, 0.2);
    EXPECT_EQ(unit.controllers[0].deadband, 0.5);
}

TEST(UnitEndToEnd, ALinkTakenDownOpensTheLoop) {
    const SimRoot root = root_serving_the_unit();
    UnitControl(root).set_link_down(2);
    const auto run = vorntest::run_command(root, LEVEL_EXPERT, [](VornLib& lib, Report& report) {
        int16_t temperature = 0;
        int32_t values[3] = {};
        lib.setFBenable(1);
        lib.getSFPinfo(2, &temperature, &values[0], &values[1], &values[2]);
        report.put_values("link2", values, 3);
        return lib.getPIDstatus();
    });
    ASSERT_TRUE(run.client.ok()) << run.describe();
    EXPECT_EQ(run.client.values<int32_t>("link2").at(2), 0) << "no light received";
    EXPECT_EQ(run.result & 0x81, 0x80) << "link fault, loop open: " << run.result;
    EXPECT_EQ(UnitControl(root).readings().links_down, 1u << 2);
}

// Scripted faults come before the unit, and a record of the unit cut short
// is served whole by the read after, as a generated one is.
TEST(UnitEndToEnd, ReadFaultsComeBeforeTheUnit) {
    const SimRoot root = root_serving_the_unit();
    const SampleStreamControl stream(root);
    stream.fail_next_read(EIO);
    stream.cut_next_read(vorn::kSampleRecordSize + 44);
    const auto run = vorntest::run_client(root, [](VornLib&, Report& report) {
        const int fd = ::open(vorn::kSampleStreamDevice, O_RDONLY);
        double records[3][vorn::kSlotsPerRecord];
        report.put("failed", ::read(fd, records, sizeof records));
        report.put("cut", ::read(fd, records, sizeof records));
        report.put("whole", ::read(fd, records, sizeof records));
        report.put_values("numbers", &records[0][kSlotRecordNumber], 1);
    });
    ASSERT_TRUE(run.ok()) << run.describe();
    EXPECT_EQ(run.integer("failed"), -1);
    EXPECT_EQ(run.integer("cut"), static_cast<long long>(vorn::kSampleRecordSize + 44));
    EXPECT_EQ(run.integer("whole"), static_cast<long long>(3 * vorn::kSampleRecordSize));
    EXPECT_EQ(run.values<double>("numbers").at(0), 1.0) << "the record cut short comes again";
}

// The unit's records depend on its seed and on nothing else: not on how the
// reads are cut into pieces or which process makes them, nor on whether a
// read is large enough to make them outside the lock.
TEST(UnitEndToEnd, TheSameSeedGivesTheSameRecordsHoweverTheyAreRead) {
    constexpr std::size_t kRecords = 10000;
    struct Case {
        std::uint64_t seed;
        std::size_t bytes_per_read;
    };
    const auto records_of = [](const Case& c) {
        const SimRoot root = root_serving_the_unit();
        UnitControl(root).restart({"", std::nullopt, c.seed});
        const auto run = vorntest::run_client(root, [&c](VornLib&, Report& report) {
            const int fd = ::open(vorn::kSampleStreamDevice, O_RDONLY);
            std::vector<double> records(kRecords * vorn::kSlotsPerRecord);
            auto* bytes = reinterpret_cast<char*>(records.data());
            const std::size_t total = records.size() * sizeof(double);
            SampleStreamControl stream(SimRoot::adopt(std::getenv("VORNSIM_ROOT")));
            // Each read ends where the case says, mid-record if need be; a
            // record cut short comes whole with the read after.
            for (std::size_t whole = 0; whole < total;) {
                stream.cut_next_read(c.bytes_per_read);
                const ssize_t got = ::read(fd, bytes + whole, total - whole);
                if (got <= 0) {
                    break;
                }
                whole += static_cast<std::size_t>(got) / vorn::kSampleRecordSize *
                         vorn::kSampleRecordSize;
            }
            report.put_values("records", records.data(), records.size());
        });
        EXPECT_TRUE(run.ok()) << run.describe();
        return run.values<double>("records");
    };
    const std::vector<double> reference = records_of({7, kRecords * vorn::kSampleRecordSize});
    EXPECT_EQ(records_of({7, vorn::kSampleRecordSize + 100}), reference) << "cut mid-record";
    EXPECT_EQ(records_of({7, 3 * vorn::kSampleRecordSize}), reference) << "three records a read";
    EXPECT_EQ(records_of({7, 4500 * vorn::kSampleRecordSize + 100}), reference)
        << "large reads cut mid-record";
    EXPECT_NE(records_of({8, kRecords * vorn::kSampleRecordSize}), reference) << "another seed";
}

// Whether process `pid` is stopped by a signal.
bool stopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t name_end = line.rfind(')');
    return name_end != std::string::npos && line.compare(name_end + 2, 1, "T") == 0;
}

double cpu_seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// A process stopped in the middle of a large read of the unit holds the
// root's other processes up no longer than its records take to make: an
// exchange and a small read of another process go through, after the
// stopped read's records in the stream's order, and the read, let go on,
// delivers its records whole and unchanged.
TEST(UnitEndToEnd, AReaderStoppedMidReadHoldsUpNoOtherProcess) {
    constexpr std::size_t kLarge = std::size_t{1} << 19;  // about 0.1 s of the unit's making
    constexpr std::size_t kSmall = 3;
    const SimRoot root = root_serving_the_unit();
    // The stream of a fresh root: the unit with its defaults and seed 0.
    auto model = std::make_unique<vornsim::unit::UnitState>();
    vornsim::unit::start(*model, vornsim::unit::default_config(), 0);

    vorntest::ClientProcess reader(root, [&model](VornLib&, Report& report) {
        const int stream = ::open(vorn::kSampleStreamDevice, O_RDONLY);
        std::vector<double> records(kLarge * vorn::kSlotsPerRecord);
        // Stops this whole process once the read has spent 20 ms of CPU
        // time: inside the read, however loaded the machine.
        clockid_t reading_clock{};
        pthread_getcpuclockid(pthread_self(), &reading_clock);
        std::atomic<bool> reading{false};
        std::thread stopper([&] {
            while (!reading) {
                std::this_thread::yield();
            }
            const double start = cpu_seconds(reading_clock);
            while (cpu_seconds(reading_clock) - start < 0.02) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            ::kill(::getpid(), SIGSTOP);
        });
        reading = true;
        report.put("got", ::read(stream, records.data(), records.size() * sizeof(double)));
        report.put("ended_ns", monotonic_ns());
        stopper.join();
        std::vector<double> expected(records.size());
        vornsim::unit::produce(*model, expected);
        const auto differ = std::mismatch(records.begin(), records.end(), expected.begin());
        report.put("first_wrong_record",
                   differ.first == records.end()
                       ? -1
                       : (differ.first - records.begin()) / static_cast<long>(vorn::kSlotsPerRecord));
    });
    ASSERT_TRUE(vorntest::eventually([&] { return stopped(reader.pid()); }))
        << reader.finish().describe();
    const std::int64_t stopped_ns = monotonic_ns();

    vorn::MailboxMessage setpoint{};
    vorn::store_le(setpoint.bytes, vorn::CMD_SETPOINT_SET);
    vorn::store_le(setpoint.bytes + vorn::wire::setpoint::value.offset, 250.0);
    vorntest::ClientProcess other(root, [&setpoint](VornLib&, Report& report) {
        vorn::MailboxMessage message = setpoint;
        report.put("exchange", ::ioctl(::open(vorn::kMailboxDevice, O_RDWR), vorn::MBOX_IOCTL_XFER, &message));
        double records[kSmall][vorn::kSlotsPerRecord];
        report.put("got", ::read(::open(vorn::kSampleStreamDevice, O_RDONLY), records, sizeof records));
        report.put_values("records", &records[0][0], kSmall * vorn::kSlotsPerRecord);
    });
    const auto other_run = other.finish(std::chrono::seconds(5));
    ::kill(reader.pid(), SIGCONT);
    const auto reader_run = reader.finish();

    ASSERT_FALSE(other_run.timed_out) << "the stopped reader held the other process up for 5 s";
    ASSERT_TRUE(other_run.ok()) << other_run.describe();
    ASSERT_TRUE(reader_run.ok()) << reader_run.describe();
    ASSERT_GT(reader_run.integer("ended_ns"), stopped_ns) << "the read ended before it was stopped";
    EXPECT_EQ(reader_run.integer("got"), static_cast<long long>(kLarge * vorn::kSampleRecordSize));
    EXPECT_EQ(reader_run.integer("first_wrong_record"), -1) << "the stopped read's records";
    // The exchange and the small read come after the large read's records.
    std::vector<double> large(kLarge * vorn::kSlotsPerRecord);
    vornsim::unit::produce(*model, large);
    vornsim::unit::carry_out(*model, setpoint);
    std::vector<double> expected(kSmall * vorn::kSlotsPerRecord);
    vornsim::unit::produce(*model, expected);
    EXPECT_EQ(other_run.integer("exchange"), 0);
    EXPECT_EQ(other_run.integer("got"), static_cast<long long>(sizeof(double) * expected.size()));
    EXPECT_EQ(other_run.values<double>("records"), expected);
}

// Twenty reads of 200 records at 4000 records a second, timed from the
// moment the client sets the pace.
TEST(UnitRealtime, DeliversRecordsAtTheConfiguredRate) {
    constexpr double kRate = 4000;
    const SimRoot root = root_serving_the_unit();
    const UnitControl unit(root);
    unit.restart({"", kRate, 1});
    const auto run = vorntest::run_client(root, [&unit](VornLib&, Report& report) {
        const int stream = ::open(vorn::kSampleStreamDevice, O_RDONLY);
        std::vector<double> records(200 * vorn::kSlotsPerRecord);
        unit.follow_wall_clock(1 << 16);
        const auto start = std::chrono::steady_clock::now();
        long delivered = 0;
        for (int i = 0; i < 20; ++i) {
            const ssize_t got = ::read(stream, records.data(), records.size() * sizeof(double));
            delivered += got > 0 ? got / static_cast<long>(vorn::kSampleRecordSize) : 0;
        }
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        report.put("delivered", delivered);
        report.put_values("elapsed", &elapsed, 1);
    });
    ASSERT_TRUE(run.ok()) << run.describe();
    EXPECT_EQ(run.integer("delivered"), 4000);
    const double ratio = run.integer("delivered") / run.values<double>("elapsed").at(0) / kRate;
    std::printf("records per second / rate: %.3f\n", ratio);
    EXPECT_GT(ratio, 0.7);
    EXPECT_LT(ratio, 1.3);
}

// At the higher rate the records to let go outnumber what one step under the
// lock makes, so the read lets go of them over several steps.
TEST(UnitRealtime, RecordsNobodyReadsInTimeAreDroppedAndCounted) {
    for (const double rate : {10'000.0, 200'000.0}) {
        SCOPED_TRACE(testing::Message() << rate << " records a second");
        const SimRoot root = root_serving_the_unit();
        const UnitControl unit(root);
        unit.restart({"", rate, 1});
        unit.follow_wall_clock(100);
        const auto run = vorntest::run_client(root, [](VornLib&, Report& report) {
            const int stream = ::open(vorn::kSampleStreamDevice, O_RDONLY);
            double record[vorn::kSlotsPerRecord];
            usleep(200'000);
            (void)!::read(stream, record, sizeof record);
            report.put_values("first", &record[kSlotRecordNumber], 1);
        });
        ASSERT_TRUE(run.ok()) << run.describe();
        const std::uint64_t dropped = unit.dropped_records();
        EXPECT_GE(dropped, static_cast<std::uint64_t>(0.1 * rate))
            << "0.2 s of records were made, 100 kept";
        EXPECT_EQ(run.values<double>("first").at(0), static_cast<double>(dropped))
            << "the first record read follows the dropped ones";
    }
}

void ignore(int) {}

TEST(UnitRealtime, ASignalEndsAWaitingReadWithEintr) {
    const SimRoot root = root_serving_the_unit();
    const UnitControl unit(root);
    unit.restart({"", 1000.0, 1});
    unit.follow_wall_clock(1 << 16);
    const auto run = vorntest::run_client(root, [](VornLib&, Report& report) {
        struct sigaction action {};
        action.sa_handler = ignore;
        sigaction(SIGALRM, &action, nullptr);
        const int stream = ::open(vorn::kSampleStreamDevice, O_RDONLY);
        std::vector<double> records(5000 * vorn::kSlotsPerRecord);
        const itimerval in_50_ms{{0, 0}, {0, 50'000}};
        setitimer(ITIMER_REAL, &in_50_ms, nullptr);
        const auto start = std::chrono::steady_clock::now();
        report.put("result", ::read(stream, records.data(), records.size() * sizeof(double)));
        report.put("errno", errno);
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        report.put_values("elapsed", &elapsed, 1);
    });
    ASSERT_TRUE(run.ok()) << run.describe();
    EXPECT_EQ(run.integer("result"), -1);
    EXPECT_EQ(run.integer("errno"), EINTR);
    EXPECT_LT(run.values<double>("elapsed").at(0), 2.0) << "5000 records take 5 s to exist";
}

}  // namespace
