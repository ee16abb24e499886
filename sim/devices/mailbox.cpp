#include "devices/mailbox.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include "state/ring_state.h"
#include "unit/unit.h"
#include "vorn_protocol/mailbox.h"

namespace vornsim::mailbox {
namespace {

using state::MailboxState;
using vorn::load_le;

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

// The root's own unit, or its unit in a ring.
int carry_out(state::SharedState& shared, vorn::MailboxMessage& message) {
    if (!shared.ring.member) {
        return unit::carry_out(state::settled_unit(shared), message);
    }
    const auto ring = state::ring_of(shared.ring.dir).lock();
    return unit::carry_out(ring.unit(shared.ring.index), message);
}

struct Outcome {
    int result;
    int error;
    bool reply_delivered;  // the worked-on message goes back to the client
};

// The one place that says what comes first: a scripted failure stands in for
// the exchange (the unit never sees it), scripted reply bytes are written
// over the unit's answer, and a scripted result replaces the unit's.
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
    const int unit_result = carry_out(*shared, message);
    apply_scripted_replies(mailbox, message.bytes);
    record.result = script != nullptr ? script->result : unit_result;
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
