// Pixels handled as plain bytes: compares and stores of whole pixels, and of four at a time,
// for the loops that run over every pixel of the image (inline helpers shared by the library
// and the writer; nothing here is exported). Drawings are mostly long runs of one
// colour, where four pixels then cost about what one would.
#pragma once

#include <cstdint>
#include <cstring>

#include "vorlix.h"

// A pixel's six bytes as two words.
struct pixel_words {
    std::uint32_t red_green;
    std::uint16_t blue;
};

inline pixel_words words_of(const pixel& p) {
    pixel_words w;
    std::memcpy(&w.red_green, reinterpret_cast<const unsigned char*>(&p), sizeof w.red_green);
    std::memcpy(&w.blue, reinterpret_cast<const unsigned char*>(&p) + 4, sizeof w.blue);
    return w;
}

inline bool same_words(const pixel_words& a, const pixel_words& b) {
    return ((a.red_green ^ b.red_green) | static_cast<std::uint32_t>(a.blue ^ b.blue)) == 0;
}

inline std::uint64_t eight_bytes(const unsigned char* at) {
    std::uint64_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// Four copies of one pixel, as the three words that cover their 24 bytes.
struct four_pixels {
    std::uint64_t word[3];
};

inline four_pixels four_of(const pixel_words& w) {
    unsigned char bytes[4 * sizeof(pixel)];
    for (std::size_t i = 0; i < 4; ++i) {
        std::memcpy(bytes + i * sizeof(pixel), &w.red_green, sizeof w.red_green);
        std::memcpy(bytes + i * sizeof(pixel) + 4, &w.blue, sizeof w.blue);
    }
    four_pixels f;
    std::memcpy(f.word, bytes, sizeof bytes);
    return f;
}

// Whether the four pixels from p on are all the pixel of f.
inline bool holds_four(const pixel* p, const four_pixels& f) {
    const auto* at = reinterpret_cast<const unsigned char*>(p);
    return ((eight_bytes(at) ^ f.word[0]) | (eight_bytes(at + 8) ^ f.word[1]) |
            (eight_bytes(at + 16) ^ f.word[2])) == 0;
}

inline void put_four(pixel* p, const four_pixels& f) {
    std::memcpy(reinterpret_cast<unsigned char*>(p), f.word, sizeof f.word);
}

// Whether pixels x to x + 3 of row each equal the pixel to their left (x >= 1): their bytes
// against the bytes one pixel earlier.
inline bool four_continue_run(const pixel* row, int x) {
    const auto* at = reinterpret_cast<const unsigned char*>(row + x);
    const unsigned char* left = at - sizeof(pixel);
    return ((eight_bytes(at) ^ eight_bytes(left)) | (eight_bytes(at + 8) ^ eight_bytes(left + 8)) |
            (eight_bytes(at + 16) ^ eight_bytes(left + 16))) == 0;
}
