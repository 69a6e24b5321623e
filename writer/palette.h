// The CAD system's 256-colour drawing palette and the matching of image colours to it.
#pragma once

#include <array>
#include <cstdint>

#include "vorlix.h"

struct palette_colour {
    unsigned char red;
    unsigned char green;
    unsigned char blue;
    bool operator==(const palette_colour&) const = default;
};

constexpr int palette_entries = 256;
using palette_table = std::array<palette_colour, palette_entries>;

// The palette as the CAD system numbers it, before any background swap.
extern const palette_table base_palette;
// The palette in use: base_palette with the background swap of this run applied.
extern palette_table drawing_palette;

// Resets drawing_palette to base_palette, then moves conversion_settings.background into
// slot 0 (and black into its place) when it is above 0.
void swap_background();

// palette_index[i] = nearest of the first palette_size entries to colour i of the table.
void match_colours(int colour_count, const unsigned char* red, const unsigned char* green,
                   const unsigned char* blue, unsigned char* palette_index);
