/*
 * Lets a caller inspect the mailbox exchanges a root's device has made and script how later
 * exchanges turn out, all through the root's shared state mapping, locked once per call. Exchanges
 * are numbered from one: the next exchange is number added + 1. Results and failures are queued
 * per exchange number, and reply bytes per command word and optional selector. The device side
 * applies these when an exchange is made. Result scripts are pruned once their exchange has
 * passed, but reply scripts stay for the mapping's whole life.
 */
#include "vornsim/mailbox_control.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "state/shared_state.h"
#include "vorn_protocol/mailbox.h"

namespace vornsim {

namespace {

// Prunes before it appends, and throws only if the array is still full after pruning. remove_if
// keeps the survivors in order, so a later script for the same number stays after an earlier one,
// and the device's backward search finds the later one. Example: with 5 exchanges made, scripts
// for 3 and 5 are dropped and a script for 6 stays.
void add_result(const state::StateMapping& state, const state::ScriptedResult& script) {
    const state::LockedState shared = state.lock();
    state::MailboxState& mailbox = shared->mailbox;
    // Scripts for exchanges already made can never apply again: they make
    // room, so that a long run may script as it goes.
    const auto end = std::remove_if(
        mailbox.results, mailbox.results + mailbox.result_count,
        [&](const state::ScriptedResult& old) { return old.exchange_number <= mailbox.exchanges.added; });
    mailbox.result_count = static_cast<std::uint64_t>(end - mailbox.results);
    if (mailbox.result_count == state::kScriptedResultCapacity) {
        throw std::length_error("too many scripted mailbox results pending");
    }
    mailbox.results[mailbox.result_count++] = script;
}

}  // namespace

MailboxControl::MailboxControl(const SimRoot& root) : state_(root.state()) {}

MailboxControl::MailboxControl(std::filesystem::path root)
    : state_(std::make_shared<const state::StateMapping>(root)) {}

// Holds only the entries the log still keeps, which can be fewer than exchange_count once the
// log's limit drops older ones.
std::vector<MailboxExchange> MailboxControl::exchanges() const {
    std::vector<MailboxExchange> exchanges;
    for (const auto& entry : state_->lock()->mailbox.exchanges.kept()) {
        MailboxExchange exchange;
        std::copy(std::begin(entry.sent), std::end(entry.sent), exchange.sent.begin());
        exchange.result = entry.result;
        exchange.error = entry.error;
        exchanges.push_back(exchange);
    }
    return exchanges;
}

std::size_t MailboxControl::exchange_count() const {
    return state_->lock()->mailbox.exchanges.added;
}

std::uint64_t MailboxControl::exchanges_dropped() const {
    return state_->lock()->mailbox.exchanges.dropped();
}

// A negative result is what marks a failure in the stored script, so it is reserved for
// script_failure.
void MailboxControl::script_result(std::size_t exchange_number, int result) const {
    if (result < 0) {
        throw std::invalid_argument("a scripted result is not negative; script a failure instead");
    }
    add_result(*state_, {exchange_number, result, 0, 0});
}

// The result is stored as -1, and the last field records whether scripted reply bytes still reach
// the caller despite the failure.
void MailboxControl::script_failure(std::size_t exchange_number, int error, FailedReply reply) const {
    if (error <= 0) {
        throw std::invalid_argument("a scripted failure needs a positive errno");
    }
    add_result(*state_, {exchange_number, -1, error, reply == FailedReply::scripted_bytes});
}

// Bytes must fall within the payload, from kMailboxPayloadOffset up to kMailboxMessageSize. An
// offset equal to the message size is accepted only with no bytes.
void MailboxControl::script_reply(std::uint32_t command, std::size_t offset,
                                  std::vector<std::uint8_t> bytes,
                                  std::optional<std::uint8_t> selector) const {
    // Said without a sum, which a huge offset would wrap round.
    if (offset < vorn::kMailboxPayloadOffset || offset > vorn::kMailboxMessageSize ||
        bytes.size() > vorn::kMailboxMessageSize - offset) {
        throw std::invalid_argument("scripted reply bytes lie within the payload, bytes 4 to 31");
    }
    state::ScriptedReply reply{command, selector.has_value(), selector.value_or(0),
                               static_cast<std::uint8_t>(offset),
                               static_cast<std::uint8_t>(bytes.size()), {}};
    std::copy(bytes.begin(), bytes.end(), reply.bytes);
    const state::LockedState shared = state_->lock();
    state::MailboxState& mailbox = shared->mailbox;
    // Replies are never removed, so this limit counts every reply scripted over the mapping's
    // life.
    if (mailbox.reply_count == state::kScriptedReplyCapacity) {
        throw std::length_error("too many scripted mailbox replies");
    }
    mailbox.replies[mailbox.reply_count++] = reply;
}

}  // namespace vornsim
