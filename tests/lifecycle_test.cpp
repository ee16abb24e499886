// Loading and unloading the library in fresh client processes.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client.h"

namespace {
using vornsim::Device;
using vornsim::SimRoot;
using vorntest::ClientOptions;
using vorntest::Report;
using vorntest::run_client;
using vorntest::VornLib;

// The test expects exactly this on standard output: the text, then an empty line.
constexpr const char* kLoadLine = "vorn_if lib loaded\n\n";

// The library's globals are read through lib's pointers at call time. The lock descriptor's full
// status flags are reported so the test can check O_SYNC as well as the access mode. close_on_exec
// is one flag that is set only when all three descriptors have FD_CLOEXEC.
void report_descriptors(VornLib& lib, Report& report) {
    report.put("fd_DMA", *lib.fd_DMA);
    report.put("fd_Mbox", *lib.fd_Mbox);
    report.put("fd_Lock", *lib.fd_Lock);
    report.put("dma_mode", fcntl(*lib.fd_DMA, F_GETFL) & O_ACCMODE);
    report.put("mbox_mode", fcntl(*lib.fd_Mbox, F_GETFL) & O_ACCMODE);
    report.put("lock_flags", fcntl(*lib.fd_Lock, F_GETFL));
    report.put("close_on_exec", (fcntl(*lib.fd_DMA, F_GETFD) & FD_CLOEXEC) != 0 &&
                                    (fcntl(*lib.fd_Mbox, F_GETFD) & FD_CLOEXEC) != 0 &&
                                    (fcntl(*lib.fd_Lock, F_GETFD) & FD_CLOEXEC) != 0);
}

// The count includes "." and ".." and the descriptor opendir itself holds; these are the same on
// every call, so they cancel out in a difference.
int open_descriptor_count() {
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    while (readdir(fds) != nullptr) {
        ++count;
    }
    closedir(fds);
    return count;
}

// lstat examines a symlink itself, not its target. The mask keeps the permission bits along with
// setuid, setgid and sticky.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat status {};
    lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// An empty body, so any output beyond the load line, or anything at all on standard error, fails
// the test.
TEST(Load, PrintsTheLoadLineAndAnEmptyLineAndNothingElse) {
    SimRoot root = SimRoot::make_fresh();
    const auto run = run_client(root, [](VornLib&, Report&) {});
    ASSERT_TRUE(run.ok()) << run.describe();
    EXPECT_EQ(run.out, kLoadLine);
    EXPECT_EQ(run.err, "");
}

TEST(Load, SetsUpTheProcessWideState) {
    SimRoot root = SimRoot::make_fresh();
    const auto run = run_client(root, [](VornLib& lib, Report& report) {
        report_descriptors(lib, report);
        report.put("level", lib.level());
        report.put("samp_freq", *lib.SAMP_FREQ);
        report.put("transform_set", *lib.in != nullptr && *lib.out != nullptr && *lib.p != nullptr);
        *lib.SAMP_FREQ = 2500;
        report.put("samp_freq_kept", *lib.SAMP_FREQ);
    });
    ASSERT_TRUE(run.ok()) << run.describe();
    EXPECT_GE(run.integer("fd_DMA"), 0);
    EXPECT_GE(run.integer("fd_Mbox"), 0);
    EXPECT_GE(run.integer("fd_Lock"), 0);
    EXPECT_EQ(run.integer("dma_mode"), O_RDONLY);
    EXPECT_EQ(run.integer("mbox_mode"), O_RDWR);
    EXPECT_EQ(run.integer("lock_flags") & O_ACCMODE, O_RDWR);
    EXPECT_NE(run.integer("lock_flags") & O_SYNC, 0);
    EXPECT_EQ(run.integer("close_on_exec"), 1);
    EXPECT_EQ(run.integer("level"), LEVEL_VIEW);
    EXPECT_EQ(run.integer("samp_freq"), 1000);
    EXPECT_EQ(run.integer("transform_set"), 1);
    EXPECT_EQ(run.integer("samp_freq_kept"), 2500);
}

TEST(Load, SucceedsWithAbsentDevicesAndLeavesTheirDescriptorsAtMinusOne) {
    struct Case {
        bool stream;
        bool mailbox;
    };
    // Covers each device missing alone and both missing together; the lock descriptor is expected
    // to be open in every case.
    for (const Case c : {Case{false, true}, Case{true, false}, Case{false, false}}) {
        SCOPED_TRACE(testing::Message() << "stream " << c.stream << " mailbox " << c.mailbox);
        SimRoot root = SimRoot::make_fresh();
        root.set_device_present(Device::sample_stream, c.stream);
        root.set_device_present(Device::mailbox, c.mailbox);
        const auto run = run_client(root, [](VornLib& lib, Report& report) {
            report.put("fd_DMA", *lib.fd_DMA);
            report.put("fd_Mbox", *lib.fd_Mbox);
            report.put("fd_Lock", *lib.fd_Lock);
        });
        ASSERT_TRUE(run.ok()) << run.describe();
        EXPECT_EQ(run.out, kLoadLine);
        EXPECT_EQ(run.integer("fd_DMA") >= 0, c.stream);
        EXPECT_EQ(run.integer("fd_DMA") == -1, !c.stream);
        EXPECT_EQ(run.integer("fd_Mbox") >= 0, c.mailbox);
        EXPECT_EQ(run.integer("fd_Mbox") == -1, !c.mailbox);
        EXPECT_GE(run.integer("fd_Lock"), 0);
    }
}

TEST(LockFile, IsCreatedWorldWritableUnderARestrictiveMask) {
    SimRoot root = SimRoot::make_fresh();
    ClientOptions options;
    // A 077 mask would strip group and other bits from an ordinary create, yet the test expects
    // 0666.
    options.umask = 077;
    const auto run = run_client(root, [](VornLib&, Report&) {}, options);
    ASSERT_TRUE(run.ok()) << run.describe();
    ASSERT_TRUE(std::filesystem::is_regular_file(root.lock_file()));
    EXPECT_EQ(mode_of(root.lock_file()), 0666);
    EXPECT_EQ(std::filesystem::file_size(root.lock_file()), 0u);
}

TEST(LockFile, AnExistingOneIsMadeWorldWritableWithItsContentUnchanged) {
    SimRoot root = SimRoot::make_fresh();
    { std::ofstream(root.lock_file()) << "left by someone"; }
    chmod(root.lock_file().c_str(), 0600);
    const auto run = run_client(root, [](VornLib& lib, Report&) {
        // Taking the lock is expected to leave the existing file's content untouched, with no
        // truncation.
        lib.getLock("chief", "KeepOnTuning");
    });
    ASSERT_TRUE(run.ok()) << run.describe();
    EXPECT_EQ(mode_of(root.lock_file()), 0666);
    std::ifstream file(root.lock_file());
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "left by someone");
}

TEST(LockFile, APlantedLinkIsNeitherFollowedNorItsTargetOpenedUp) {
    SimRoot root = SimRoot::make_fresh();
    const auto target = root.path() / "somebody_elses_file";
    { std::ofstream(target) << "private"; }
    chmod(target.c_str(), 0600);
    // The lock path is a symlink to a private file; the test expects the lock descriptor to be -1
    // and the target's mode to stay 0600.
    std::filesystem::create_symlink(target, root.lock_file());
    const auto run = run_client(root, [](VornLib& lib, Report& report) {
        report.put("fd_Lock", *lib.fd_Lock);
    });
    ASSERT_TRUE(run.ok()) << run.describe();
    EXPECT_EQ(run.integer("fd_Lock"), -1);
    EXPECT_EQ(mode_of(target), 0600);
}

TEST(Unload, ClosesEveryDescriptorItOpened) {
    SimRoot root = SimRoot::make_fresh();
    const auto run = run_client(root, [](VornLib& lib, Report& report) {
        // The harness has already loaded the library; unloading first gives a baseline without the
        // library's descriptors. Three rounds then make any per-round leak show as a nonzero
        // difference.
        vorntest::unload_vorn_lib(lib);
        const int before = open_descriptor_count();
        std::string error;
        for (int round = 0; round < 3; ++round) {
            if (!vorntest::load_vorn_lib(lib, error)) {
                throw std::runtime_error(error);
            }
            vorntest::unload_vorn_lib(lib);
        }
        report.put("leaked", open_descriptor_count() - before);
    });
    ASSERT_TRUE(run.ok()) << run.describe();
    EXPECT_EQ(run.integer("leaked"), 0);
}

// Written from a signal handler, hence volatile sig_atomic_t. Each client is a forked copy, so it
// starts from the parent's value, which is never incremented.
volatile sig_atomic_t own_handler_runs = 0;
void own_sigusr1_handler(int) {
    own_handler_runs = own_handler_runs + 1;
}

TEST(Unload, GivesSigusr1BackToTheActionItReplaced) {
    SimRoot root = SimRoot::make_fresh();
    ClientOptions options;
    options.before_load = [] { signal(SIGUSR1, own_sigusr1_handler); };
    const auto run = run_client(root, [](VornLib& lib, Report& report) {
        raise(SIGUSR1);
        report.put("own_runs_while_loaded", own_handler_runs);
        vorntest::unload_vorn_lib(lib);
        raise(SIGUSR1);
        report.put("own_runs_after_unload", own_handler_runs);
    }, options);
    ASSERT_TRUE(run.ok()) << run.describe();
    // While the library is loaded, its own handler takes SIGUSR1 and prints "Signal Handler";
    // after unloading, the client's handler is back and runs once.
    EXPECT_EQ(run.integer("own_runs_while_loaded"), 0);
    EXPECT_EQ(run.integer("own_runs_after_unload"), 1);
    EXPECT_EQ(run.out, std::string(kLoadLine) + "Signal Handler\n");
}

// A takeover signal sent while the process held the lock may arrive after the
// unload; by then the library's handler is gone, and the action left behind
// must neither end the process nor take an action the client set after
// loading away from it.
TEST(Unload, LeavesALateSigusr1HarmlessAndKeepsAnActionTheClientSetAfterLoading) {
    enum class Action { none, own };
    struct Case {
        Action before_load;
        Action after_load;
        int own_runs_after_unload;
        bool ignored_after_unload;
    };
    // With nothing set before or after loading, the test expects SIGUSR1 to be ignored after
    // unloading. An action the client sets after loading must survive the unload and run once.
    for (const Case c : {Case{Action::none, Action::none, 0, true},
                         Case{Action::none, Action::own, 1, false},
                         Case{Action::own, Action::own, 1, false}}) {
        SCOPED_TRACE(testing::Message() << "own action before load " << (c.before_load == Action::own)
                                        << " after load " << (c.after_load == Action::own));
        SimRoot root = SimRoot::make_fresh();
        ClientOptions options;
        options.before_load = [c] {
            own_handler_runs = 0;
            signal(SIGUSR1, c.before_load == Action::own ? own_sigusr1_handler : SIG_DFL);
        };
        const auto run = run_client(root, [c](VornLib& lib, Report& report) {
            if (c.after_load == Action::own) {
                signal(SIGUSR1, own_sigusr1_handler);
            }
            vorntest::unload_vorn_lib(lib);
            raise(SIGUSR1);
            // A null new action only reads the current one, leaving it unchanged.
            struct sigaction after {};
            sigaction(SIGUSR1, nullptr, &after);
            report.put("own_runs_after_unload", own_handler_runs);
            report.put("ignored_after_unload", after.sa_handler == SIG_IGN);
        }, options);
        ASSERT_TRUE(run.ok()) << run.describe();
        EXPECT_EQ(run.integer("own_runs_after_unload"), c.own_runs_after_unload);
        EXPECT_EQ(run.integer("ignored_after_unload"), c.ignored_after_unload);
    }
}

TEST(Unload, ReleasesTheControlLockForAWaitingProcess) {
    SimRoot root = SimRoot::make_fresh();
    const auto let_go = root.path() / "let_go";
    // The holder ignores SIGUSR1 and keeps it blocked, so only unloading can
    // hand the lock over; it unloads once the waiter has been refused.
    ClientOptions stubborn;
    stubborn.before_load = [] { signal(SIGUSR1, SIG_IGN); };
    // The holder takes the lock, announces it, then waits for the let_go file and reports whether
    // it appeared. With the default unload option, the lock is released when the harness unloads
    // the library after the body returns.
    vorntest::ClientProcess holder(root, [&let_go](VornLib& lib, Report& report) {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_BLOCK, &usr1, nullptr);
        lib.getLock("chief", "KeepOnTuning");
        puts("holding");
        fflush(stdout);
        report.put("told", vorntest::eventually([&] { return std::filesystem::exists(let_go); }));
    }, stubborn);
    ASSERT_TRUE(holder.wait_for_output("holding"));
    // The waiter asks for the lock while it is held; the test expects it to print "Sending signal"
    // and wait.
    vorntest::ClientProcess waiter(root, [](VornLib& lib, Report& report) {
        report.put("level", lib.getLock("crew", "OrbitWatcher"));
    });
    ASSERT_TRUE(waiter.wait_for_output("Sending signal\n")) << waiter.output_so_far();
    { std::ofstream{let_go}; }
    // The holder is finished first: its unload is what is expected to let the waiter through.
    const auto held = holder.finish();
    const auto waited = waiter.finish();
    ASSERT_TRUE(held.ok()) << held.describe();
    ASSERT_TRUE(waited.ok()) << waited.describe();
    EXPECT_EQ(held.integer("told"), 1);
    // SIGUSR1 was both ignored and blocked in the holder, so the library's handler is expected
    // never to have run there.
    EXPECT_EQ(held.out.find("Signal Handler"), std::string::npos) << held.describe();
    EXPECT_EQ(waited.integer("level"), LEVEL_OPERATOR) << waited.describe();
    const std::string got = ".\nGot lock\n";
    // Taking the shorter of the two lengths keeps substr in range when the output is shorter than
    // the expected ending.
    EXPECT_EQ(waited.out.substr(waited.out.size() - std::min(waited.out.size(), got.size())), got)
        << waited.describe();
}

}  // namespace
