// The unit's own random numbers: xoshiro256** seeded by splitmix64, and a
// Gaussian by the polar method.  Written here rather than taken from the
// standard library, whose distributions differ between versions: a seed must
// give the same records on every build.
#pragma once

#include <cmath>
#include <cstdint>

#include "unit/unit_state.h"

namespace vornsim::unit {

inline std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

inline void seed_random(Random& random, std::uint64_t seed) {
    for (auto& word : random.state) {
        word = splitmix64(seed);
    }
    random.spare_gaussian = 0;
    random.has_spare = 0;
}

inline std::uint64_t rotate_left(std::uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
}

inline std::uint64_t next_random(Random& random) {
    auto& s = random.state;
    const std::uint64_t result = rotate_left(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotate_left(s[3], 45);
    return result;
}

// Uniform in [-1, 1).
inline double next_symmetric(Random& random) {
    return static_cast<double>(next_random(random) >> 11) * 0x1.0p-52 - 1.0;
}

// Standard normal; every other call returns the pair's spare.
inline double next_gaussian(Random& random) {
    if (random.has_spare) {
        random.has_spare = 0;
        return random.spare_gaussian;
    }
    double u = 0;
    double v = 0;
    double s = 0;
    do {
        u = next_symmetric(random);
        v = next_symmetric(random);
        s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    const double factor = std::sqrt(-2.0 * std::log(s) / s);
    random.spare_gaussian = v * factor;
    random.has_spare = 1;
    return u * factor;
}

}  // namespace vornsim::unit
