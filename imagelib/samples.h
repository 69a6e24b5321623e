// Samples fetched from the rows of a compact image, and the Morton spread of 8-bit values:
// inline helpers for the loops over every pixel, used by the library's colour lists and the
// writer's labels (nothing here is exported).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vorlix.h"

// Sample i of a row of 16-bit samples (grey16, or rgb16 with i counting samples, not pixels).
inline pixval sample_at(const unsigned char* row, std::size_t i) {
    pixval v;
    std::memcpy(&v, row + 2 * i, sizeof v);
    return v;
}

// Pixel x of a colour row: rgb16 when wide, rgb8 otherwise.
template <bool wide>
inline pixel rgb_at(const unsigned char* row, std::size_t x) {
    if constexpr (wide) {
        return {sample_at(row, 3 * x), sample_at(row, 3 * x + 1), sample_at(row, 3 * x + 2)};
    } else {
        return {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
    }
}

// The bits of an 8-bit value spread three apart. A colour's Morton key interleaves the bits of
// its three samples, so that colours near each other in the cube, as those of a photograph
// are, get keys near each other and share cache lines in tables indexed by key.
constexpr std::array<std::uint32_t, 256> build_spread_bits() {
    std::array<std::uint32_t, 256> spread{};
    for (std::uint32_t v = 0; v < 256; ++v)
        for (int bit = 0; bit < 8; ++bit) spread[v] |= ((v >> bit) & 1U) << (3 * bit);
    return spread;
}

inline constexpr std::array<std::uint32_t, 256> spread_bits = build_spread_bits();

// The Morton key of a colour from its samples' spread bits.
inline std::size_t morton_key(std::uint32_t red, std::uint32_t green, std::uint32_t blue) {
    return (std::size_t{red} << 2) | (std::size_t{green} << 1) | std::size_t{blue};
}
