// Error diffusion of an image to the drawing palette: the labels of its rows, from the top, in
// place of the nearest palette colour of each distinct colour.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "palette.h"
#include "vorlix.h"

// The exact nearest palette entry of any colour, by the distance and tie rule of colour
// matching, without 256 distance computations: the colour cube is cut into cells of 4 values
// a side, and a cell gets, when a colour first falls in it, the entries that can be nearest to
// a colour in it, found among those of the block of 8 a side around it, themselves found among
// those of the cube of 16 a side and the region of 32 a side around. Nearly every cell has
// at most four; such a cell points to a short list of exactly four, shared by all the cells
// with the same ones, which a search compares without a branch.
// The tables are set up a cube of 16 values a side (4 x 4 x 4 cells, 2 x 2 x 2 blocks) at a
// time, when a colour first falls in it, and started again by clearing the cells of the cubes
// set up: past their first making, what a conversion clears and fills follows the colours it
// meets, not the size of the tables.
struct nearest_entries {
    static constexpr int cell_shift = 2;
    static constexpr int cells_per_side = 256 >> cell_shift;
    static constexpr int block_shift = 3;
    static constexpr int blocks_per_side = 256 >> block_shift;
    static constexpr int cube_shift = 4;
    static constexpr int cubes_per_side = 256 >> cube_shift;
    static constexpr int cells_per_cube = 64;
    static constexpr int blocks_per_cube = 8;
    static constexpr int region_shift = 5;
    static constexpr int regions_per_side = 256 >> region_shift;
    static constexpr int short_length = 4;
    // Per cell: the number of its short list, below long_list; long_list | the number of its
    // long list; or unknown (every cell of a cube not set up).
    static constexpr std::uint16_t long_list = 0x8000;
    static constexpr std::uint16_t unknown = 0xFFFF;
    static constexpr int most_lists = 0x7FFF;  // of each kind
    std::unique_ptr<std::uint16_t[]> cells;
    // Per cube: whether its blocks and its list have been set up and its cells may be known.
    std::vector<unsigned char> known_cubes;
    // Each short list, in increasing order of entry number (a list of fewer repeats its last):
    // per candidate its red, green and blue, and as base its squared length << 32 | its entry
    // number << 24 | its colour. (The squared distance to a colour w less w's squared length)
    // << 32 | the same is then base - (w . colour) << 33, and the least of those is the nearest
    // candidate, the lowest entry number of equally near ones, with its colour.
    struct short_candidates {
        std::int64_t base[short_length];
        unsigned char colour[short_length][4];
    };
    std::vector<short_candidates> shorts;
    std::unordered_map<std::uint32_t, std::uint16_t> short_numbers;  // by their entry numbers
    // Each long list at its place in long_entries: its length less 1, then per candidate its
    // red, green, blue and entry number.
    std::vector<std::uint32_t> longs;
    std::vector<unsigned char> long_entries;
    // Lists of candidates of cubes and blocks: each its length less 1, then its entry numbers.
    std::vector<unsigned char> lists;
    std::vector<unsigned char> all_entries;  // every entry, in that form
    // Per region of 32 values a side: unknown, or the place of its list in lists.
    static constexpr std::uint32_t unknown_block = 0xFFFFFFFFU;
    std::vector<std::uint32_t> regions;
    // Per cube, once known: the place of its list in lists.
    std::unique_ptr<std::uint32_t[]> cube_lists;
    // Per block of 8 a side, the 8 of a cube together: unknown, or the place of its list in
    // lists. Only the blocks of a known cube hold a word.
    std::unique_ptr<std::uint32_t[]> blocks;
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

    dither_state() = default;
    dither_state(const dither_state&) = delete;
    dither_state& operator=(const dither_state&) = delete;
    // Leaves the nearest-entry tables to the next state started on this thread.
    ~dither_state();
};

// Prepares the dithering of image to the first palette.size() entries of palette (the
// drawing palette after the background swap; 1 to 256 entries). Transparency has been
// composited over the background colour when the image was read. The nearest-entry tables
// depend on those entries alone: those of the state, or of the last state ended on this
// thread, are kept as they are when their entries are the same.
void start_dither(dither_state& state, const compact_image& image,
                  std::span<const palette_colour> palette);

// Writes the palette numbers of the next row (0 at the first call) into labels (image.cols
// bytes).
void dither_row(dither_state& state, unsigned char* labels);

// The nearest of the palette entries to (red, green, blue), each 0 to 255.
int nearest_entry(nearest_entries& nearest, int red, int green, int blue);

// The dithered rows of an image as a scan uses them, from the top: with a helper thread, made
// on it ahead of the scan, into room for all the rows or a ring of a few; without one, each
// made when it is first asked for. The bytes are the same either way.
class dithered_rows {
public:
    // room: labels for room_rows rows of image.cols bytes each; row y goes to row y % room_rows.
    // With ahead, a helper thread dithers while the caller scans (unless none can be had).
    dithered_rows(dither_state& state, unsigned char* room, int room_rows, bool ahead);
    dithered_rows(const dithered_rows&) = delete;
    dithered_rows& operator=(const dithered_rows&) = delete;
    // Stops the helper, if any, at its next row.
    ~dithered_rows();

    // Waits until rows 0 to end - 1 are dithered; a failure of the helper is thrown again here.
    void wait_for(int end);
    // The labels of row y, dithered and not yet released.
    unsigned char* row(int y) {
        return room_ + static_cast<std::size_t>(y % room_rows_) * row_bytes_;
    }
    // Rows before end are no longer used: their room may take new rows.
    void release(int end);

private:
    void dither_ahead();

    dither_state& state_;
    unsigned char* room_;
    int room_rows_;
    std::size_t row_bytes_;
    int rows_;
    std::thread helper_;
    std::mutex lock_;
    std::condition_variable changed_;
    int made_ = 0;      // rows dithered
    int released_ = 0;  // rows whose room may be used again
    int wanted_ = 0;    // the caller waits for this many rows
    bool stop_ = false;
    std::exception_ptr failure_;
};
