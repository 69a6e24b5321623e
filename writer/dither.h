// Error diffusion of an image to the drawing palette: the labels of its rows, from the top, in
// place of the nearest palette colour of each distinct colour.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "palette.h"
#include "vorlix.h"

// The exact nearest palette entry of any colour, by the distance and tie rule of colour
// matching, without 256 distance computations: the colour cube is cut into cells of 4 values
// a side, and a cell gets, when a colour first falls in it, the entries that can be nearest to
// a colour in it, found among those of the block of 8 a side around it. Nearly every cell has
// at most four; such a cell points to a short list of exactly four, shared by all the cells
// with the same ones, which a search compares without a branch.
struct nearest_entries {
    static constexpr int cell_shift = 2;
    static constexpr int cells_per_side = 256 >> cell_shift;
    static constexpr int block_shift = 3;
    static constexpr int blocks_per_side = 256 >> block_shift;
    static constexpr int short_length = 4;
    // Per cell: the number of its short list, below long_list; long_list | the number of its
    // long list; or unknown.
    static constexpr std::uint16_t long_list = 0x8000;
    static constexpr std::uint16_t unknown = 0xFFFF;
    static constexpr int most_lists = 0x7FFF;  // of each kind
    std::unique_ptr<std::uint16_t[]> cells;
    // Each short list, in increasing order of entry number (a list of fewer repeats its last):
    // per candidate its red, green and blue, and 256 x its squared length + its entry number.
    // 256 x (the squared distance to a colour w less w's squared length) + the entry number is
    // then base - 512 (w . colour), and the least of those is the nearest candidate, the lowest
    // entry number of equally near ones.
    struct short_candidates {
        int base[short_length];
        unsigned char colour[short_length][4];
    };
    std::unique_ptr<short_candidates[]> shorts;  // room for most_lists
    int short_count = 0;
    std::unordered_map<std::uint32_t, std::uint16_t> short_numbers;  // by their entry numbers
    // Each long list at its place in long_entries: its length less 1, then per candidate its
    // red, green, blue and entry number.
    std::vector<std::uint32_t> longs;
    std::vector<unsigned char> long_entries;
    // Per block of 8 a side: unknown, or the place in block_lists of its length less 1 and
    // its entry numbers.
    static constexpr std::uint32_t unknown_block = 0xFFFFFFFFU;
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
