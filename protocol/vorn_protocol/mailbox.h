// Wire format of the unit's mailbox device: 32-byte little-endian messages
// exchanged by one ioctl request.  Both sides include this header: the library
// that sends the messages and the stand-in that answers them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vorn {

inline constexpr std::size_t kMailboxMessageSize = 32;
inline constexpr std::size_t kMailboxPayloadOffset = 4;

// The whole message; fields are placed at byte offsets, never through a struct
// layout, so that packing and alignment cannot shift them.
struct MailboxMessage {
    std::uint8_t bytes[kMailboxMessageSize];
};
static_assert(sizeof(MailboxMessage) == kMailboxMessageSize);

// _IOWR(0x42, 10, 8): the size field says 8, the exchange covers all 32 bytes.
inline constexpr unsigned long MBOX_IOCTL_XFER = 0xC008420AUL;

inline constexpr std::uint8_t MODULE_BPM = 1;
inline constexpr std::uint8_t MODULE_PID = 2;
inline constexpr std::uint8_t MODULE_SFP = 3;

inline constexpr std::uint32_t CMD_WIND_AVG_SET = 0x01000200;
inline constexpr std::uint32_t CMD_CROSSBAR_SET = 0x01000300;
inline constexpr std::uint32_t CMD_BPM_ORIENT_SET = 0x01000400;
inline constexpr std::uint32_t CMD_FB_ENABLE_SET = 0x01000500;
inline constexpr std::uint32_t CMD_POS_STATS_GET = 0x01000801;
inline constexpr std::uint32_t CMD_PID_PARAMS_SET = 0x02000100;
inline constexpr std::uint32_t CMD_SETPOINT_SET = 0x02000200;
inline constexpr std::uint32_t CMD_SETPOINT_GET = 0x02000201;
inline constexpr std::uint32_t CMD_PID_CONF_SET = 0x02000300;
inline constexpr std::uint32_t CMD_PID_CONF_GET = 0x02000301;
inline constexpr std::uint32_t CMD_OFFSET_SET = 0x02000500;
inline constexpr std::uint32_t CMD_ROC_SET = 0x02000600;
inline constexpr std::uint32_t CMD_PID_STATUS_GET = 0x02000701;
inline constexpr std::uint32_t CMD_PID_PARAMS_COMMIT = 0x02000800;
inline constexpr std::uint32_t CMD_CTRL_RESET = 0x02000900;
inline constexpr std::uint32_t CMD_PID_OUT_SEL_SET = 0x02000A00;
inline constexpr std::uint32_t CMD_SFP_INFO_GET = 0x03000201;

// Where one field of a command's payload lies.
struct FieldLayout {
    std::size_t offset;
    std::size_t width;
};

// Each command's fields.  Every payload byte that no field names is zero.
namespace wire {

namespace window_average {  // CMD_WIND_AVG_SET: its 32-bit value comes first
inline constexpr FieldLayout value{4, 4};
inline constexpr FieldLayout mode{8, 1};
}  // namespace window_average

namespace crossbar {  // CMD_CROSSBAR_SET
inline constexpr FieldLayout route[5]{{4, 1}, {8, 1}, {9, 1}, {10, 1}, {11, 1}};
}  // namespace crossbar

namespace orientation {  // CMD_BPM_ORIENT_SET
inline constexpr FieldLayout first{4, 1};
inline constexpr FieldLayout second{8, 1};
}  // namespace orientation

namespace feedback_enable {  // CMD_FB_ENABLE_SET
inline constexpr FieldLayout enable{4, 1};
}  // namespace feedback_enable

namespace position_statistics {  // CMD_POS_STATS_GET, asked once per channel
inline constexpr FieldLayout channel{4, 1};
inline constexpr FieldLayout first{8, 8};
inline constexpr FieldLayout second{16, 8};
inline constexpr std::uint8_t kChannels = 3;
}  // namespace position_statistics

namespace link_info {  // CMD_SFP_INFO_GET: a packed reply, unaligned 32-bit fields
inline constexpr FieldLayout index{4, 1};
inline constexpr FieldLayout value16{8, 2};
inline constexpr FieldLayout value_a{10, 4};
inline constexpr FieldLayout value_b{14, 4};
inline constexpr FieldLayout value_c{18, 4};
inline constexpr int kTransceivers = 4;
}  // namespace link_info

namespace pid_parameters {  // CMD_PID_PARAMS_SET, three blocks, then CMD_PID_PARAMS_COMMIT
inline constexpr FieldLayout channel{4, 1};
inline constexpr FieldLayout block{5, 1};
inline constexpr FieldLayout slots[3]{{8, 8}, {16, 8}, {24, 8}};
inline constexpr std::uint8_t kBlocks[3]{0x00, 0x10, 0x20};
// How many parameters each block carries, in parameter order.
inline constexpr std::size_t kBlockSizes[3]{3, 2, 3};
}  // namespace pid_parameters

namespace pid_commit {  // CMD_PID_PARAMS_COMMIT
inline constexpr FieldLayout channel{4, 1};
}  // namespace pid_commit

namespace pid_configuration {  // CMD_PID_CONF_SET and the reply to CMD_PID_CONF_GET
inline constexpr FieldLayout conf{4, 1};
}  // namespace pid_configuration

namespace output_selection {  // CMD_PID_OUT_SEL_SET: bytes 4 to 7 stay empty
inline constexpr FieldLayout select[3]{{8, 1}, {9, 1}, {10, 1}};
}  // namespace output_selection

namespace rate_of_change {  // CMD_ROC_SET
inline constexpr FieldLayout channel{4, 1};
inline constexpr FieldLayout first{8, 8};
inline constexpr FieldLayout second{16, 8};
}  // namespace rate_of_change

namespace offset {  // CMD_OFFSET_SET, once per index 0, 1, 2
inline constexpr FieldLayout index{4, 1};
inline constexpr FieldLayout value{8, 8};
inline constexpr std::uint8_t kIndices = 3;
}  // namespace offset

namespace setpoint {  // CMD_SETPOINT_SET and CMD_SETPOINT_GET
inline constexpr FieldLayout channel{4, 1};
inline constexpr FieldLayout value{8, 8};
}  // namespace setpoint

namespace pid_status {  // the reply to CMD_PID_STATUS_GET
inline constexpr FieldLayout status{4, 1};
}  // namespace pid_status

}  // namespace wire

// Little-endian values at byte offsets, whatever the host's order.
template <typename T>
using UnsignedOf = typename std::conditional_t<std::is_same_v<T, double>,
                                               std::type_identity<std::uint64_t>,
                                               std::make_unsigned<T>>::type;

template <typename T>
constexpr void store_le(std::uint8_t* at, T value) {
    const auto bits = std::bit_cast<UnsignedOf<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        at[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(bits) >> (8 * i));
    }
}

template <typename T>
constexpr T load_le(const std::uint8_t* at) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bits |= std::uint64_t{at[i]} << (8 * i);
    }
    return std::bit_cast<T>(static_cast<UnsignedOf<T>>(bits));
}

}  // namespace vorn
