// The sample stream's record: 32 slots of one host-order double each, and the
// slots whose meaning the library relies on.
#pragma once

#include <cstddef>

namespace vorn {

inline constexpr std::size_t kSlotsPerRecord = 32;
inline constexpr std::size_t kSampleRecordSize = kSlotsPerRecord * sizeof(double);
static_assert(kSampleRecordSize == 256);

inline constexpr std::size_t kSlotX = 0;   // scaled by Scale_X
inline constexpr std::size_t kSlotY = 1;   // scaled by Scale_Y
inline constexpr std::size_t kSlotI0 = 2;  // copied unscaled
inline constexpr std::size_t kFirstCurrentSlot = 24;
inline constexpr std::size_t kCurrentSlots = 4;

}  // namespace vorn
