// The CAD system's 256-colour drawing palette, the background swap, and the matching of image
// colours to palette colour numbers.
#include "palette.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <vector>

namespace {

// Entries 10 to 249 are 24 hues (15 degrees apart) x 5 values x 2 saturations, converted
// from HSV by the six-sector rule and scaled by 255, rounded down. Every quantity of the rule
// is a whole number of eighths (saturation 1 or 1/2, hue fraction in quarters) times a value
// in hundredths, so integer arithmetic gives the exact table.
constexpr int hue_steps = 24;
constexpr int value_levels[5] = {100, 65, 50, 30, 15};  // hundredths

constexpr unsigned char scaled(int value_hundredths, int eighths) {
    return static_cast<unsigned char>(255 * value_hundredths * eighths / 800);
}

constexpr palette_colour hsv_entry(int hue_step, int value_hundredths, int saturation_halves) {
    const int sector = hue_step / 4;
    const int fraction_quarters = hue_step % 4;
    // V, p = V(1 - S), q = V(1 - S f), t = V(1 - S (1 - f)), in eighths of V.
    const unsigned char v = scaled(value_hundredths, 8);
    const unsigned char p = scaled(value_hundredths, 8 - 4 * saturation_halves);
    const unsigned char q = scaled(value_hundredths, 8 - saturation_halves * fraction_quarters);
    const unsigned char t =
        scaled(value_hundredths, 8 - saturation_halves * (4 - fraction_quarters));
    switch (sector) {
        case 0: return {v, t, p};
        case 1: return {q, v, p};
        case 2: return {p, v, t};
        case 3: return {p, q, v};
        case 4: return {t, p, v};
        default: return {v, p, q};
    }
}

constexpr palette_table build_base_palette() {
    palette_table table{};
    constexpr palette_colour fixed[10] = {
        {0, 0, 0},     {255, 0, 0},   {255, 255, 0},   {0, 255, 0},     {0, 255, 255},
        {0, 0, 255},   {255, 0, 255}, {255, 255, 255}, {255, 255, 255}, {255, 255, 255}};
    for (int i = 0; i < 10; ++i) table[i] = fixed[i];
    for (int h = 0; h < hue_steps; ++h)
        for (int k = 0; k < 5; ++k)
            for (int s = 0; s < 2; ++s)
                table[10 + 10 * h + 2 * k + s] = hsv_entry(h, value_levels[k], s == 0 ? 2 : 1);
    constexpr unsigned char greys[6] = {84, 118, 152, 186, 220, 255};
    for (int i = 0; i < 6; ++i) table[250 + i] = {greys[i], greys[i], greys[i]};
    return table;
}

// Larger than the largest possible distance 3 x 255 x 255, so entry 0 always qualifies.
constexpr int no_distance = 0x30000;

}  // namespace

constexpr palette_table base_palette = build_base_palette();

// Known rows of the CAD system's table.
static_assert(base_palette[10] == palette_colour{255, 0, 0});
static_assert(base_palette[11] == palette_colour{255, 127, 127});
static_assert(base_palette[12] == palette_colour{165, 0, 0});
static_assert(base_palette[13] == palette_colour{165, 82, 82});
static_assert(base_palette[18] == palette_colour{38, 0, 0});
static_assert(base_palette[19] == palette_colour{38, 19, 19});
static_assert(base_palette[20] == palette_colour{255, 63, 0});
static_assert(base_palette[21] == palette_colour{255, 159, 127});
static_assert(base_palette[29] == palette_colour{38, 23, 19});
static_assert(base_palette[60] == palette_colour{191, 255, 0});
static_assert(base_palette[61] == palette_colour{223, 255, 127});
static_assert(base_palette[130] == palette_colour{0, 255, 255});
static_assert(base_palette[170] == palette_colour{0, 0, 255});
static_assert(base_palette[249] == palette_colour{38, 19, 23});
static_assert(3 * 255 * 255 < no_distance);

palette_table drawing_palette(int background) {
    palette_table palette = base_palette;
    if (background > 0 && background < palette_entries) {
        palette[0] = base_palette[background];
        palette[background] = {0, 0, 0};
    }
    return palette;
}

namespace {

int square(int v) { return v * v; }

// Distance from v to the nearest and the farthest value of [low, high], one component. At most
// one of the two parts of the nearest is above 0; written as a sum, it takes no branch.
int nearest_gap(int v, int low, int high) {
    const int under = low - v, over = v - high;
    return (under > 0 ? under : 0) + (over > 0 ? over : 0);
}
int farthest_gap(int v, int low, int high) { return v - low > high - v ? v - low : high - v; }

}  // namespace

// The candidates are those entries whose least distance to the box is no more than the
// smallest of all entries' greatest distances to it. The nearest entry of any colour in the
// box, and every entry as near, is then a candidate, so a search over the candidates in
// increasing order finds the same entry as one over all of them.
int candidate_entries(const palette_colour* palette, int palette_size, const colour_box& in,
                      unsigned char* list) {
    // A copy, which the stores into list cannot be taken to change.
    const colour_box box = in;
    int bound = no_distance;
    for (int j = 0; j < palette_size; ++j) {
        const palette_colour& e = palette[j];
        const int farthest = square(farthest_gap(e.red, box.low_red, box.high_red)) +
                             square(farthest_gap(e.green, box.low_green, box.high_green)) +
                             square(farthest_gap(e.blue, box.low_blue, box.high_blue));
        bound = farthest < bound ? farthest : bound;
    }
    int size = 0;
    for (int j = 0; j < palette_size; ++j) {
        const palette_colour& e = palette[j];
        const int nearest = square(nearest_gap(e.red, box.low_red, box.high_red)) +
                            square(nearest_gap(e.green, box.low_green, box.high_green)) +
                            square(nearest_gap(e.blue, box.low_blue, box.high_blue));
        if (nearest <= bound) list[size++] = static_cast<unsigned char>(j);
    }
    return size;
}

namespace {

// The colour cube cut into 8 x 8 x 8 cells of 32 values a side, each with its candidates.
constexpr int cell_shift = 5;
constexpr int cells_per_side = 256 >> cell_shift;
constexpr int cell_count = cells_per_side * cells_per_side * cells_per_side;

// The cells' candidates among the first palette_size entries of palette.
struct cell_candidates {
    palette_table palette{};
    int palette_size = 0;
    std::vector<unsigned char> entries;  // palette_entries per cell
    std::vector<short> sizes;            // per cell; -1 until its list is made
};

bool made_for(const cell_candidates& cells, const palette_table& palette, int palette_size) {
    return !cells.sizes.empty() && cells.palette_size == palette_size && cells.palette == palette;
}

void find_candidates(const palette_table& palette, cell_candidates& cells, int cell,
                     int candidates) {
    const int side = 1 << cell_shift;
    const int low_r = (cell / (cells_per_side * cells_per_side)) * side;
    const int low_g = (cell / cells_per_side % cells_per_side) * side;
    const int low_b = (cell % cells_per_side) * side;
    const colour_box box{low_r, low_g, low_b, low_r + side - 1, low_g + side - 1,
                         low_b + side - 1};
    unsigned char* list = cells.entries.data() + static_cast<std::size_t>(cell) * palette_entries;
    cells.sizes[static_cast<std::size_t>(cell)] =
        static_cast<short>(candidate_entries(palette.data(), candidates, box, list));
}

}  // namespace

namespace {

int cell_of(unsigned char red, unsigned char green, unsigned char blue) {
    return ((red >> cell_shift) * cells_per_side + (green >> cell_shift)) * cells_per_side +
           (blue >> cell_shift);
}

// The nearest to a colour of the size entries listed, or of the first size entries.
template <bool listed>
int nearest_entry(const palette_table& palette, const unsigned char* list, int size,
                  unsigned char red, unsigned char green, unsigned char blue) {
    int best = no_distance;
    int choice = 0;
    for (int k = 0; k < size; ++k) {
        const int j = listed ? list[k] : k;
        const palette_colour& entry = palette[static_cast<std::size_t>(j)];
        const int dr = red - entry.red;
        const int dg = green - entry.green;
        const int db = blue - entry.blue;
        const int d = dr * dr + dg * dg + db * db;
        // Strictly less: of equal colours the lowest entry wins (white is 7, not 8 or 9).
        if (d < best) {
            best = d;
            choice = j;
        }
    }
    return choice;
}

}  // namespace

void match_colours(const palette_table& palette, int colour_count, const unsigned char* red,
                   const unsigned char* green, const unsigned char* blue,
                   unsigned char* palette_index, int palette_size) {
    const int candidates = palette_size;
    // Cells get their candidates when a colour first falls in them: a photograph's tens of
    // thousands of colours are matched against a handful of entries each instead of all 256.
    // The cells are kept on the thread for the palette they were made for, so that the next
    // image matched to it (in a batch, say) finds them made.
    thread_local cell_candidates cells;
    const bool kept = made_for(cells, palette, palette_size);
    // A cell's candidates cost two passes over the entries, a search of all of them one: where
    // the colours hardly share the cells still to be made (a small image), each is searched
    // over all the entries.
    std::bitset<cell_count> used;
    int cells_to_make = 0;
    for (int i = 0;
         colour_count <= 2 * cell_count && i < colour_count && cells_to_make * 2 < colour_count;
         ++i) {
        const auto cell = static_cast<std::size_t>(cell_of(red[i], green[i], blue[i]));
        if (!used.test(cell)) {
            used.set(cell);
            if (!kept || cells.sizes[cell] < 0) ++cells_to_make;
        }
    }
    if (colour_count > 0 && cells_to_make * 2 >= colour_count) {
        for (int i = 0; i < colour_count; ++i)
            palette_index[i] = static_cast<unsigned char>(
                nearest_entry<false>(palette, nullptr, candidates, red[i], green[i], blue[i]));
        return;
    }
    if (!kept) {
        cells.entries.resize(std::size_t{cell_count} * palette_entries);
        cells.sizes.assign(cell_count, -1);
        cells.palette = palette;
        cells.palette_size = palette_size;
    }
    for (int i = 0; i < colour_count; ++i) {
        const int cell = cell_of(red[i], green[i], blue[i]);
        if (cells.sizes[static_cast<std::size_t>(cell)] < 0)
            find_candidates(palette, cells, cell, candidates);
        const unsigned char* list =
            cells.entries.data() + static_cast<std::size_t>(cell) * palette_entries;
        palette_index[i] = static_cast<unsigned char>(nearest_entry<true>(
            palette, list, cells.sizes[static_cast<std::size_t>(cell)], red[i], green[i], blue[i]));
    }
}
