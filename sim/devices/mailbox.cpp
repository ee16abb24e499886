#include "devices/mailbox.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>

#include "vorn_protocol/mailbox.h"

namespace vornsim::mailbox {
namespace {

using state::MailboxState;
using vorn::load_le;
using vorn::store_le;

// Readings of a quiet, healthy unit.  The library gives them no meaning, so
// they only need to be distinct, plausible and exactly representable.
struct Statistics {
    double first;
    double second;
};
constexpr std::array<Statistics, 3> kPositionStatistics{{{0.125, 0.0078125},
                                                         {-0.0625, 0.00390625},
                                                         {1.5, 0.25}}};

void answer_link_info(std::uint8_t* bytes) {
    const std::uint8_t index = bytes[4];
    if (index >= 4) {
        return;
    }
    store_le<std::int16_t>(bytes + 8, static_cast<std::int16_t>(9000 + index));
    store_le<std::int32_t>(bytes + 10, 33000);
    store_le<std::int32_t>(bytes + 14, 5000 - 100 * index);
    store_le<std::int32_t>(bytes + 18, 4500 - 100 * index);
}

// The unit's part of a successful exchange: take the settings it keeps and
// answer the reading commands in place.
void carry_out(std::uint8_t* bytes, state::KeptSettings& unit) {
    const std::uint32_t command = load_le<std::uint32_t>(bytes);
    const std::uint8_t selector = bytes[4];
    switch (command) {
        case vorn::CMD_SETPOINT_SET:
            std::memcpy(unit.setpoints[selector], bytes + 8, 8);
            break;
        case vorn::CMD_SETPOINT_GET:
            std::memcpy(bytes + 8, unit.setpoints[selector], 8);
            break;
        case vorn::CMD_PID_CONF_SET:
            unit.pid_configuration = selector;
            break;
        case vorn::CMD_PID_CONF_GET:
            bytes[4] = unit.pid_configuration;
            break;
        case vorn::CMD_POS_STATS_GET:
            if (selector < kPositionStatistics.size()) {
                store_le(bytes + 8, kPositionStatistics[selector].first);
                store_le(bytes + 16, kPositionStatistics[selector].second);
            }
            break;
        case vorn::CMD_SFP_INFO_GET:
            answer_link_info(bytes);
            break;
        default:
            break;  // settings the unit carries out without reporting back
    }
}

void apply_scripted_replies(const MailboxState& mailbox, std::uint8_t* bytes) {
    const std::uint32_t command = load_le<std::uint32_t>(bytes);
    const std::uint8_t selector = bytes[4];
    for (std::uint64_t i = 0; i < mailbox.reply_count; ++i) {
        const state::ScriptedReply& reply = mailbox.replies[i];
        if (reply.command == command && (!reply.has_selector || reply.selector == selector)) {
            std::memcpy(bytes + reply.offset, reply.bytes, reply.length);
        }
    }
}

// The latest script for exchange `number`.
const state::ScriptedResult* scripted_result(const MailboxState& mailbox, std::uint64_t number) {
    for (std::uint64_t i = mailbox.result_count; i-- > 0;) {
        if (mailbox.results[i].exchange_number == number) {
            return &mailbox.results[i];
        }
    }
    return nullptr;
}

struct Outcome {
    int result;
    int error;
    bool reply_delivered;  // the worked-on message goes back to the client
};

// Scripted results, failures and replies come before the unit's own answer.
Outcome exchange(const state::StateMapping& root, vorn::MailboxMessage& message) {
    const state::LockedState shared = root.lock();
    MailboxState& mailbox = shared->mailbox;
    state::ExchangeEntry record{};
    std::memcpy(record.sent, message.bytes, sizeof record.sent);
    const state::ScriptedResult* script = scripted_result(mailbox, mailbox.exchanges.added + 1);
    if (script != nullptr && script->result < 0) {
        const bool delivers = script->failure_delivers_replies != 0;
        if (delivers) {
            apply_scripted_replies(mailbox, message.bytes);
        }
        record.result = -1;
        record.error = script->error;
        mailbox.exchanges.add(record);
        return {-1, record.error, delivers};
    }
    carry_out(message.bytes, mailbox.unit);
    apply_scripted_replies(mailbox, message.bytes);
    record.result = script != nullptr ? script->result : 0;
    mailbox.exchanges.add(record);
    return {record.result, 0, true};
}

}  // namespace

int ioctl(const state::StateMapping& root, unsigned long request, void* argument) {
    if (request != vorn::MBOX_IOCTL_XFER) {
        errno = ENOTTY;
        return -1;
    }
    if (argument == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // Worked on in a copy, so that a failure hands back only what its script
    // says, and errno only what the exchange says.
    const int caller_errno = errno;
    vorn::MailboxMessage message;
    std::memcpy(&message, argument, sizeof message);
    Outcome outcome{-1, EIO, false};
    try {
        outcome = exchange(root, message);
    } catch (const std::exception&) {
        outcome = {-1, EIO, false};
    }
    if (outcome.reply_delivered) {
        std::memcpy(argument, &message, sizeof message);
    }
    if (outcome.result < 0) {
        errno = outcome.error;
        return -1;
    }
    errno = caller_errno;
    return outcome.result;
}

}  // namespace vornsim::mailbox
