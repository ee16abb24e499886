// The driver stand-in's own cost: a read of one record from the emulated
// sample stream, a mailbox exchange and an open of the calibration file, each
// beside the system call it imitates on a real descriptor (floor a: a read of
// a plain file, an ioctl on /dev/null, an open of a plain file).
//
// The stream serves a constant, so producing and copying a record costs next
// to nothing.  Each operation is measured twice: early, within the first
// thousands of its kind on a fresh root, and after a million of its kind.
// Floor b of the late case is the early time, so its ratio shows whether a
// long run costs more per operation than a short one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "side_by_side.h"
#include "vorn_protocol/mailbox.h"
#include "vorn_protocol/paths.h"
#include "vorn_protocol/record.h"

namespace {

// Runs of an operation between two reads of the clock, which costs about as
// much as one of them.
constexpr std::size_t kRepeat = 100;
// Each case makes a thousand operations in each repetition, so that nine
// repetitions of an early case stay within the first ten thousand.  Early and
// late cases are timed alike: timed over longer stretches, the same operations
// come out slower on a busy machine.  (The count is fixed also because the
// time of a case is a hundredth of its iterations', which would lead the
// benchmark's own choice of a count far astray.)
constexpr benchmark::IterationCount kIterations = 10;
constexpr long kLateAfter = 1'000'000;

int open_or_die(const char* path, int flags) {
    const int fd = ::open(path, flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "stand_in_bench: cannot open %s: %s\n", path, std::strerror(errno));
        std::exit(1);
    }
    return fd;
}

// A plain file of one record in the sim root, on the same filesystem as the
// calibration file.
std::string plain_file() {
    const std::string path = std::string(std::getenv("VORNSIM_ROOT")) + "/plain_record";
    const int fd = open_or_die(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    const char record[vorn::kSampleRecordSize] = {};
    if (::write(fd, record, sizeof record) != static_cast<ssize_t>(sizeof record)) {
        std::exit(1);
    }
    ::close(fd);
    return path;
}

bool open_and_close(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    return fd >= 0 && ::close(fd) == 0;
}

vorn::MailboxMessage setpoint_request() {
    vorn::MailboxMessage message{};
    vorn::store_le(message.bytes, vorn::CMD_SETPOINT_GET);
    return message;
}

// Descriptors kept for the whole run.
struct Descriptors {
    std::string plain_path = plain_file();
    int plain = open_or_die(plain_path.c_str(), O_RDONLY);
    int stream = open_or_die(vorn::kSampleStreamDevice, O_RDONLY);
    int mailbox = open_or_die(vorn::kMailboxDevice, O_RDWR);
    int null = open_or_die("/dev/null", O_RDONLY);
};

// An operation of the stand-in beside the system call it imitates, with the
// number of times the root has served it and the early cases' times.
struct Operation {
    Operation(const char* name, vornbench::Work served, vornbench::Floor plain,
              bool delivers_a_sample = false)
        : name(name),
          served(std::move(served)),
          plain(std::move(plain)),
          delivers_a_sample(delivers_a_sample) {}

    const char* name;
    vornbench::Work served;
    vornbench::Floor plain;
    bool delivers_a_sample;
    long served_so_far = 0;
    std::vector<double> early_seconds;

    bool serve() {
        ++served_so_far;
        return served();
    }
};

std::vector<Operation> operations(const Descriptors& fds) {
    // Under a fresh root the calibration file may be missing; any content will do.
    ::close(open_or_die(vorn::kCalibrationFile, O_WRONLY | O_CREAT));
    return {
        {"vornsim.read",
         [&fds] {
             double record[vorn::kSlotsPerRecord];
             return ::read(fds.stream, record, sizeof record) == static_cast<ssize_t>(sizeof record);
         },
         {"a",
          [&fds] {
              double record[vorn::kSlotsPerRecord];
              return ::pread(fds.plain, record, sizeof record, 0) ==
                     static_cast<ssize_t>(sizeof record);
          }},
         true},
        {"vornsim.exchange",
         [&fds] {
             vorn::MailboxMessage message = setpoint_request();
             return ::ioctl(fds.mailbox, vorn::MBOX_IOCTL_XFER, &message) >= 0;
         },
         {"a",
          [&fds] {
              // Fails with ENOTTY, as the system call alone.
              vorn::MailboxMessage message = setpoint_request();
              benchmark::DoNotOptimize(::ioctl(fds.null, vorn::MBOX_IOCTL_XFER, &message));
              return true;
          }}},
        // The stand-in records each open of the calibration file.
        {"vornsim.open",
         [] { return open_and_close(vorn::kCalibrationFile); },
         {"a", [&fds] { return open_and_close(fds.plain_path.c_str()); }}},
    };
}

double median(std::vector<double> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

void measure(benchmark::State& state, Operation* operation_of_case) {
    Operation& operation = *operation_of_case;
    const long after = static_cast<long>(state.range(0));
    while (operation.served_so_far < after) {
        if (!operation.serve()) {
            state.SkipWithError("an operation before the case failed");
            return;
        }
    }
    const double seconds =
        vornbench::compare(state, [&operation] { return operation.serve(); }, {operation.plain},
                           kRepeat);
    if (state.error_occurred()) {
        return;
    }
    if (after == 0) {
        operation.early_seconds.push_back(seconds);
    } else if (!operation.early_seconds.empty()) {
        const double early = median(operation.early_seconds);
        state.counters["floor_b"] = early;
        state.counters["ratio_b"] = seconds / early;
    }
    if (operation.delivers_a_sample) {
        state.counters["samples"] = 1;
    }
}

// The early cases run first, on a fresh root, and the late ones after them.
void register_cases(std::vector<Operation>& all) {
    for (const long after : {0L, kLateAfter}) {
        for (Operation& operation : all) {
            vornbench::timed_by_operation(
                benchmark::RegisterBenchmark(operation.name, measure, &operation))
                ->Arg(after)
                ->ArgName("after")
                ->Iterations(kIterations);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!vornbench::under_stand_in()) {
        vornbench::start_under_stand_in({"--stream", "constant"}, argc, argv);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    const Descriptors fds;
    std::vector<Operation> all = operations(fds);
    register_cases(all);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
