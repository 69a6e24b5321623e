// Bringing an image under the colour limit by halving its maxval, and what each pixel as read
// then stands for: its colour in the reduced list and, once matched, its palette number.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vorlix.h"

// The colour list, the colour table and the colour hash are bounded by this many colours.
constexpr int colour_limit = 32767;

// The outcome of the halving passes. The image itself is never rewritten: every sample v as
// read stands for map[v] on the scale of maxval.
struct colour_reduction {
    pixval maxval = 0;           // the colours' scale after the passes
    std::vector<pixval> map;     // sample as read -> sample at maxval; empty when none was needed
    std::vector<pixel> colours;  // the distinct colours at maxval, in the colour table's order
};

// Halves maxval (from old_maxval to new_maxval) on top of the sample map built so far:
// map[v] = (new_maxval * map[v] + old_maxval / 2) / old_maxval, rounding halves upward.
void compose_halving(std::span<pixval> map, unsigned old_maxval, unsigned new_maxval);

// Halves maxval until the image has at most colour_limit colours, reporting each pass as it
// is decided, then the number of colours; the passes over the pixels run on up to threads
// threads.
colour_reduction reduce_colours(const compact_image& image, int threads);

// The 8-bit colour table: entry i is colour i of the reduction on the 0 to 255 scale.
void fill_colour_table(const colour_reduction& reduction, unsigned char* red,
                       unsigned char* green, unsigned char* blue);

// Pixel as read -> palette number, for one image: the map, the colour list and the matching
// (palette_index, one entry per colour of the list) folded into tables.
struct label_lookup {
    enum class way { by_sample, by_key, by_hash };
    way how = way::by_sample;
    // by_sample: palette number per grey sample as read; for a bitmap entry 0 is a clear bit
    // (white), entry 1 a set bit (black), and entries 2 + 8 b to 2 + 8 b + 7 are the labels
    // of the eight pixels of byte b, high bit first.
    std::vector<unsigned char> of_sample;
    // by_key (colour whose reduced samples fit 8 bits): per sample as read, its reduced value's
    // bits spread three apart, so that (red << 2 | green << 1 | blue) of a pixel's parts is
    // its reduced colour's Morton key, and of_key holds the palette number per key.
    std::vector<std::uint32_t> parts;
    unsigned char* of_key = nullptr;
    // by_hash: the reduced colour's list index through the hash, then palette_index.
    const pixval* map = nullptr;  // null: the samples as read
    colorhash_table hash = nullptr;
    const unsigned char* palette_index = nullptr;
    const std::vector<pixel>* colours = nullptr;  // the reduction's, for own_hash

    label_lookup() = default;
    label_lookup(const label_lookup&) = delete;
    label_lookup& operator=(const label_lookup&) = delete;
    ~label_lookup();
};

// Fills lookup for image, whose colours are reduction's and matched to palette_index; the
// reduction and palette_index must outlive it.
void make_label_lookup(label_lookup& lookup, const compact_image& image,
                       const colour_reduction& reduction, const unsigned char* palette_index);

// The palette number of a colour pixel through hash, the lookup's own or one from own_hash
// (way by_hash).
int hashed_label(const label_lookup& lookup, colorhash_table hash, const pixel& as_read);

// A colour hash of the lookup's colours for one thread, whose lookups write its cache; freed
// with ppm_freecolorhash.
colorhash_table own_hash(const label_lookup& lookup);
