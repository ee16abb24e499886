// Every reading command against a mailbox driver whose answers come from the
// fuzzer: any result, any errno, reply bytes handed back or not.  Each output
// must be the reply field at its offset, bit for bit (X and Y times their
// scale factor), and each result and errno what the exchanges gave.
//
// Runs under the driver stand-in, which serves the library's fixed paths; the
// mailbox exchanges themselves are answered here.
#include <dlfcn.h>
#include <sys/ioctl.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vorn_protocol/mailbox.h"
#include "fuzz_input.h"
#include "vorn_if.h"

namespace {

using vornfuzz::FuzzInput;

// Set before each call, so a result or errno that merely carries over a stale value can be told
// apart; with the mailbox closed, getSFPinfo must return this value negated.
constexpr int kStaleErrno = ENOENT;

// One exchange as the driver carried it out: its result, its errno on
// failure, and the message as it was afterwards.
struct Exchange {
    // -1 on failure, otherwise a non-negative value.
    int result;
    // 0 on success, otherwise from 1 to 64.
    int error;
    // The message as the library passed it in, before any reply bytes were copied over it.
    std::array<std::uint8_t, vorn::kMailboxMessageSize> sent;
    // The message after the answer, which is where every expected output is read from.
    std::array<std::uint8_t, vorn::kMailboxMessageSize> message;
};

// Non-null only while LLVMFuzzerTestOneInput runs a case, so ioctl calls made at any other time
// pass through to the next definition.
FuzzInput* answers = nullptr;
// Cleared before every case, so the checks see only that case's exchanges, in order.
std::vector<Exchange> exchanges;

// Each exchange consumes one outcome byte, four value bytes and one payload's worth of reply
// bytes; past the end of the input all of them read as zero, which gives a success with result 0
// and an all-zero reply.
int answer(void* argument) {
    auto* message = static_cast<std::uint8_t*>(argument);
    Exchange exchange{};
    std::memcpy(exchange.sent.data(), message, exchange.sent.size());
    const auto outcome = answers->take<std::uint8_t>();
    const auto value = answers->take<std::int32_t>();
    std::uint8_t reply[vorn::kMailboxMessageSize - vorn::kMailboxPayloadOffset];
    answers->take_bytes(reply, sizeof reply);
    // Bit 0 of the outcome means failure; bit 1 decides whether a failure still hands back reply
    // bytes, while a success always does.
    const bool failed = (outcome & 1) != 0;
    const bool hands_back_reply = !failed || (outcome & 2) != 0;
    if (hands_back_reply) {
        std::memcpy(message + vorn::kMailboxPayloadOffset, reply, sizeof reply);
    }
    // Masking keeps a success non-negative, so it never looks like a failure: a value of -1
    // becomes 0x7fffffff.
    exchange.result = failed ? -1 : value & 0x7fffffff;
    // outcome >> 2 ranges from 0 to 63, so errno ranges from 1 to 64; for example, outcome 0x0d
    // fails without a reply and gives errno 4.
    exchange.error = failed ? 1 + (outcome >> 2) % 130 : 0;
    std::memcpy(exchange.message.data(), message, exchange.message.size());
    exchanges.push_back(exchange);
    // On success, errno is left as the caller set it.
    errno = failed ? exchange.error : errno;
    return exchange.result;
}

// Reads through memcpy, so the offset needs no alignment for T.
template <typename T>
T field(const Exchange& exchange, std::size_t offset) {
    T value;
    std::memcpy(&value, exchange.message.data() + offset, sizeof value);
    return value;
}

// Compares bits rather than values, so NaN outputs and signed zeros must match exactly.
template <typename T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Read once in LLVMFuzzerInitialize, before any exchange is answered here.
double scale_x = 1.0;
double scale_y = 1.0;

// Channel 0 is scaled by X and channel 1 by Y; any other channel, including a negative one, is
// passed through unscaled.
double scaled(int channel, double device_value) {
    return channel == 0 ? scale_x * device_value : channel == 1 ? scale_y * device_value : device_value;
}

// Bits 0 to 5 of outputs choose which of the six pointers are passed, and unrequested slots keep
// -7.5; for example, outputs 0b101 requests slot 0 (channel 0, offset 8) and slot 2 (channel 1,
// offset 8).
void check_position_statistics(std::uint8_t outputs) {
    double values[6];
    std::fill(std::begin(values), std::end(values), -7.5);
    double* given[6];
    for (int i = 0; i < 6; ++i) {
        given[i] = (outputs >> i & 1) != 0 ? &values[i] : nullptr;
    }
    errno = kStaleErrno;
    const int result = getPosStats(0, given[0], given[1], given[2], given[3], given[4], given[5]);
    const int error = errno;
    // Three exchanges are required even when an earlier one fails, so every channel is always
    // read.
    VORNFUZZ_REQUIRE(exchanges.size() == 3);
    int first_failure = 0;
    for (int channel = 0; channel < 3; ++channel) {
        const Exchange& exchange = exchanges[channel];
        // Byte 4 of each message sent must be its channel number.
        VORNFUZZ_REQUIRE(exchange.sent[4] == channel);
        for (int which = 0; which < 2; ++which) {
            const int i = 2 * channel + which;
            const double expected = (outputs >> i & 1) != 0
                                        ? scaled(channel, field<double>(exchange, 8 + 8 * which))
                                        : -7.5;
            VORNFUZZ_REQUIRE(same_bits(values[i], expected));
        }
        if (exchange.result < 0 && first_failure == 0) {
            // Stored 1-based, so that 0 means no exchange failed.
            first_failure = channel + 1;
        }
    }
    if (first_failure == 0) {
        VORNFUZZ_REQUIRE(result == 0);
    } else {
        // The errno must be that of the first failed exchange, even when later exchanges fail with
        // other values.
        VORNFUZZ_REQUIRE(result == -1 && error == exchanges[first_failure - 1].error);
    }
}

void check_link_info(int index, bool mailbox_open, std::uint8_t outputs) {
    std::int16_t value16 = 0x5a5a;
    std::int32_t values[3] = {0x5a5a5a5a, 0x5a5a5a5a, 0x5a5a5a5a};
    // Restored right after the call, so that later cases see the real descriptor again.
    const int saved_mailbox = fd_Mbox;
    if (!mailbox_open) {
        fd_Mbox = -1;
    }
    errno = kStaleErrno;
    const int result = getSFPinfo(index, (outputs & 1) ? &value16 : nullptr,
                                  (outputs & 2) ? &values[0] : nullptr,
                                  (outputs & 4) ? &values[1] : nullptr,
                                  (outputs & 8) ? &values[2] : nullptr);
    const int error = errno;
    fd_Mbox = saved_mailbox;
    // An index outside 0 to 3 must be refused before any exchange is made.
    if (index < 0 || index > 3) {
        VORNFUZZ_REQUIRE(result == -1 && error == EINVAL && exchanges.empty());
    } else if (!mailbox_open) {
        VORNFUZZ_REQUIRE(result == -kStaleErrno && exchanges.empty());
    } else {
        // The result is taken straight from the one exchange, even a failed one, and requested
        // outputs come from the message afterwards: an int16 at offset 8, then int32 values at
        // offsets 10, 14 and 18.
        VORNFUZZ_REQUIRE(exchanges.size() == 1);
        const Exchange& exchange = exchanges[0];
        VORNFUZZ_REQUIRE(result == exchange.result);
        VORNFUZZ_REQUIRE(value16 == ((outputs & 1) ? field<std::int16_t>(exchange, 8) : 0x5a5a));
        for (int i = 0; i < 3; ++i) {
            const std::int32_t expected =
                (outputs >> (i + 1) & 1) ? field<std::int32_t>(exchange, 10 + 4 * i) : 0x5a5a5a5a;
            VORNFUZZ_REQUIRE(values[i] == expected);
        }
        return;
    }
    // Both refusal paths must leave every output at its mark.
    VORNFUZZ_REQUIRE(value16 == 0x5a5a && values[0] == 0x5a5a5a5a && values[1] == 0x5a5a5a5a &&
                     values[2] == 0x5a5a5a5a);
}

void check_setpoint(char channel, bool wanted) {
    double value = -7.5;
    errno = kStaleErrno;
    // The channel is any int8, including negative values, and only 0 and 1 are scaled.
    const int result = getSetpoint(channel, wanted ? &value : nullptr);
    const int error = errno;
    VORNFUZZ_REQUIRE(exchanges.size() == 1);
    const Exchange& exchange = exchanges[0];
    VORNFUZZ_REQUIRE(exchange.sent[4] == static_cast<std::uint8_t>(channel));
    VORNFUZZ_REQUIRE(result == exchange.result);
    // errno is checked only when the call fails.
    VORNFUZZ_REQUIRE(result >= 0 || error == exchange.error);
    const double expected = wanted ? scaled(channel, field<double>(exchange, 8)) : -7.5;
    VORNFUZZ_REQUIRE(same_bits(value, expected));
}

void check_controller_configuration(bool wanted) {
    char conf = 0x5a;
    const int result = getPIDconf(wanted ? &conf : nullptr);
    VORNFUZZ_REQUIRE(exchanges.size() == 1);
    VORNFUZZ_REQUIRE(result == exchanges[0].result);
    // The stored byte is byte 4 of the message after the exchange, whether or not the exchange
    // failed.
    VORNFUZZ_REQUIRE(conf == (wanted ? field<char>(exchanges[0], 4) : 0x5a));
}

void check_controller_status() {
    const int status = getPIDstatus();
    VORNFUZZ_REQUIRE(exchanges.size() == 1);
    // The status is byte 4 read as a signed byte, so 0xff must come back as -1.
    VORNFUZZ_REQUIRE(status == field<std::int8_t>(exchanges[0], 4));
}

}  // namespace

// The exchanges of the library's readings come here; every other ioctl goes on
// to the next definition (the stand-in's, then the C library's).
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    // Only mailbox transfers on the mailbox descriptor, while a case runs, are answered here.
    if (answers != nullptr && fd == fd_Mbox && request == vorn::MBOX_IOCTL_XFER) {
        return answer(argument);
    }
    using Ioctl = int (*)(int, unsigned long, ...);
    // Looked up once, on the first call that passes through.
    static const auto next = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
    return next(fd, request, argument);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Runs with answers null, so any ioctl made here passes through to the next definition.
    getBPMscaling(&scale_x, &scale_y);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    // The first three bytes choose the check and its arguments; answer consumes the rest, one
    // exchange at a time.
    const auto command = input.take<std::uint8_t>();
    const auto argument = input.take<std::int8_t>();
    const auto outputs = input.take<std::uint8_t>();
    exchanges.clear();
    answers = &input;
    switch (command % 5) {
        case 0:
            check_position_statistics(outputs);
            break;
        case 1:
            // Bit 7 of outputs closes the mailbox, and the signed argument serves as the link
            // index.
            check_link_info(argument, (outputs & 0x80) == 0, outputs);
            break;
        case 2:
            check_setpoint(argument, (outputs & 1) != 0);
            break;
        case 3:
            check_controller_configuration((outputs & 1) != 0);
            break;
        case 4:
            check_controller_status();
            break;
    }
    // Reset so that ioctl calls made between cases pass through.
    answers = nullptr;
    return 0;
}
