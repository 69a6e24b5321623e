// The CAD system's 256-colour drawing palette, its background swap, and the matching of image
// colours to it.
#pragma once

#include <array>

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

// The palette a drawing is made in: base_palette with entry background moved into slot 0 (and
// black into its place) when background is above 0; -1 (none given) and 0 change nothing.
palette_table drawing_palette(int background);

// palette_index[i] = nearest of the first palette_size entries of palette to colour i of the
// table.
void match_colours(const palette_table& palette, int colour_count, const unsigned char* red,
                   const unsigned char* green, const unsigned char* blue,
                   unsigned char* palette_index, int palette_size);
