/*
 * Turns recorded mailbox exchanges into readable one-line text. kCommands maps each command word
 * to its name and to where each request field lies on the wire, and how to print it.
 * describe_exchange looks up the little-endian word in the first four bytes and prints each field
 * by its Kind. It then flags any nonzero byte from 4 on that no field covers as stray, and ends
 * with the result and, for a failure, the errno name. describe_exchanges numbers a list of
 * exchanges consecutively from a given first number.
 */
#include "vornsim/mailbox_log.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "vorn_protocol/mailbox.h"

namespace vornsim {
namespace {
using vorn::load_le;

// u8 prints one byte in decimal, hex8 prints it as 0x followed by two digits, u32 prints a
// little-endian word in decimal, and f64 prints a little-endian double in its shortest form.
enum class Kind { u8, hex8, u32, f64 };

// A request field: where the wire format puts it, and how it reads.
struct Field {
    std::string_view name;
    // The layout's offset and width serve both to read the value and to mark its bytes as covered.
    vorn::FieldLayout layout;
    Kind kind;
};

struct CommandLayout {
    std::uint32_t word;
    std::string_view name;
    std::vector<Field> fields;
};

namespace wire = vorn::wire;

// The request fields of every command the library sends.
const std::array<CommandLayout, 17> kCommands{{
    {vorn::CMD_WIND_AVG_SET,
     "CMD_WIND_AVG_SET",
     {{"value", wire::window_average::value, Kind::u32},
      {"mode", wire::window_average::mode, Kind::u8}}},
    {vorn::CMD_CROSSBAR_SET,
     "CMD_CROSSBAR_SET",
     {{"a", wire::crossbar::route[0], Kind::u8},
      {"b", wire::crossbar::route[1], Kind::u8},
      {"c", wire::crossbar::route[2], Kind::u8},
      {"d", wire::crossbar::route[3], Kind::u8},
      {"e", wire::crossbar::route[4], Kind::u8}}},
    {vorn::CMD_BPM_ORIENT_SET,
     "CMD_BPM_ORIENT_SET",
     {{"a", wire::orientation::first, Kind::u8}, {"b", wire::orientation::second, Kind::u8}}},
    {vorn::CMD_FB_ENABLE_SET, "CMD_FB_ENABLE_SET", {{"enable", wire::feedback_enable::enable, Kind::u8}}},
    {vorn::CMD_POS_STATS_GET,
     "CMD_POS_STATS_GET",
     {{"channel", wire::position_statistics::channel, Kind::u8}}},
    {vorn::CMD_PID_PARAMS_SET,
     "CMD_PID_PARAMS_SET",
     {{"channel", wire::pid_parameters::channel, Kind::u8},
      {"block", wire::pid_parameters::block, Kind::hex8},
      {"first", wire::pid_parameters::slots[0], Kind::f64},
      {"second", wire::pid_parameters::slots[1], Kind::f64},
      {"third", wire::pid_parameters::slots[2], Kind::f64}}},
    {vorn::CMD_SETPOINT_SET,
     "CMD_SETPOINT_SET",
     {{"channel", wire::setpoint::channel, Kind::u8}, {"setpoint", wire::setpoint::value, Kind::f64}}},
    {vorn::CMD_SETPOINT_GET, "CMD_SETPOINT_GET", {{"channel", wire::setpoint::channel, Kind::u8}}},
    {vorn::CMD_PID_CONF_SET, "CMD_PID_CONF_SET", {{"conf", wire::pid_configuration::conf, Kind::hex8}}},
    {vorn::CMD_PID_CONF_GET, "CMD_PID_CONF_GET", {}},
    {vorn::CMD_OFFSET_SET,
     "CMD_OFFSET_SET",
     {{"index", wire::offset::index, Kind::u8}, {"offset", wire::offset::value, Kind::f64}}},
    {vorn::CMD_ROC_SET,
     "CMD_ROC_SET",
     {{"channel", wire::rate_of_change::channel, Kind::u8},
      {"roc1", wire::rate_of_change::first, Kind::f64},
      {"roc2", wire::rate_of_change::second, Kind::f64}}},
    {vorn::CMD_PID_STATUS_GET, "CMD_PID_STATUS_GET", {}},
    {vorn::CMD_PID_PARAMS_COMMIT, "CMD_PID_PARAMS_COMMIT", {{"channel", wire::pid_commit::channel, Kind::u8}}},
    {vorn::CMD_CTRL_RESET, "CMD_CTRL_RESET", {}},
    {vorn::CMD_PID_OUT_SEL_SET,
     "CMD_PID_OUT_SEL_SET",
     {{"sel1", wire::output_selection::select[0], Kind::u8},
      {"sel2", wire::output_selection::select[1], Kind::u8},
      {"sel3", wire::output_selection::select[2], Kind::u8}}},
    {vorn::CMD_SFP_INFO_GET, "CMD_SFP_INFO_GET", {{"index", wire::link_info::index, Kind::u8}}},
}};

// The search is linear and the first match wins; an unknown word gives nullptr.
const CommandLayout* layout_of(std::uint32_t word) {
    for (const CommandLayout& command : kCommands) {
        if (command.word == word) {
            return &command;
        }
    }
    return nullptr;
}

std::string shortest(double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// Example: 10 prints as "0x0a".
std::string hex_byte(std::uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", byte);
    return text;
}

// at must have as many readable bytes as the kind reads: one for u8 and hex8, four for u32, eight
// for f64.
std::string value_of(const std::uint8_t* at, Kind kind) {
    switch (kind) {
        case Kind::u8:
            return std::to_string(at[0]);
        case Kind::hex8:
            return hex_byte(at[0]);
        case Kind::u32:
            return std::to_string(load_le<std::uint32_t>(at));
        case Kind::f64:
            return shortest(load_le<double>(at));
    }
    // Reached only for a value outside the enumerators, and gives empty text.
    return {};
}

// Example outputs are " -> 3", or for a failure " -> -1" plus the errno's name. strerrorname_np
// returns null for an unknown number, and then "errno N" is printed instead.
std::string result_of(const MailboxExchange& exchange) {
    std::string text = " -> " + std::to_string(exchange.result);
    if (exchange.result < 0) {
        const char* name = strerrorname_np(exchange.error);
        text += " ";
        text += name != nullptr ? name : "errno " + std::to_string(exchange.error);
    }
    return text;
}

}  // namespace

std::string describe_exchange(std::size_t number, const MailboxExchange& exchange) {
    const std::uint8_t* bytes = exchange.sent.data();
    // The command word takes bytes 0 to 3, which is why the stray scan starts at byte 4.
    const std::uint32_t word = load_le<std::uint32_t>(bytes);
    const CommandLayout* command = layout_of(word);
    // 32 entries, one per message byte; every field's offset plus width must stay within them.
    std::array<bool, 32> covered{};
    std::string line = "#" + std::to_string(number) + " ";
    if (command != nullptr) {
        line += command->name;
        for (const Field& field : command->fields) {
            line += " " + std::string(field.name) + "=" +
                    value_of(bytes + field.layout.offset, field.kind);
            for (std::size_t i = 0; i < field.layout.width; ++i) {
                covered[field.layout.offset + i] = true;
            }
        }
    } else {
        char text[16];
        // An unknown word prints as eight hex digits. Such a word has no fields, so every nonzero
        // byte from 4 on is listed as stray.
        std::snprintf(text, sizeof text, "0x%08x", word);
        line += std::string(text) + " (unknown command)";
    }
    std::string stray;
    // Example: byte 9 holding 5 in no field appends " stray 9=0x05".
    for (std::size_t i = 4; i < covered.size(); ++i) {
        if (!covered[i] && bytes[i] != 0) {
            stray += " " + std::to_string(i) + "=" + hex_byte(bytes[i]);
        }
    }
    if (!stray.empty()) {
        line += " stray" + stray;
    }
    return line + result_of(exchange);
}

std::string describe_exchanges(const std::vector<MailboxExchange>& exchanges,
                               std::size_t first_number) {
    // An empty list still yields one line.
    if (exchanges.empty()) {
        return "(no exchanges)\n";
    }
    std::string text;
    // Numbers run from first_number: with 5, the lines read #5, #6 and so on.
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
        text += describe_exchange(first_number + i, exchanges[i]) + "\n";
    }
    return text;
}

}  // namespace vornsim
