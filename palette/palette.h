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

// A box of the colour cube, all bounds included.
struct colour_box {
    int low_red, low_green, low_blue;
    int high_red, high_green, high_blue;
};

// Writes into list (room for palette_size entries), in increasing order, the entries among the
// first palette_size of palette that can be nearest to some colour in box, every entry as near
// as the nearest included; returns how many.
int candidate_entries(const palette_colour* palette, int palette_size, const colour_box& box,
                      unsigned char* list);

// palette_index[i] = nearest of the first palette_size entries of palette to colour i of the
// table.
void match_colours(const palette_table& palette, int colour_count, const unsigned char* red,
                   const unsigned char* green, const unsigned char* blue,
                   unsigned char* palette_index, int palette_size);
