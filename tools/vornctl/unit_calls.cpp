/*
 * Wraps the unit library for the subcommands, turning each failure into a fail call that names
 * what was being done, why it failed and what to try. Stream readings (positions, currents,
 * spectrum) first require the sample-stream device to be open, while mailbox readings and settings
 * require the mailbox device. Readings go through make_reading, which retries only calls
 * interrupted by EINTR, and then check errno or short blocks. send_setting also checks that this
 * process still holds the required login level before it calls. A process-wide quiet flag, set
 * through keep_settings_quiet, silences tell_setting and lets callers skip read-backs.
 */
#include "vornctl/unit_calls.h"

#include <cerrno>
#include <charconv>
#include <iostream>

#include "common/failure.h"
#include "common/unit_library.h"
#include "vorn_if.h"
#include "vorn_protocol/paths.h"
#include "vorn_protocol/transform.h"

namespace vornctl {
namespace {

constexpr const char* kCheckDriver =
    "check that the unit's driver is loaded ('vornctl info' shows which devices opened)";

// A negative stream descriptor in the library's globals means the device did not open, so the
// reading is refused before the library is called.
void require_stream(const std::string& what) {
    if (*unit_globals().fd_DMA < 0) {
        fail(what,
             std::string("the sample-stream device ") + vorn::kSampleStreamDevice + " did not open",
             kCheckDriver);
    }
}

void require_mailbox(const std::string& what) {
    if (*unit_globals().fd_Mbox < 0) {
        fail(what, std::string("the mailbox device ") + vorn::kMailboxDevice + " did not open",
             kCheckDriver);
    }
}

// A block read that failed: with errno when the read set it, else because the
// library took fewer records than asked for.
[[noreturn]] void fail_stream_read(const std::string& what, int error_number) {
    // A zero error number stands for a block the library cut short without setting errno;
    // read_spectrum maps EIO to zero as well.
    if (error_number != 0) {
        fail_with_errno(what, error_number, "check the unit and its driver, then try again");
    }
    fail(what, "the stream delivered fewer records than asked for",
         "try again; if it persists, the driver is behind or the unit stopped");
}

void require_whole_block(const std::string& what, int delivered, std::uint32_t asked) {
    // The callers handle negative counts before this point; asking for 100 and getting 60 fails
    // here, while 100 of 100 passes.
    if (delivered >= 0 && static_cast<std::uint32_t>(delivered) < asked) {
        fail(what,
             "the stream delivered only " + std::to_string(delivered) + " of " +
                 std::to_string(asked) + " records",
             "try again; if it persists, the driver is behind or the unit stopped");
    }
}

// A mailbox reading that returned a negative result: its errno is the exchange's.
void require_exchange(const std::string& what, int result, int error_number) {
    if (result < 0) {
        fail_with_errno(what, error_number, "check the unit and its driver, then try again");
    }
}

// Calls a reading with errno cleared.  A takeover signal may interrupt its
// read or exchange before it took anything (the library's handler does not
// restart calls); such a reading is made again.
template <typename Reading>
int make_reading(Reading reading) {
    // Only a negative result with errno EINTR repeats the call. Clearing errno each time keeps an
    // older EINTR from causing a retry. Any other result, success or failure, is returned with
    // errno as the call left it.
    for (;;) {
        errno = 0;
        const int result = reading();
        if (result >= 0 || errno != EINTR) {
            return result;
        }
    }
}

}  // namespace

Positions read_positions(std::uint32_t samples) {
    const std::string what = "reading " + std::to_string(samples) + " positions";
    require_stream(what);
    // The three vectors are sized to the count, so the library has room to write every record.
    Positions positions{std::vector<double>(samples), std::vector<double>(samples),
                        std::vector<double>(samples)};
    const int delivered = make_reading([&] {
        return getPosArray(positions.x.data(), positions.y.data(), positions.i0.data(), samples);
    });
    if (delivered < 0) {
        // errno is read straight after the call, before anything else can change it.
        fail_stream_read(what, errno);
    }
    require_whole_block(what, delivered, samples);
    return positions;
}

std::vector<Currents> read_currents(std::uint32_t samples) {
    const std::string what = "reading " + std::to_string(samples) + " samples of the currents";
    require_stream(what);
    std::vector<Currents> currents(samples);
    // The samples are passed as one buffer that starts at the first value of the first sample.
    const int delivered =
        make_reading([&] { return getCurrentArray(currents.data()->data(), samples); });
    if (delivered < 0) {
        fail_stream_read(what, errno);
    }
    require_whole_block(what, delivered, samples);
    return currents;
}

Spectrum read_spectrum(int slot, bool remove_mean) {
    const std::string what = "computing the spectrum of slot " + std::to_string(slot);
    require_stream(what);
    Spectrum spectrum{std::vector<double>(vorn::kTransformBins),
                      std::vector<double>(vorn::kTransformBins)};
    // Unlike the block reads, getFFT signals failure with any non-zero result.
    if (make_reading([&] {
            return getFFT(slot, spectrum.amplitude.data(), spectrum.frequency.data(),
                          remove_mean ? 1 : 0);
        }) != 0) {
        // The library refuses a slot outside the record only before it reads;
        // vornctl never passes one, so what remains is the read of the block,
        // which the library reports with EIO when it delivered fewer records.
        const int error_number = errno;
        // EIO becomes 0, so the short-block message is shown instead of an errno text.
        fail_stream_read(what + " over " + std::to_string(vorn::kTransformPoints) + " records",
                         error_number == EIO ? 0 : error_number);
    }
    return spectrum;
}

PositionStatistics read_position_statistics() {
    require_mailbox("reading the position statistics");
    PositionStatistics stats{};
    getPosStats(0, &stats.x.mean, &stats.x.deviation, &stats.y.mean, &stats.y.deviation,
                &stats.i0.mean, &stats.i0.deviation);
    return stats;
}

int read_status() {
    require_mailbox("reading the controller status");
    return getPIDstatus();
}

unsigned read_configuration() {
    const std::string what = "reading the controller configuration byte";
    require_mailbox(what);
    char configuration = 0;
    const int result = make_reading([&] { return getPIDconf(&configuration); });
    require_exchange(what, result, errno);
    // Casting through unsigned char turns a byte with its top bit set into 128 to 255 rather than
    // a negative number.
    return static_cast<unsigned char>(configuration);
}

double read_setpoint(int channel) {
    const std::string what = "reading the setpoint of channel " + std::to_string(channel);
    require_mailbox(what);
    double setpoint = 0;
    const int result =
        make_reading([&] { return getSetpoint(static_cast<char>(channel), &setpoint); });
    require_exchange(what, result, errno);
    return setpoint;
}

LinkReadings read_link(int transceiver) {
    const std::string what = "reading transceiver " + std::to_string(transceiver);
    require_mailbox(what);
    LinkReadings readings{};
    const int result = make_reading([&] {
        return getSFPinfo(transceiver, &readings.temperature, &readings.supply,
                          &readings.transmitted, &readings.received);
    });
    require_exchange(what, result, errno);
    return readings;
}

namespace {
// One flag serves the whole process and is read by tell_setting and settings_quiet.
bool quiet_settings = false;
}  // namespace

void keep_settings_quiet(bool quiet) {
    quiet_settings = quiet;
}

bool settings_quiet() {
    return quiet_settings;
}

void tell_setting(const std::string& line) {
    if (!quiet_settings) {
        std::cout << line << '\n';
    }
}

std::string number_text(double value) {
    // to_chars writes the shortest text that reads back as the same double, so 0.1 prints as 0.1
    // where to_string would give 0.100000. The fallback covers a buffer that is too small.
    char text[32];
    const auto [end, error] = std::to_chars(std::begin(text), std::end(text), value);
    return error == std::errc{} ? std::string(text, end) : std::to_string(value);
}

void send_setting(const std::string& what, Level gate, const std::function<int()>& call) {
    require_mailbox(what);
    // A newer login elsewhere drops this process to view-only at any moment.
    if (getLockStatus() < static_cast<int>(gate)) {
        fail(what, "this process lost control to a newer login",
             "log in again when the other process is done");
    }
    // errno is cleared so that a refusal that sets no errno can be told apart from a failed
    // exchange.
    errno = 0;
    if (call() < 0) {
        if (errno == 0) {
            fail(what, "the library refused it: this process lost control to a newer login",
                 "log in again when the other process is done");
        }
        fail_with_errno(what, errno, "check the unit and its driver, then try again");
    }
}

}  // namespace vornctl
