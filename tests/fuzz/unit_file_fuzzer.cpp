// Any text as a unit file, with any rate over it, as a sim root's unit is
// restarted: a file the parser refuses leaves the configuration as it was; a
// configuration it takes holds only what the model relies on (finite values,
// periods and line frequencies above 0, no negative noise or current), and a
// unit that starts from it gives finite records and readings.
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "unit/unit.h"
#include "unit/unit_state.h"

namespace {

using namespace vornsim::unit;
using vornfuzz::FuzzInput;

constexpr std::size_t kRecordsChecked = 64;

bool same_bytes(const UnitConfig& a, const UnitConfig& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void check_plane(const PlaneMotion& plane) {
    VORNFUZZ_REQUIRE(std::isfinite(plane.offset) && std::isfinite(plane.drift_amplitude));
    VORNFUZZ_REQUIRE(std::isfinite(plane.drift_period_s) && plane.drift_period_s > 0);
    VORNFUZZ_REQUIRE(std::isfinite(plane.noise_rms) && plane.noise_rms >= 0);
    VORNFUZZ_REQUIRE(plane.line_count <= kMaxLines);
    for (std::uint32_t i = 0; i < plane.line_count; ++i) {
        VORNFUZZ_REQUIRE(std::isfinite(plane.lines[i].frequency_hz) && plane.lines[i].frequency_hz > 0);
        VORNFUZZ_REQUIRE(std::isfinite(plane.lines[i].amplitude));
    }
}

void check_config(const UnitConfig& config) {
    check_plane(config.x);
    check_plane(config.y);
    const IntensityModel& intensity = config.intensity;
    VORNFUZZ_REQUIRE(std::isfinite(intensity.current_ma) && intensity.current_ma >= 0);
    VORNFUZZ_REQUIRE(std::isfinite(intensity.lifetime_s) && intensity.lifetime_s > 0);
    VORNFUZZ_REQUIRE(std::isfinite(intensity.refill_period_s) && intensity.refill_period_s > 0);
}

void check_runs(UnitState& unit) {
    std::vector<double> records(kRecordsChecked * vorn::kSlotsPerRecord);
    produce(unit, records);
    for (const double slot : records) {
        VORNFUZZ_REQUIRE(std::isfinite(slot));
    }
    for (unsigned channel = 0; channel < 3; ++channel) {
        const PositionStatistics statistics = position_statistics(unit, channel);
        VORNFUZZ_REQUIRE(std::isfinite(statistics.mean) && std::isfinite(statistics.deviation));
    }
    for (unsigned index = 0; index < kTransceivers; ++index) {
        link_reading(unit, index);  // its conversions to whole numbers must stay defined
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const auto flags = input.take<std::uint8_t>();
    const auto rate_bits = input.take<std::uint64_t>();
    const std::string_view text(reinterpret_cast<const char*>(input.rest()), input.rest_size());

    const UnitConfig defaults = default_config();
    UnitConfig config = defaults;
    try {
        apply_unit_file(config, text);
    } catch (const std::invalid_argument&) {
        VORNFUZZ_REQUIRE(same_bytes(config, defaults));
        return 0;
    }
    check_config(config);
    if ((flags & 1) != 0) {
        config.rate_hz = std::bit_cast<double>(rate_bits);
    }
    static const auto unit = std::make_unique<UnitState>();
    try {
        start(*unit, config, rate_bits);
    } catch (const std::invalid_argument&) {
        // Only a rate that is given here may be refused: the file's own
        // values must make a unit that runs.
        VORNFUZZ_REQUIRE((flags & 1) != 0);
        return 0;
    }
    check_runs(*unit);
    return 0;
}
