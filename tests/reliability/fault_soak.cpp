// Fault soak: one process loads and unloads the library over and over, then
// calls readers and commands while its reads are cut short or fail and its
// mailbox exchanges fail; all the while the runner sends it SIGUSR1 at random
// moments.  Every value that arrives is checked against the simulated unit.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "process_figures.h"
#include "runs.h"
#include "vornsim/mailbox_control.h"
#include "vornsim/stream_control.h"

namespace vornreliability {
namespace {
using Clock = std::chrono::steady_clock;
using vornsim::MailboxControl;
using vornsim::SampleStreamControl;
using vorntest::Report;
using vorntest::VornLib;

// Bytes in one stream record. A read cut to B bytes yields B / 256 whole records, and stream_call
// expects the readers to deliver exactly that many.
constexpr std::size_t kRecordBytes = 256;
// Stored in errno before every call. It is neither EIO nor any of the injected errors, so a call
// that leaves errno untouched can be told apart from one that sets it.
constexpr int kStaleErrno = ENOENT;
// getFFT always reads this many records. It returns 0 only when all of them arrive, and -1 on any
// cut or failed read.
constexpr int kSpectrumRecords = 2048;
// The errno that a failed read is made to report, picked at random per call.
constexpr std::array kReadErrors{EIO, EAGAIN, ENODEV, EOVERFLOW};
constexpr std::array kExchangeErrors{EIO, ETIMEDOUT, EBUSY, ENXIO};

// The ramp the stand-in serves until a source is set.
double ramp(std::uint64_t record, std::size_t slot) {
    // Slot `slot` of record `record` holds 32 * record + slot, so record 3, slot 2 reads 98.
    return static_cast<double>(32 * record + slot);
}

// Wrong values found, with the first few described.
class Findings {
public:
    // Every finding is counted, but only the first five are described, which keeps the report
    // short however many values go wrong.
    void wrong(const std::string& what) {
        if (++count_ <= 5) {
            text_ << what << "; ";
        }
    }
    long long count() const { return count_; }
    std::string text() const { return text_.str(); }

private:
    long long count_ = 0;
    std::ostringstream text_;
};

// The library is unloaded first, so the baseline is taken in the same unloaded state that each
// cycle ends in, and any growth comes from the cycles themselves.
void load_unload_cycles(Clock::time_point end, VornLib& lib, Report& report) {
    vorntest::unload_vorn_lib(lib);
    const Holdings before = Holdings::now();
    long long cycles = 0;
    std::string error;
    while (Clock::now() < end) {
        if (!vorntest::load_vorn_lib(lib, error)) {
            throw std::runtime_error("loading: " + error);
        }
        // Each cycle logs in and reads two position records, so the lock and stream code runs
        // between every load and unload.
        lib.getLock("crew", "OrbitWatcher");
        double x[2];
        lib.getPosArray(x, nullptr, nullptr, 2);
        vorntest::unload_vorn_lib(lib);
        ++cycles;
    }
    const Holdings after = Holdings::now();
    // After the last unload SIGUSR1 must be ignored, because the runner keeps signalling until
    // cycles_end and the default action would end the process; run_fault_soak fails the soak
    // otherwise.
    struct sigaction left {};
    sigaction(SIGUSR1, nullptr, &left);
    report.put("cycles", cycles);
    report.put("ignored_after_unload", left.sa_handler == SIG_IGN);
    report.put("descriptors", std::to_string(before.descriptors) + " -> " + std::to_string(after.descriptors));
    report.put("heap", std::to_string(before.heap_bytes) + " -> " + std::to_string(after.heap_bytes) + " bytes, resident " +
                              std::to_string(before.resident_kib) + " -> " + std::to_string(after.resident_kib) + " KiB");
    // An empty string here means neither descriptors nor heap grew beyond the slack.
    report.put("growth", growth(before, after));
}

// kind also indexes the per-kind fault counters (none 0, cut 1, fail 2). bytes is where a cut
// stops, and error is the errno a failed read reports.
struct StreamFault {
    enum Kind { none, cut, fail } kind;
    std::size_t bytes;
    int error;
};

// One reader call under one fault; the records it got must be the ramp from
// where the stream stood, and the stream must have moved by exactly them.
void stream_call(VornLib& lib, const SampleStreamControl& stream, std::mt19937& random, Findings& findings,
                 std::array<long long, 3>& faults) {
    // Reader 0 reads positions, 1 reads currents and 2 reads the spectrum.
    const int reader = static_cast<int>(random() % 3);
    // Positions and currents ask for 0 to 64 records, so zero-length reads are exercised too.
    const std::uint32_t count = reader == 2 ? kSpectrumRecords : static_cast<std::uint32_t>(random() % 65);
    const std::size_t asked = count * kRecordBytes;
    // The list-initialisation evaluates its random() calls left to right, so the draws come in a
    // fixed order. The cut point lies in 0..asked: for count 10, asked is 2560 bytes and a cut may
    // leave 0 to 10 whole records.
    StreamFault fault{static_cast<StreamFault::Kind>(random() % 3), random() % (asked + 1),
                      kReadErrors[random() % kReadErrors.size()]};
    ++faults[fault.kind];
    if (fault.kind == StreamFault::cut) {
        stream.cut_next_read(fault.bytes);
    } else if (fault.kind == StreamFault::fail) {
        stream.fail_next_read(fault.error);
    }
    const std::uint64_t start = stream.position();
    // Each buffer has one sample more than asked, filled with -1, so a write beyond the records
    // received shows at index `whole` (checked at the end).
    std::vector<double> x(count + 1, -1), y(count + 1, -1), i0(count + 1, -1), currents(4 * count + 4, -1);
    std::vector<double> amplitude(1025), frequency(1025);
    const int channel = static_cast<int>(random() % 32);
    errno = kStaleErrno;
    const int result = reader == 0   ? lib.getPosArray(x.data(), y.data(), i0.data(), count)
                       : reader == 1 ? lib.getCurrentArray(currents.data(), count)
                                     : lib.getFFT(channel, amplitude.data(), frequency.data(), random() % 2);
    const int error = errno;
    const std::uint64_t moved = stream.position() - start;

    // Records the call should take from the stream. A failed read takes none, a cut takes the
    // whole records before the cut (700 bytes gives 2), and an unfaulted read takes all of count.
    const std::uint64_t whole = fault.kind == StreamFault::fail ? 0
                                : fault.kind == StreamFault::cut ? fault.bytes / kRecordBytes
                                                                 : count;
    // Positions and currents return the records they got, even when a cut shortens them. getFFT
    // returns 0 only when all 2048 records arrive: a cut at 2047 records gives -1.
    const long long expected = fault.kind == StreamFault::fail ? -1
                               : reader != 2                   ? static_cast<long long>(whole)
                               : whole == kSpectrumRecords     ? 0
                                                               : -1;
    // A failed read must surface its injected errno; a getFFT cut short must report EIO. errno is
    // checked only when the result is negative.
    const int expected_error = fault.kind == StreamFault::fail ? fault.error : EIO;
    std::ostringstream call;
    call << (reader == 0 ? "getPosArray" : reader == 1 ? "getCurrentArray" : "getFFT") << " of " << count
         << " at record " << start << " with fault " << fault.kind << " (" << fault.bytes << " bytes, errno "
         << fault.error << ")";
    // The stream must move by exactly `whole` even when the call fails, so a getFFT cut short
    // still consumes the partial records it read.
    if (result != expected || (result < 0 && error != expected_error) || moved != whole) {
        findings.wrong(call.str() + ": result " + std::to_string(result) + " errno " + std::to_string(error) +
                       ", stream moved " + std::to_string(moved));
        return;
    }
    // Positions use slots 0, 1 and 2 of each record. Currents are checked at their first and
    // fourth values, which come from slots 24 and 27.
    for (std::uint64_t i = 0; reader != 2 && i < whole; ++i) {
        const bool right = reader == 0 ? x[i] == ramp(start + i, 0) && y[i] == ramp(start + i, 1) &&
                                             i0[i] == ramp(start + i, 2)
                                       : currents[4 * i] == ramp(start + i, 24) &&
                                             currents[4 * i + 3] == ramp(start + i, 27);
        if (!right) {
            findings.wrong(call.str() + ": wrong value at sample " + std::to_string(i));
            return;
        }
    }
    // For a call that got no records this looks at index 0, which must still hold the -1 fill.
    if (reader != 2 && (reader == 0 ? x[whole] : currents[4 * whole]) != -1) {
        findings.wrong(call.str() + ": wrote past the records received");
    }
}

// One command under a possibly failing exchange; its result and errno must be
// those of the exchanges the record shows, and a setpoint read back must be
// the last one the unit took.
void mailbox_call(VornLib& lib, const MailboxControl& mailbox, std::mt19937& random, Findings& findings,
                  double& unit_setpoint, long long& gate_refusals, long long& failures_scripted) {
    const std::size_t before = mailbox.exchange_count();
    if (random() % 2 == 0) {
        // The failure is placed on one of the next four exchanges. It may therefore fall on this
        // call or on a later one, and its reply is either echoed as sent or replaced by scripted
        // bytes.
        mailbox.script_failure(before + 1 + random() % 4, kExchangeErrors[random() % kExchangeErrors.size()],
                               random() % 2 ? vornsim::FailedReply::as_sent : vornsim::FailedReply::scripted_bytes);
        ++failures_scripted;
    }
    const int command = static_cast<int>(random() % 3);
    // Multiples of 1/8 up to 12499.875 are exact in a double, so the bitwise readback check below
    // cannot fail through rounding.
    const double value = static_cast<double>(random() % 100000) / 8.0;
    double read_back = 0;
    errno = kStaleErrno;
    const int result = command == 0   ? lib.setSetpoint(2, value)
                       : command == 1 ? lib.setPIDparams(3, 1, 2, 3, 4, 5, 6, 7, 8)
                                      : lib.getSetpoint(2, &read_back);
    const int error = errno;
    // The record keeps only the latest exchanges, so this call's are counted
    // from its end.
    const std::vector<vornsim::MailboxExchange> record = mailbox.exchanges();
    const std::size_t count = std::min(mailbox.exchange_count() - before, record.size());
    // The exchanges this call made are the last `count` entries of the record.
    const std::vector<vornsim::MailboxExchange> made(record.end() - static_cast<long>(count), record.end());
    const char* name = command == 0 ? "setSetpoint" : command == 1 ? "setPIDparams" : "getSetpoint";
    if (made.empty()) {
        // Only a gate refuses, after a SIGUSR1 dropped the level; it leaves errno alone.
        ++gate_refusals;
        // A refusal is valid only for the two setters, returning -1 with errno untouched; a
        // getSetpoint that sent nothing is always a finding.
        if (command == 2 || result != -1 || error != kStaleErrno) {
            findings.wrong(std::string(name) + " sent nothing yet returned " + std::to_string(result) +
                           " errno " + std::to_string(error));
        }
        // Logging in again restores the level, so later setters reach the mailbox.
        lib.getLock("chief", "KeepOnTuning");
        return;
    }
    const vornsim::MailboxExchange& last = made.back();
    // The call must report the result of its last exchange, and its errno too when that result is
    // negative.
    if (result != last.result || (result < 0 && error != last.error)) {
        findings.wrong(std::string(name) + ": result " + std::to_string(result) + " errno " +
                       std::to_string(error) + " after an exchange that gave " + std::to_string(last.result) +
                       " errno " + std::to_string(last.error));
    }
    // The unit's setpoint is tracked only when the setter succeeded.
    if (command == 0 && result >= 0) {
        unit_setpoint = value;
    }
    // The comparison is bitwise, so the value read back must be exactly the one sent, not merely
    // equal as a double.
    if (command == 2 && result >= 0 && std::bit_cast<std::uint64_t>(read_back) != std::bit_cast<std::uint64_t>(unit_setpoint)) {
        findings.wrong("getSetpoint read " + std::to_string(read_back) + " where the unit holds " +
                       std::to_string(unit_setpoint));
    }
}

// Seeded from the pid, so each soak explores a different sequence. The process logs in as chief
// before the baseline, so the setters pass the gate from the first call. unit_setpoint starts at
// 0, the value getSetpoint must return before any setSetpoint succeeds.
void calls_under_faults(const vornsim::SimRoot& root, Clock::time_point end, VornLib& lib, Report& report) {
    const SampleStreamControl stream(root);
    const MailboxControl mailbox(root);
    std::mt19937 random(static_cast<unsigned>(getpid()));
    Findings findings;
    std::array<long long, 3> stream_faults{};
    long long calls = 0, gate_refusals = 0, failures_scripted = 0;
    double unit_setpoint = 0;
    lib.getLock("chief", "KeepOnTuning");
    const Holdings before = Holdings::now();
    while (Clock::now() < end) {
        if (random() % 2 == 0) {
            stream_call(lib, stream, random, findings, stream_faults);
        } else {
            mailbox_call(lib, mailbox, random, findings, unit_setpoint, gate_refusals, failures_scripted);
        }
        ++calls;
    }
    const Holdings after = Holdings::now();
    report.put("calls", calls);
    report.put("reads_whole", stream_faults[StreamFault::none]);
    report.put("reads_cut", stream_faults[StreamFault::cut]);
    report.put("reads_failed", stream_faults[StreamFault::fail]);
    report.put("exchange_failures_scripted", failures_scripted);
    report.put("gate_refusals", gate_refusals);
    report.put("wrong_values", findings.count());
    report.put("findings", findings.text());
    report.put("descriptors", std::to_string(before.descriptors) + " -> " + std::to_string(after.descriptors));
    report.put("heap", std::to_string(before.heap_bytes) + " -> " + std::to_string(after.heap_bytes) + " bytes, resident " +
                              std::to_string(before.resident_kib) + " -> " + std::to_string(after.resident_kib) + " KiB");
    report.put("growth", growth(before, after));
}

// The marker the body writes first. The runner waits for it before sending any signal.
constexpr char kBodyStarted[] = "soak: body started\n";

// Runs `body` in a client of `root` while sending it SIGUSR1 every few
// milliseconds from the moment it has loaded the library; the number of
// signals sent is added to `signals`.
vorntest::ClientRun under_signals(const vornsim::SimRoot& root, Clock::time_point end,
                                  const vorntest::ClientBody& body, long long& signals) {
    // Until the library has installed its handler, SIGUSR1 has its default
    // action and ends the client.  The library prints its loaded line before
    // it installs the handler, so the runner waits for the body's first line
    // instead, which comes once the load has finished.
    vorntest::ClientProcess client(root, [&body](VornLib& lib, Report& report) {
        // A raw write to the descriptor skips stdio buffering, so the runner sees the marker at
        // once; the - 1 leaves out the terminating NUL.
        [[maybe_unused]] const ssize_t shown = write(STDOUT_FILENO, kBodyStarted, sizeof kBodyStarted - 1);
        body(lib, report);
    });
    std::mt19937 random(static_cast<unsigned>(getpid()));
    // If the marker never appears, no signal is sent and finish reports how the client ended.
    const bool started = client.wait_for_output(kBodyStarted);
    while (started && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 4500));
        // Only signals that kill delivered are counted.
        signals += kill(client.pid(), SIGUSR1) == 0;
    }
    // The client may take up to 30 s after `end` to finish its body and report.
    return client.finish(std::chrono::seconds(30));
}

long long count_lines(const std::string& output, const std::string& line) {
    long long count = 0;
    // Counts occurrences anywhere in the output, not only at line starts, stepping one character
    // past each match.
    for (std::size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) {
        ++count;
    }
    return count;
}

bool settled(const char* phase, const vorntest::ClientRun& run) {
    // A run that crashed, hung or never reported growth is a failure; the description is cut to
    // 4000 characters.
    if (!run.ok() || !run.has("growth")) {
        std::cout << "soak: " << phase << " failed: " << run.describe().substr(0, 4000) << "\n";
        return false;
    }
    std::cout << "soak: " << phase << ": descriptors " << run.text("descriptors") << ", heap "
              << run.text("heap") << "\n";
    if (!run.text("growth").empty()) {
        std::cout << "soak: " << phase << " leaked: " << run.text("growth") << "\n";
        return false;
    }
    return true;
}

}  // namespace

// Both phases run against one fresh simulated root. The calls phase runs even when the cycles
// phase failed, and the result needs both to pass with no wrong values.
bool run_fault_soak(std::chrono::milliseconds duration) {
    const vornsim::SimRoot root = vornsim::SimRoot::make_fresh();
    // With 60 s, the cycles phase ends at 20 s and the calls phase runs until 60 s after the
    // start.
    const auto cycles_end = Clock::now() + duration / 3;
    const auto end = Clock::now() + duration;
    long long cycle_signals = 0, call_signals = 0;

    const vorntest::ClientRun cycles = under_signals(
        root, cycles_end, [&](VornLib& lib, Report& report) { load_unload_cycles(cycles_end, lib, report); },
        cycle_signals);
    bool ok = settled("load and unload", cycles);
    if (ok) {
        std::cout << "soak: " << cycles.integer("cycles") << " load and unload cycles, " << cycle_signals
                  << " SIGUSR1 sent, SIGUSR1 " << (cycles.integer("ignored_after_unload") ? "" : "not ")
                  << "ignored after the last unload\n";
        // The cycles phase passes only if SIGUSR1 was left ignored after the last unload.
        ok = cycles.integer("ignored_after_unload") == 1;
    }

    const vorntest::ClientRun calls = under_signals(
        root, end, [&](VornLib& lib, Report& report) { calls_under_faults(root, end, lib, report); },
        call_signals);
    if (!settled("calls under faults", calls)) {
        return false;
    }
    std::cout << "soak: " << calls.integer("calls") << " calls: reads whole " << calls.integer("reads_whole")
              << ", cut " << calls.integer("reads_cut") << ", failed " << calls.integer("reads_failed")
              << "; exchange failures scripted " << calls.integer("exchange_failures_scripted") << "\n"
              << "soak: SIGUSR1 sent " << call_signals << ", handled " << count_lines(calls.out, "Signal Handler\n")
              << ", settings refused by the gate after one " << calls.integer("gate_refusals") << "\n"
              << "soak: wrong values " << calls.integer("wrong_values") << " " << calls.text("findings") << "\n";
    return ok && calls.integer("wrong_values") == 0;
}

}  // namespace vornreliability
