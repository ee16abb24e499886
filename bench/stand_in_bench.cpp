// The driver stand-in's own cost: a read of one record from the emulated
// sample stream, a mailbox exchange and an open of the calibration file, each
// beside the system call it imitates on a real descriptor in the same run (a
// read of a plain file, an ioctl on /dev/null, an open of a plain file).
//
// The stream serves a constant, so producing and copying a record costs next
// to nothing.  Each case runs on a root that has already seen the given number
// of operations (--before=N,M,...; default 0 and 1000000), so that a cost
// that grows with the root's history shows as a difference.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_protocol/mailbox.h"
#include "vorn_protocol/paths.h"
#include "vorn_protocol/record.h"

namespace {

std::vector<long> g_before{0, 1000000};

int open_or_die(const char* path, int flags) {
    const int fd = ::open(path, flags | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "stand_in_bench: cannot open %s: %s\n", path, std::strerror(errno));
        std::exit(1);
    }
    return fd;
}

// A plain file of one record, and a scratch file standing for the
// calibration file, both in the sim root so that they share its filesystem.
std::string plain_file() {
    static const std::string path = [] {
        const std::string file = std::string(std::getenv("VORNSIM_ROOT")) + "/plain_record";
        const int fd = open_or_die(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        const char record[vorn::kSampleRecordSize] = {};
        if (::write(fd, record, sizeof record) != static_cast<ssize_t>(sizeof record)) {
            std::exit(1);
        }
        ::close(fd);
        return file;
    }();
    return path;
}

void read_records(int fd, long count) {
    double record[vorn::kSlotsPerRecord];
    for (long i = 0; i < count; ++i) {
        if (::read(fd, record, sizeof record) != static_cast<ssize_t>(sizeof record)) {
            std::fprintf(stderr, "stand_in_bench: stream read failed: %s\n", std::strerror(errno));
            std::exit(1);
        }
    }
}

vorn::MailboxMessage setpoint_request() {
    vorn::MailboxMessage message{};
    vorn::store_le(message.bytes, vorn::CMD_SETPOINT_GET);
    return message;
}

void exchange(int fd, long count) {
    for (long i = 0; i < count; ++i) {
        vorn::MailboxMessage message = setpoint_request();
        if (::ioctl(fd, vorn::MBOX_IOCTL_XFER, &message) < 0) {
            std::fprintf(stderr, "stand_in_bench: exchange failed: %s\n", std::strerror(errno));
            std::exit(1);
        }
    }
}

// Under a fresh root the calibration file may be missing; any content will do.
void ensure_calibration_file() {
    const int fd = ::open(vorn::kCalibrationFile, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
    }
}

void open_and_close(const char* path, long count) {
    for (long i = 0; i < count; ++i) {
        ::close(open_or_die(path, O_RDONLY));
    }
}

// Operations the root has seen so far, per kind, so that each case brings
// its own kind up to the case's history.
long g_reads_done = 0;
long g_exchanges_done = 0;
long g_opens_done = 0;

void catch_up(long& done, long wanted, auto&& run) {
    if (wanted > done) {
        run(wanted - done);
        done = wanted;
    }
}

void BM_PlainFileRead(benchmark::State& state) {
    const int fd = open_or_die(plain_file().c_str(), O_RDONLY);
    double record[vorn::kSlotsPerRecord];
    for (auto _ : state) {
        benchmark::DoNotOptimize(::pread(fd, record, sizeof record, 0));
    }
    ::close(fd);
}

void BM_StreamRead(benchmark::State& state) {
    const int fd = open_or_die(vorn::kSampleStreamDevice, O_RDONLY);
    catch_up(g_reads_done, state.range(0), [fd](long n) { read_records(fd, n); });
    for (auto _ : state) {
        read_records(fd, 1);
    }
    g_reads_done += static_cast<long>(state.iterations());
    ::close(fd);
}

void BM_DevNullIoctl(benchmark::State& state) {
    const int fd = open_or_die("/dev/null", O_RDONLY);
    vorn::MailboxMessage message = setpoint_request();
    for (auto _ : state) {
        benchmark::DoNotOptimize(::ioctl(fd, vorn::MBOX_IOCTL_XFER, &message));
    }
    ::close(fd);
}

void BM_MailboxExchange(benchmark::State& state) {
    const int fd = open_or_die(vorn::kMailboxDevice, O_RDWR);
    catch_up(g_exchanges_done, state.range(0), [fd](long n) { exchange(fd, n); });
    for (auto _ : state) {
        exchange(fd, 1);
    }
    g_exchanges_done += static_cast<long>(state.iterations());
    ::close(fd);
}

void BM_PlainFileOpen(benchmark::State& state) {
    const std::string path = plain_file();
    for (auto _ : state) {
        open_and_close(path.c_str(), 1);
    }
}

// The calibration file's open is recorded with the devices' counts; the
// stream reads of the earlier cases are part of the history it sees.
void BM_CalibrationOpen(benchmark::State& state) {
    ensure_calibration_file();
    catch_up(g_opens_done, state.range(0),
             [](long n) { open_and_close(vorn::kCalibrationFile, n); });
    for (auto _ : state) {
        open_and_close(vorn::kCalibrationFile, 1);
    }
    g_opens_done += static_cast<long>(state.iterations());
}

void register_cases() {
    benchmark::RegisterBenchmark("PlainFileRead", BM_PlainFileRead);
    for (const long before : g_before) {
        benchmark::RegisterBenchmark("StreamRead", BM_StreamRead)->Arg(before)->ArgName("before");
    }
    benchmark::RegisterBenchmark("DevNullIoctl", BM_DevNullIoctl);
    for (const long before : g_before) {
        benchmark::RegisterBenchmark("MailboxExchange", BM_MailboxExchange)
            ->Arg(before)
            ->ArgName("before");
    }
    benchmark::RegisterBenchmark("PlainFileOpen", BM_PlainFileOpen);
    for (const long before : g_before) {
        benchmark::RegisterBenchmark("CalibrationOpen", BM_CalibrationOpen)
            ->Arg(before)
            ->ArgName("before");
    }
}

// Takes --before=N,M,... out of the arguments.
void take_history_option(int& argc, char** argv) {
    constexpr std::string_view kOption = "--before=";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.starts_with(kOption)) {
            g_before.clear();
            std::string list(argument.substr(kOption.size()));
            for (char* item = std::strtok(list.data(), ","); item != nullptr;
                 item = std::strtok(nullptr, ",")) {
                g_before.push_back(std::strtol(item, nullptr, 10));
            }
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("VORNSIM_ROOT") == nullptr) {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::vector<char*> relaunch{const_cast<char*>(VORNSIM_LAUNCHER),
                                    const_cast<char*>("--stream"), const_cast<char*>("constant"),
                                    const_cast<char*>("--"), const_cast<char*>(self.c_str())};
        for (int i = 1; i < argc; ++i) {
            relaunch.push_back(argv[i]);
        }
        relaunch.push_back(nullptr);
        execv(VORNSIM_LAUNCHER, relaunch.data());
        std::fprintf(stderr, "stand_in_bench: cannot start %s: %s\n", VORNSIM_LAUNCHER,
                     std::strerror(errno));
        return 127;
    }
    take_history_option(argc, argv);
    register_cases();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
