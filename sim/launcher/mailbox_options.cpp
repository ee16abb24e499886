/*
 * Turns the mailbox options of the command line into a MailboxScript and applies it to a root
 * through MailboxControl. add_mailbox_options binds the raw strings; parse_mailbox_script checks
 * each entry and throws std::invalid_argument naming the option when an entry is malformed.
 * configure_mailbox passes outcomes and then replies to the root, and report_mailbox prints the
 * exchange log if --mailbox-log was given.
 */
#include "launcher/mailbox_options.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "vorn_protocol/mailbox.h"

namespace vornsim::launcher {
namespace {

// The kernel's error numbers go up to this.
constexpr unsigned long long kLargestErrno = 4095;

// The whole of `text` as a number in C notation (0x for hexadecimal), up to
// `most`.  It starts with a digit: the conversion would take a blank or a
// sign first, and turn "-1" into the largest number.
unsigned long long whole_number(const std::string& text, const std::string& option,
                                unsigned long long most = ULLONG_MAX) {
    // Starts at 0 so that a failed conversion counts as nothing consumed.
    std::size_t used = 0;
    unsigned long long value = 0;
    try {
        // Base 0 accepts hexadecimal after 0x and octal after a leading 0: "0x10" gives 16, with
        // all 4 characters used.
        value = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
        // Both out_of_range and invalid_argument land here; with used at 0, the check below
        // rejects the text with the option's own message.
        used = 0;
    }
    // "-1" would convert to ULLONG_MAX with both characters used, but text[0] is '-', so it is
    // refused; " 5" is refused the same way, and "12abc" uses only 2 of its 5 characters.
    if (text.empty() || used != text.size() || std::isdigit(static_cast<unsigned char>(text[0])) == 0) {
        throw std::invalid_argument(option + ": '" + text + "' is not a number");
    }
    // E.g. an errno of 5000 against the 4095 bound is refused here.
    if (value > most) {
        throw std::invalid_argument(option + ": '" + text + "' is above " + std::to_string(most));
    }
    return value;
}

// "N=VALUE" split at the first '='.
std::pair<std::string, std::string> split_at(const std::string& text, char separator,
                                             const std::string& option) {
    // find stops at the first separator, so "3=a=b" splits into "3" and "a=b".
    const auto at = text.find(separator);
    if (at == std::string::npos) {
        throw std::invalid_argument(option + ": '" + text + "' lacks '" + separator + "'");
    }
    return {text.substr(0, at), text.substr(at + 1)};
}

}  // namespace

// A number, or a name such as EIO.
int error_number(const std::string& text, const std::string& option) {
    // Names are tried first by scanning errno values 1..255 through strerrorname_np; text that
    // matches no name, such as "5", falls through to the number path below.
    for (int error = 1; error < 256; ++error) {
        const char* name = strerrorname_np(error);
        if (name != nullptr && text == name) {
            return error;
        }
    }
    const auto error = static_cast<int>(whole_number(text, option, kLargestErrno));
    // whole_number lets 0 through, but a failure with errno 0 would report no error, so it is
    // refused.
    if (error == 0) {
        throw std::invalid_argument(option + ": a failure needs an errno above 0");
    }
    return error;
}

namespace {

// N=ERRNO
MailboxScript::Outcome failure(const std::string& entry, const std::string& option, FailedReply reply) {
    // "2=EIO" yields exchange 2, result -1, EIO's number and the given reply mode;
    // configure_mailbox tells a failure from a result by that -1.
    const auto [number, error] = split_at(entry, '=', option);
    return {whole_number(number, option), -1, error_number(error, option), reply};
}

std::vector<std::uint8_t> hex_bytes(const std::string& hex) {
    // Only a non-empty, even-length string of hex digits gets past this check, so the stoul calls
    // below cannot throw.
    if (hex.empty() || hex.size() % 2 != 0 ||
        hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        throw std::invalid_argument("--mailbox-reply: '" + hex + "' is not an even number of hex digits");
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // Each pair of digits becomes one byte, in order: "0a10" gives {0x0a, 0x10}.
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// COMMAND[/BYTE4]@OFFSET=HEX
MailboxScript::Reply reply(const std::string& entry) {
    const std::string option = "--mailbox-reply";
    // "0x21/2@8=ff00" splits into "0x21/2" and "ff00", then into request "0x21/2" and offset "8",
    // which gives command 0x21, selector 2 and offset 8.
    const auto [where, hex] = split_at(entry, '=', option);
    const auto [request, offset] = split_at(where, '@', option);
    const auto slash = request.find('/');
    std::optional<std::uint8_t> selector;
    // Without a '/', slash stays npos and substr(0, npos) below takes the whole request.
    if (slash != std::string::npos) {
        selector = static_cast<std::uint8_t>(whole_number(request.substr(slash + 1), option, UINT8_MAX));
    }
    // The offset is capped at the last byte of a message; how far the hex bytes run past it is not
    // checked here.
    return {static_cast<std::uint32_t>(whole_number(request.substr(0, slash), option, UINT32_MAX)),
            selector, whole_number(offset, option, vorn::kMailboxMessageSize - 1), hex_bytes(hex)};
}

}  // namespace

void add_mailbox_options(CLI::App& app, MailboxOptions& options) {
    // allow_extra_args(false) makes each occurrence take one value, so several entries need the
    // option repeated.
    app.add_option("--mailbox-result", options.results,
                   "N=VALUE: mailbox exchange N (1 = the first) returns VALUE (>= 0)")
        ->allow_extra_args(false);
    app.add_option("--mailbox-fail", options.failures,
                   "N=ERRNO: mailbox exchange N fails with ERRNO (a number or a name like EIO)")
        ->allow_extra_args(false);
    app.add_option("--mailbox-fail-with-reply", options.failures_with_reply,
                   "N=ERRNO: mailbox exchange N fails with ERRNO, yet hands back the --mailbox-reply "
                   "bytes of its command")
        ->allow_extra_args(false);
    app.add_option("--mailbox-reply", options.replies,
                   "COMMAND[/BYTE4]@OFFSET=HEX: replies to COMMAND (to requests with BYTE4 at "
                   "offset 4) carry the bytes HEX from OFFSET on")
        ->allow_extra_args(false);
    app.add_flag("--mailbox-log", options.show_log,
                 "After the command, print the mailbox exchanges on standard error");
}

MailboxScript parse_mailbox_script(const MailboxOptions& options) {
    MailboxScript script;
    // Results are bounded by INT_MAX, so the cast to int stays at 0 or above; their errno field is
    // 0.
    for (const std::string& entry : options.results) {
        const auto [number, value] = split_at(entry, '=', "--mailbox-result");
        script.outcomes.push_back({whole_number(number, "--mailbox-result"),
                                   static_cast<int>(whole_number(value, "--mailbox-result", INT_MAX)), 0,
                                   FailedReply::as_sent});
    }
    for (const std::string& entry : options.failures) {
        script.outcomes.push_back(failure(entry, "--mailbox-fail", FailedReply::as_sent));
    }
    for (const std::string& entry : options.failures_with_reply) {
        script.outcomes.push_back(failure(entry, "--mailbox-fail-with-reply", FailedReply::scripted_bytes));
    }
    for (const std::string& entry : options.replies) {
        script.replies.push_back(reply(entry));
    }
    return script;
}

void configure_mailbox(const SimRoot& root, const MailboxScript& script) {
    const MailboxControl mailbox(root);
    // A result of -1 marks a failure, since results are never negative. Outcomes are scripted in
    // option-kind order, and the latest script for a number wins, so for the same exchange
    // --mailbox-fail-with-reply overrides --mailbox-fail, which overrides --mailbox-result.
    for (const MailboxScript::Outcome& outcome : script.outcomes) {
        if (outcome.result >= 0) {
            mailbox.script_result(outcome.exchange_number, outcome.result);
        } else {
            mailbox.script_failure(outcome.exchange_number, outcome.error, outcome.reply);
        }
    }
    // Replies follow in command-line order, so a later one is written over an earlier one where
    // they overlap.
    for (const MailboxScript::Reply& reply : script.replies) {
        mailbox.script_reply(reply.command, reply.offset, reply.bytes, reply.selector);
    }
}

void report_mailbox(const SimRoot& root, const MailboxOptions& options) {
    if (options.show_log) {
        const MailboxControl mailbox(root);
        // Numbering starts just after the dropped exchanges, so each printed number is the one a
        // --mailbox-result or --mailbox-fail would use for that exchange.
        std::cerr << describe_exchanges(mailbox.exchanges(), mailbox.exchanges_dropped() + 1);
    }
}

}  // namespace vornsim::launcher
