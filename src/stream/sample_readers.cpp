// Readers of the sample stream: positions with I0, and the four currents.
#include <cerrno>

#include "config/scale_factors.h"
#include "stream/record_block.h"
#include "vorn_if.h"

namespace {

// Slot indexes within one record. X and Y hold device units and get the calibration factors; I0
// and the currents pass unscaled.
constexpr std::size_t kXSlot = 0;
constexpr std::size_t kYSlot = 1;
constexpr std::size_t kI0Slot = 2;
constexpr std::size_t kFirstCurrentSlot = 24;
constexpr std::size_t kCurrentsPerSample = 4;

}  // namespace

// A null array is skipped. A non-null one must hold n values, as up to n records are written. The
// result is the count of whole records read, which may be below n.
int getPosArray(double* x, double* y, double* i0, uint32_t n) {
    const std::optional<vorn::RecordBlock> block = vorn::RecordBlock::take(n);
    if (!block) {
        return -1;
    }
    const vorn::ScaleFactors scale = vorn::fetch_scale_factors();
    for (std::size_t i = 0; i < block->records(); ++i) {
        if (x != nullptr) {
            x[i] = scale.x * block->slot(i, kXSlot);
        }
        if (y != nullptr) {
            y[i] = scale.y * block->slot(i, kYSlot);
        }
        if (i0 != nullptr) {
            i0[i] = block->slot(i, kI0Slot);
        }
    }
    // This fits an int because take refuses counts of 2^27 or more.
    return static_cast<int>(block->records());
}

// Four values per record: record i fills indexes 4*i to 4*i+3, so 3 records fill 12 doubles.
int getCurrentArray(double* currents, uint32_t count) {
    if (currents == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const std::optional<vorn::RecordBlock> block = vorn::RecordBlock::take(count);
    if (!block) {
        return -1;
    }
    for (std::size_t i = 0; i < block->records(); ++i) {
        for (std::size_t j = 0; j < kCurrentsPerSample; ++j) {
            currents[kCurrentsPerSample * i + j] = block->slot(i, kFirstCurrentSlot + j);
        }
    }
    return static_cast<int>(block->records());
}
