// Error diffusion of an image to the drawing palette: the labels of its rows, from the top, in
// place of the nearest palette colour of each distinct colour.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "palette.h"
#include "vorlix.h"

// The exact nearest palette entry of any colour, by the distance and tie rule of colour
// matching, without 256 distance computations: the colour cube is cut into cells of 4 values
// a side, and a cell gets, when a colour first falls in it, the entries that can be nearest to
// a colour in it, found among those of the cell of 8 a side around it.
struct nearest_entries {
    static constexpr int cell_shift = 2;
    static constexpr int cells_per_side = 256 >> cell_shift;
    static constexpr int block_shift = 3;
    static constexpr int blocks_per_side = 256 >> block_shift;
    // Per cell: unknown, its one candidate (below 256), or the place of its list in lists.
    static constexpr std::uint32_t unknown = 0xFFFFFFFFU;
    static constexpr std::uint32_t listed = 0x80000000U;
    // Allocated uninitialised and set with one memset: a megabyte filled word by word is most
    // of the cost of dithering a small image.
    std::unique_ptr<std::uint32_t[]> cells;
    // Each list: its length less 1, then per candidate its red, green, blue and entry number.
    std::vector<unsigned char> lists;
    // Per block of 8 a side: unknown, or the place in block_lists of its length less 1 and
    // its entry numbers.
    std::unique_ptr<std::uint32_t[]> blocks;
    std::vector<unsigned char> block_lists;
    std::array<palette_colour, palette_entries> palette{};
    int palette_size = 0;
};

// What error diffusion carries from row to row. Rows are dithered in order from the top.
struct dither_state {
    const compact_image* image = nullptr;
    nearest_entries nearest;
    std::vector<unsigned char> scale;   // sample as read -> 0 to 255 (v x 255 / maxval)
    std::vector<unsigned char> colour;  // the row on the 0 to 255 scale, red, green, blue
    // Two rows of carried errors in sixteenths, three a pixel, with a pixel's room at each end
    // for the shares that fall outside the image.
    std::vector<int> errors;
    int next_row = 0;
};

// Prepares the dithering of image to the first palette.size() entries of palette (the
// drawing palette after the background swap; 1 to 256 entries). Transparency has been
// composited over the background colour when the image was read.
void start_dither(dither_state& state, const compact_image& image,
                  std::span<const palette_colour> palette);

// Writes the palette numbers of the next row (0 at the first call) into labels (image.cols
// bytes).
void dither_row(dither_state& state, unsigned char* labels);

// The nearest of the palette entries to (red, green, blue), each 0 to 255.
int nearest_entry(nearest_entries& nearest, int red, int green, int blue);
