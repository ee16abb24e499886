// The state a sim root shares between its processes: logs that keep the last
// entries and count the rest, counters that stay whole, a lock that survives
// a holder killed while holding it, and a cost per operation that does not
// grow with the root's history.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "state/shared_state.h"
#include "vorn_protocol/mailbox.h"
#include "vorn_protocol/paths.h"
#include "vorn_protocol/record.h"
#include "vornsim/mailbox_control.h"
#include "vornsim/ring_control.h"
#include "vornsim/sim_root.h"
#include "vornsim/stream_control.h"

namespace {
using vornsim::MailboxControl;
using vornsim::SampleStreamControl;
using vornsim::SimRoot;
using vorntest::Report;
using vorntest::VornLib;

// In a client of the root: read i asks for i + 1 records, exchange i carries
// i in byte 8, and the calibration file is opened once after each.
void make_operations(int count) {
    const int stream = ::open(vorn::kSampleStreamDevice, O_RDONLY);
    const int mailbox = ::open(vorn::kMailboxDevice, O_RDWR);
    std::vector<double> records(count * vorn::kSlotsPerRecord);
    for (int i = 0; i < count; ++i) {
        (void)!::read(stream, records.data(), (i + 1) * vorn::kSampleRecordSize);
        vorn::MailboxMessage message{};
        vorn::store_le(message.bytes, vorn::CMD_SETPOINT_GET);
        message.bytes[8] = static_cast<std::uint8_t>(i);
        ::ioctl(mailbox, vorn::MBOX_IOCTL_XFER, &message);
        ::close(::open(vorn::kCalibrationFile, O_RDONLY));
    }
}

TEST(StandInLogs, KeepTheLastEntriesAndCountTheOnesLetGo) {
    struct Case {
        std::uint64_t limit;
        int operations;
    };
    for (const Case c : {Case{3, 5}, Case{5, 5}, Case{10, 2}, Case{0, 4}}) {
        SCOPED_TRACE(testing::Message() << "keeping " << c.limit << " of " << c.operations);
        const SimRoot root = SimRoot::make_fresh();
        root.set_calibration("[BPM1]\n");
        root.set_log_entries(c.limit);
        const auto run = vorntest::run_client(root, [&](VornLib&, Report&) { make_operations(c.operations); });
        ASSERT_TRUE(run.ok()) << run.describe();

        const std::uint64_t kept = std::min<std::uint64_t>(c.limit, c.operations);
        const std::uint64_t first = c.operations - kept;
        const SampleStreamControl stream(root);
        const MailboxControl mailbox(root);
        EXPECT_EQ(stream.read_count(), static_cast<std::uint64_t>(c.operations));
        EXPECT_EQ(mailbox.exchange_count(), static_cast<std::size_t>(c.operations));
        EXPECT_EQ(stream.reads_dropped(), first);
        EXPECT_EQ(mailbox.exchanges_dropped(), first);
        EXPECT_EQ(root.calibration_reads_dropped(), first);

        const auto reads = stream.reads();
        const auto exchanges = mailbox.exchanges();
        const auto opens = root.calibration_reads();
        ASSERT_EQ(reads.size(), kept);
        ASSERT_EQ(exchanges.size(), kept);
        ASSERT_EQ(opens.size(), kept);
        for (std::uint64_t i = 0; i < kept; ++i) {
            const std::uint64_t operation = first + i;
            EXPECT_EQ(reads[i].requested, (operation + 1) * vorn::kSampleRecordSize);
            EXPECT_EQ(exchanges[i].sent[8], operation);
            EXPECT_EQ(opens[i], (vornsim::CalibrationRead{operation + 1, operation + 1}));
        }
    }
}

TEST(StandInLogs, ALowerLimitLetsTheOldestGoAtOnce) {
    const SimRoot root = SimRoot::make_fresh();
    const auto run = vorntest::run_client(root, [](VornLib&, Report&) { make_operations(6); });
    ASSERT_TRUE(run.ok()) << run.describe();
    root.set_log_entries(2);
    const MailboxControl mailbox(root);
    EXPECT_EQ(mailbox.exchanges_dropped(), 4u);
    ASSERT_EQ(mailbox.exchanges().size(), 2u);
    EXPECT_EQ(mailbox.exchanges()[0].sent[8], 4);
    EXPECT_EQ(mailbox.exchange_count(), 6u);
}

// A client killed in the middle of an operation must not wedge the root: the
// next process to lock the state carries on.
TEST(StandInState, AHolderKilledWhileLockingDoesNotWedgeTheRoot) {
    const SimRoot root = SimRoot::make_fresh();
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const vornsim::state::StateMapping state(root.path());
        const vornsim::state::LockedState locked = state.lock();
        locked->stream.position = 7;
        ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFSIGNALED(status));

    const pid_t checker = fork();
    ASSERT_GE(checker, 0);
    if (checker == 0) {
        alarm(10);
        const bool carried_on = SampleStreamControl(root).position() == 7;
        _exit(carried_on ? 0 : 1);
    }
    ASSERT_EQ(waitpid(checker, &status, 0), checker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the next holder did not carry on (status " << status << ")";
}

// The fastest block of an operation early in a root's life and after a
// million more: the minimum over blocks is what the machine's load leaves
// alone.
TEST(StandInCost, StaysFlatOverALongRun) {
    const SimRoot root = SimRoot::make_fresh();
    root.set_calibration("[BPM1]\n");
    SampleStreamControl(root).serve({vornsim::Waveform::constant, 1.0, 0, std::nullopt});
    const auto run = vorntest::run_client(root, [](VornLib&, Report& report) {
        const int stream = ::open(vorn::kSampleStreamDevice, O_RDONLY);
        const int mailbox = ::open(vorn::kMailboxDevice, O_RDWR);
        double record[vorn::kSlotsPerRecord];
        vorn::MailboxMessage message{};
        const auto operations = [&](int kind, long count) {
            for (long i = 0; i < count; ++i) {
                if (kind == 0) {
                    (void)!::read(stream, record, sizeof record);
                } else if (kind == 1) {
                    ::ioctl(mailbox, vorn::MBOX_IOCTL_XFER, &message);
                } else {
                    ::close(::open(vorn::kCalibrationFile, O_RDONLY));
                }
            }
        };
        const auto fastest_block = [&](int kind) {
            double fastest = 1e9;
            for (int block = 0; block < 20; ++block) {
                const auto start = std::chrono::steady_clock::now();
                operations(kind, 1000);
                fastest = std::min(fastest, std::chrono::duration<double>(
                                                std::chrono::steady_clock::now() - start)
                                                .count());
            }
            return fastest;
        };
        const long history[3] = {1'000'000, 1'000'000, 200'000};
        for (int kind = 0; kind < 3; ++kind) {
            const double early = fastest_block(kind);
            operations(kind, history[kind]);
            const double ratio = fastest_block(kind) / early;
            report.put_values("ratio" + std::to_string(kind), &ratio, 1);
        }
    });
    ASSERT_TRUE(run.ok()) << run.describe();
    const char* names[3] = {"stream read", "mailbox exchange", "calibration-file open"};
    for (int kind = 0; kind < 3; ++kind) {
        const double ratio = run.values<double>("ratio" + std::to_string(kind)).at(0);
        std::printf("%s: late / early %.2f\n", names[kind], ratio);
        EXPECT_LT(ratio, 2.0) << names[kind] << ": late / early";
    }
}

namespace root_safety {

// What a shell command ends with: its exit status and its output, standard
// error included.
std::pair<int, std::string> shell(const std::string& command_line) {
    const std::string command = "(" + command_line + ") 2>&1; echo \"$?\"";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
        output += chunk;
    }
    ::pclose(pipe);
    const std::size_t last_line = output.rfind('\n', output.size() - 2);
    const std::size_t start = last_line == std::string::npos ? 0 : last_line + 1;
    return {std::stoi(output.substr(start)), output.substr(0, start)};
}

// What a process started under the preload with VORNSIM_ROOT=`root` ends
// with.
std::pair<int, std::string> start_under(const std::filesystem::path& root) {
    return shell("VORNSIM_ROOT='" + root.string() + "' /bin/true");
}

// A root that another account could change, or that is none, is refused by
// the launcher's side (adopting it) and by every process started under it.
TEST(StandInRoot, IsRefusedWhenItIsNoneOrAnotherAccountCouldChangeIt) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> damage;
        const char* complaint;
        bool needs_root_account;
    };
    const auto state = [](const fs::path& root) { return root / ".vornsim" / "state"; };
    const Case cases[] = {
        {"root writable by all", [](const fs::path& r) { fs::permissions(r, fs::perms(0777)); },
         "is open to other accounts (mode 0777)", false},
        {"root writable by the group",
         [](const fs::path& r) { fs::permissions(r, fs::perms(0770)); },
         "is open to other accounts (mode 0770)", false},
        {"state readable by others",
         [&](const fs::path& r) { fs::permissions(state(r), fs::perms(0644)); },
         "is open to other accounts (mode 0644)", false},
        {"state of another account",
         [&](const fs::path& r) { (void)!::chown(state(r).c_str(), 65534, 65534); },
         "belongs to another account (uid 65534)", true},
        {"no root at all", [](const fs::path& r) { fs::remove_all(r); }, "is not a sim root",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root_account && ::geteuid() != 0) {
            continue;
        }
        SimRoot root = SimRoot::make_fresh();
        const fs::path path = root.lock_file().parent_path().parent_path().parent_path();
        c.damage(path);
        const auto [status, said] = start_under(path);
        EXPECT_EQ(status, 125) << said;
        EXPECT_NE(said.find(c.complaint), std::string::npos) << said;
        if (fs::exists(path)) {
            try {
                SimRoot::adopt(path);
                ADD_FAILURE() << "adopted";
            } catch (const std::exception& error) {
                EXPECT_NE(std::string(error.what()).find(c.complaint), std::string::npos)
                    << error.what();
            }
        } else {
            EXPECT_FALSE(fs::exists(path)) << "a half root was made";
        }
    }
}

TEST(StandInRoot, IsMadeClosedToOtherAccounts) {
    namespace fs = std::filesystem;
    const SimRoot root = SimRoot::make_fresh();
    const fs::path path = root.lock_file().parent_path().parent_path().parent_path();
    EXPECT_EQ(fs::status(path).permissions() & fs::perms(0077), fs::perms::none);
    EXPECT_EQ(fs::status(path / ".vornsim" / "state").permissions() & fs::perms(0077),
              fs::perms::none);
}

// The state's space is reserved when the root is made, so that a file
// system that cannot give it fails the making, with the reason, rather than
// a process of the root later with SIGBUS where a page of a sparse state
// finds no space.  A file-size limit stands in for a full file system.
TEST(StandInRoot, TheStateGetsItsSpaceWhenMadeOrTheRootIsNotMade) {
    namespace fs = std::filesystem;
    const SimRoot made = SimRoot::make_fresh();
    struct stat status {};
    ASSERT_EQ(::stat((made.path() / ".vornsim" / "state").c_str(), &status), 0);
    EXPECT_GE(status.st_blocks * 512, status.st_size) << "the state is sparse";

    const fs::path root = made.path() / "limited";
    const fs::path state = root / ".vornsim" / "state";
    const std::string launch = std::string(VORNSIM_LAUNCHER) + " --root '" + root.string() + "' -- /bin/true";
    // 64 KiB (ulimit -f counts 512-byte blocks in sh), far below the state's size.
    const auto [status_limited, said] = shell("trap '' XFSZ; ulimit -f 128; exec " + launch);
    EXPECT_EQ(status_limited, 127) << said;
    EXPECT_NE(said.find("vornsim: cannot reserve space for " + state.string() + ": File too large"),
              std::string::npos)
        << said;
    EXPECT_TRUE(fs::is_empty(state.parent_path())) << "a state or its staging file was left";
    EXPECT_EQ(shell(launch).first, 0) << "the root cannot be made once there is space";
}

// The calibration file is replaced whole: a link planted at its place is
// replaced, not written through, and a reader never sees it empty.
TEST(StandInRoot, ReplacesTheCalibrationFileWholeWithoutFollowingALink) {
    namespace fs = std::filesystem;
    const SimRoot root = SimRoot::make_fresh();
    const fs::path victim = root.lock_file().parent_path() / "victim";
    { std::ofstream(victim) << "kept"; }
    fs::remove(root.calibration_file());
    fs::create_symlink(victim, root.calibration_file());
    root.set_calibration("[BPM1]\nScale_X = 2\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root.calibration_file())));
    std::ifstream kept(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");

    std::atomic<bool> done{false};
    std::atomic<int> empty_reads{0};
    std::thread reader([&] {
        while (!done) {
            std::ifstream file(root.calibration_file());
            if (file && file.peek() == std::ifstream::traits_type::eof()) {
                ++empty_reads;
            }
        }
    });
    for (int i = 0; i < 2000; ++i) {
        root.set_calibration("[BPM1]\nScale_X = " + std::to_string(i) + "\n");
    }
    done = true;
    reader.join();
    EXPECT_EQ(empty_reads, 0);
}

// A state damaged by a stray write or another account: every count, index,
// selection and divisor the processes use, the unit's own included, is
// checked, so a client's read and exchange fail and the launcher's side says
// what is damaged, never a crash or a hang.
TEST(StandInRoot, ADamagedStateIsAClearErrorNeverACrashOrAHang) {
    using vornsim::state::SharedState;
    using vornsim::unit::CorrectorSource;
    using vornsim::unit::MonitorSource;
    const SimRoot ring_home = SimRoot::make_fresh();
    const std::string ring = vornsim::RingControl::make(ring_home.path() / "ring", {"", 2, 0, 64}).dir();
    struct Case {
        const char* name;
        std::function<void(SharedState&)> damage;
    };
    const Case cases[] = {
        {"fault count", [](SharedState& s) { s.stream.faults.count = std::uint64_t{1} << 40; }},
        {"result count", [](SharedState& s) { s.mailbox.result_count = std::uint64_t{1} << 40; }},
        {"reply offset",
         [](SharedState& s) {
             s.mailbox.reply_count = 1;
             s.mailbox.replies[0] = {vorn::CMD_SETPOINT_GET, 0, 0, 250, 28, {}};
         }},
        {"log limit", [](SharedState& s) { s.mailbox.exchanges.limit = std::uint64_t{1} << 40; }},
        {"generator slot", [](SharedState& s) { s.stream.source.generator.slot = 1 << 20; }},
        {"source kind", [](SharedState& s) { s.stream.source.kind = static_cast<vornsim::state::SourceKind>(9); }},
        {"ring directory", [](SharedState& s) { std::memset(s.ring.dir, 'x', sizeof s.ring.dir); }},
        {"unit's place in its ring",
         [&ring](SharedState& s) {
             s.ring.member = 1;
             s.ring.index = 1 << 20;
             std::strcpy(s.ring.dir, ring.c_str());
             s.stream.source.kind = vornsim::state::SourceKind::ring;
         }},
        {"pacing buffer",
         [](SharedState& s) {
             const auto now = std::chrono::steady_clock::now().time_since_epoch();  // CLOCK_MONOTONIC
             s.stream.pacing = {1, std::chrono::nanoseconds(now).count(), 0, 0};
         }},
        {"records a read took",
         [](SharedState& s) { s.stream.taken = {1, 1, s.unit.next_record + (std::int64_t{1} << 40), 0}; }},
        // The unit's own counts, indices, selections and divisors.
        {"unit's rate", [](SharedState& s) { s.unit.config.rate_hz = 0; }},
        {"unit's line count", [](SharedState& s) { s.unit.config.y.line_count = 1000; }},
        {"unit's refill period", [](SharedState& s) { s.unit.config.intensity.refill_period_s = 0; }},
        {"unit's record number", [](SharedState& s) { s.unit.next_record = INT64_MAX; }},
        {"window average length", [](SharedState& s) { s.unit.settings.window_average_length = 0; }},
        {"crossbar routing", [](SharedState& s) { s.unit.settings.crossbar_route[2] = 200; }},
        {"corrector source", [](SharedState& s) { s.unit.settings.corrector_source[1] = CorrectorSource{9}; }},
        {"monitor source", [](SharedState& s) { s.unit.settings.monitor = MonitorSource{200}; }},
        {"oscillation history", [](SharedState& s) { s.unit.loop[0].error_next = 1 << 30; }},
        {"window average ring", [](SharedState& s) { s.unit.measurements.raw_next = 1 << 30; }},
        {"statistics ring", [](SharedState& s) { s.unit.measurements.reported_next = 1 << 30; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SimRoot root = SimRoot::make_fresh();
        SampleStreamControl(root).serve_unit();  // so that a read uses the unit's fields too
        const auto state_path = root.lock_file().parent_path().parent_path().parent_path() /
                                ".vornsim" / "state";
        const int fd = ::open(state_path.c_str(), O_RDWR);
        void* mapped = ::mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        ASSERT_NE(mapped, MAP_FAILED);
        c.damage(*static_cast<SharedState*>(mapped));
        ::munmap(mapped, sizeof(SharedState));

        const auto run = vorntest::run_client(root, [](VornLib&, Report& report) {
            const int stream = ::open(vorn::kSampleStreamDevice, O_RDONLY);
            double record[vorn::kSlotsPerRecord];
            errno = 0;
            report.put("read", ::read(stream, record, sizeof record));
            report.put("read_errno", errno);
            const int mailbox = ::open(vorn::kMailboxDevice, O_RDWR);
            vorn::MailboxMessage message{};
            vorn::store_le(message.bytes, vorn::CMD_SETPOINT_GET);
            errno = 0;
            report.put("exchange", ::ioctl(mailbox, vorn::MBOX_IOCTL_XFER, &message));
            report.put("exchange_errno", errno);
        });
        ASSERT_TRUE(run.ok()) << run.describe();
        // The devices show as absent, or a call that got through fails with EIO.
        for (const char* call : {"read", "exchange"}) {
            EXPECT_EQ(run.integer(call), -1) << call;
            EXPECT_TRUE(run.integer(std::string(call) + "_errno") == EBADF ||
                        run.integer(std::string(call) + "_errno") == EIO)
                << call;
        }
        try {
            (void)MailboxControl(root).exchange_count();
            ADD_FAILURE() << "the damage went unnoticed";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find("state is damaged"), std::string::npos)
                << error.what();
        }
    }
}

}  // namespace root_safety

}  // namespace
