// Relabelling of the image being converted: every pixel becomes the palette number of its colour.
#pragma once

#include <cstdint>

#include "vorlix.h"

// Every pixel of pixel_rows becomes (palette_index[its colour], 0, 0), its colour rescaled
// through sample_map first when that is set.
void relabel_pixels(int cols, int rows, const unsigned char* palette_index);

// Relabelling a row at a time, so that the writer can relabel each row just before it scans
// it, with the rescaling of sample_map (when set) done on the way. The palette number of a
// colour is kept once it has been looked up, so that a colour costs about one hash lookup,
// not one per pixel: exactly, in a table of every colour, when sample_map rescales all samples
// below 2^relabel_known_bits; else in a cache by colour as read, where a colour may have to
// give up its entry to another.
constexpr int relabel_known_bits = 7;
constexpr int relabel_cache_bits = 16;

struct relabel_state {
    const unsigned char* palette_index = nullptr;
    const pixval* map = nullptr;  // sample_map when relabelling began
    // One entry per rescaled colour, in Morton order (the bits of the three components
    // interleaved): 0 while not seen, else 0x100 | its palette number.
    std::uint16_t* known = nullptr;
    std::uint32_t* spread = nullptr;  // sample as read -> its rescaled value's bits spread
    // 2^relabel_cache_bits entries: (colour as read + 1) << 8 | its palette number, 0 if empty.
    std::uint64_t* cache = nullptr;
    pixel previous{};  // the last pixel relabelled, as read, and its palette number
    int previous_label = -1;
};

// Without the memory for the table or the cache, every change of colour asks the hash.
void start_relabel(relabel_state& state, const unsigned char* palette_index);
void relabel_row(relabel_state& state, pixel* row, int cols);
// Frees what start_relabel took.
void finish_relabel(relabel_state& state);
