/*
 * Fills a byte buffer with sample records computed only from the setting and each record's number,
 * so any stretch of the stream can be made again. generate walks the buffer one record at a time,
 * builds a zeroed array of slot values, fills every slot or only the chosen one through value_at,
 * and copies it out, cutting the last record at the buffer's end.
 */
#include "sources/generator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#include "vorn_protocol/record.h"

namespace vornsim::sources {
namespace {

// Cosine period in records; for example, bin 3 at record 1000 gives phase 3000 % 2048 = 952.
constexpr std::uint64_t kCosinePeriod = 2048;

double value_at(const state::GeneratorSetting& setting, std::uint64_t record, unsigned slot) {
    switch (setting.shape) {
        case state::Shape::constant:
            return setting.amplitude;
        case state::Shape::alternating:
            return record % 2 == 0 ? setting.amplitude : -setting.amplitude;
        case state::Shape::cosine: {
            // The phase is reduced in integers so that it stays exact however
            // far the stream has run.
            const std::uint64_t phase =
                setting.bin % kCosinePeriod * (record % kCosinePeriod) % kCosinePeriod;
            return setting.amplitude *
                   std::cos(2.0 * std::numbers::pi * static_cast<double>(phase) / kCosinePeriod);
        }
        case state::Shape::ramp:
            break;
    }
    // Ramp counts slots from record 0 across the stream: record 2, slot 1 gives 2 *
    // kSlotsPerRecord + 1.
    return static_cast<double>(record * vorn::kSlotsPerRecord + slot);
}

}  // namespace

void generate(const state::GeneratorSetting& setting, std::uint64_t first, std::byte* buffer,
              std::size_t bytes) {
    for (std::size_t offset = 0, i = 0; offset < bytes; offset += vorn::kSampleRecordSize, ++i) {
        std::array<double, vorn::kSlotsPerRecord> record{};
        for (unsigned slot = 0; slot < record.size(); ++slot) {
            // A negative slot fills every slot; otherwise only that slot is set and the rest stay
            // 0.
            if (setting.slot < 0 || static_cast<unsigned>(setting.slot) == slot) {
                record[slot] = value_at(setting, first + i, slot);
            }
        }
        std::memcpy(buffer + offset, record.data(),
                    std::min(vorn::kSampleRecordSize, bytes - offset));
    }
}

}  // namespace vornsim::sources
