// What the unit calls its settings and bits, for help texts and decoded output.
#pragma once

#include <array>
#include <string>

#include "common/output.h"

namespace vornctl {

// The controller status byte, bit 0 first.
inline constexpr std::array<const char*, 8> kStatusBits{
    "loop_closed",      "output_saturated", "oscillation_detected", "beam_present",
    "integral_limited", "rate_limited",     "parameters_staged",    "link_fault"};

// The controller configuration byte, bit 0 first; bits 4 to 7 have no effect.
inline constexpr std::array<const char*, 4> kConfigurationBits{"x_in_loop", "y_in_loop", "hold",
                                                               "invert_output"};

inline constexpr const char* kControllerChannels = "0 for X, 1 for Y";
inline constexpr const char* kCorrectorSources =
    "0 none (bias only), 1 X controller, 2 Y controller";
inline constexpr const char* kMonitorSources =
    "0 zero, 1 X error, 2 Y error, 3 X output, 4 Y output, 5 X corrector, 6 Y corrector";

std::string hex_byte(unsigned byte);
// "name": true or false for each named bit of `byte`, into `record`.
template <std::size_t N>
void add_bits(Record& record, const std::array<const char*, N>& names, unsigned byte) {
    for (std::size_t bit = 0; bit < N; ++bit) {
        record[names[bit]] = ((byte >> bit) & 1U) != 0;
    }
}

}  // namespace vornctl
