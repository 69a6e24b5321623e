// Serpentine error diffusion to the drawing palette, in integers, and the exact search for the
// nearest palette entry that it makes at every pixel.
#include "dither.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <utility>
#include <chrono>

namespace {

using cells_type = nearest_entries;

constexpr int cell_count =
    cells_type::cells_per_side * cells_type::cells_per_side * cells_type::cells_per_side;
constexpr int block_count =
    cells_type::blocks_per_side * cells_type::blocks_per_side * cells_type::blocks_per_side;
constexpr int cube_count =
    cells_type::cubes_per_side * cells_type::cubes_per_side * cells_type::cubes_per_side;
constexpr int region_count =
    cells_type::regions_per_side * cells_type::regions_per_side * cells_type::regions_per_side;

// The box of colours of cell (red, green, blue) of a grid of 1 << shift values a side.
colour_box box_of(int red, int green, int blue, int shift) {
    const int side = 1 << shift;
    return {red * side, green * side, blue * side, red * side + side - 1,
            green * side + side - 1, blue * side + side - 1};
}

// Cells are numbered so that those of a 4 x 4 x 4 cube of them lie together, in two cache
// lines: error diffusion moves the wanted colour around a little in all three components at
// once. cell_number takes the colour, cell_box gives back the cell's colours.
constexpr int cell_number(int red, int green, int blue) {
    return (red & 0xF0) << 10 | (green & 0xF0) << 6 | (blue & 0xF0) << 2 | (red & 0x0C) << 2 |
           (green & 0x0C) | (blue & 0x0C) >> 2;
}

// The cube of 4 x 4 x 4 cells that a cell lies in: (red >> 4) << 8 | (green >> 4) << 4 | blue >> 4.
inline int cube_of(int cell) { return cell >> 6; }

// Appends to lists the candidates among the entries listed in from (its length less 1, then
// its entry numbers) for the colours of box, in the same form; returns their place.
std::uint32_t add_candidates(nearest_entries& nearest, const unsigned char* from,
                             const colour_box& box) {
    // A copy: from may lie in lists, which the appending can move.
    const int from_size = from[0] + 1;
    unsigned char entries[palette_entries];
    palette_colour colours[palette_entries];
    for (int k = 0; k < from_size; ++k) {
        entries[k] = from[1 + k];
        colours[k] = nearest.palette[entries[k]];
    }
    unsigned char list[palette_entries];
    const int size = candidate_entries(colours, from_size, box, list);
    unsigned char out[1 + palette_entries];
    out[0] = static_cast<unsigned char>(size - 1);
    for (int k = 0; k < size; ++k) out[1 + k] = entries[list[k]];
    const auto place = static_cast<std::uint32_t>(nearest.lists.size());
    nearest.lists.insert(nearest.lists.end(), out, out + 1 + size);
    return place;
}

// The place in lists of the candidates of the region of 32 values a side that holds cube.
std::uint32_t region_candidates(nearest_entries& nearest, int cube) {
    const int red = cube >> 9, green = cube >> 5 & 0x7, blue = cube >> 1 & 0x7;
    const auto region = static_cast<std::size_t>((red << 3 | green) << 3 | blue);
    std::uint32_t& place = nearest.regions[region];
    if (place == cells_type::unknown_block)
        place = add_candidates(nearest, nearest.all_entries.data(),
                               box_of(red, green, blue, cells_type::region_shift));
    return place;
}

// Once per cube that a colour falls in: clears its blocks to unknown, lists its candidates,
// and marks it known (its cells are unknown already). An entry that can be nearest to a colour
// of a box can be nearest to it in any box around that, so each list is found among the
// candidates of the box around: the region's for a cube, the cube's for a block, the block's
// for a cell.
[[gnu::noinline]] void set_up_cube(nearest_entries& nearest, int cube) {
    std::fill_n(nearest.blocks.get() + static_cast<std::size_t>(cube) * cells_type::blocks_per_cube,
                cells_type::blocks_per_cube, cells_type::unknown_block);
    const std::uint32_t region = region_candidates(nearest, cube);
    nearest.cube_lists[static_cast<std::size_t>(cube)] =
        add_candidates(nearest, nearest.lists.data() + region,
                       box_of(cube >> 8, cube >> 4 & 0xF, cube & 0xF, cells_type::cube_shift));
    nearest.known_cubes[static_cast<std::size_t>(cube)] = 1;
}

// The candidates of block (red, green, blue) of a known cube: its length less 1, then the
// entry numbers. The blocks of a cube lie together.
const unsigned char* block_candidates(nearest_entries& nearest, int red, int green, int blue) {
    const int cube = (red >> 1) << 8 | (green >> 1) << 4 | blue >> 1;
    const auto block = static_cast<std::size_t>(cube) * cells_type::blocks_per_cube +
                       static_cast<std::size_t>((red & 1) << 2 | (green & 1) << 1 | (blue & 1));
    if (nearest.blocks[block] == cells_type::unknown_block) {
        nearest.blocks[block] = add_candidates(
            nearest, nearest.lists.data() + nearest.cube_lists[static_cast<std::size_t>(cube)],
            box_of(red, green, blue, cells_type::block_shift));
    }
    return nearest.lists.data() + nearest.blocks[block];
}

colour_box cell_box(int cell) {
    const int red = (cell >> 10 & 0xF0) | (cell >> 2 & 0x0C);
    const int green = (cell >> 6 & 0xF0) | (cell & 0x0C);
    const int blue = (cell >> 2 & 0xF0) | (cell << 2 & 0x0C);
    return {red, green, blue, red + 3, green + 3, blue + 3};
}

// An entry's number and colour in one word: number << 24 | red << 16 | green << 8 | blue.
std::uint32_t entry_word(int entry, const palette_colour& colour) {
    return static_cast<std::uint32_t>(entry) << 24 | std::uint32_t{colour.red} << 16 |
           std::uint32_t{colour.green} << 8 | colour.blue;
}

// The nearest to (red, green, blue) of length candidates, each red, green, blue and entry number.
int nearest_listed(const unsigned char* list, int length, int red, int green, int blue) {
    // Distance and entry number in one key: the least key is the nearest entry, the lowest
    // entry number of equally near ones.
    int best = 0x7FFFFFFF;
    for (int k = 0; k < length; ++k, list += 4) {
        const int dr = red - list[0], dg = green - list[1], db = blue - list[2];
        const int key = ((dr * dr + dg * dg + db * db) << 8) | list[3];
        best = key < best ? key : best;
    }
    return best & 0xFF;
}

// Appends a short list of the four candidates at candidates, each red, green, blue and entry
// number.
void add_short(nearest_entries& nearest, const unsigned char* candidates) {
    nearest_entries::short_candidates& list = nearest.shorts.emplace_back();
    for (int k = 0; k < cells_type::short_length; ++k) {
        const unsigned char* e = candidates + 4 * k;
        list.colour[k] = std::uint64_t{e[0]} << 36 | std::uint64_t{e[1]} << 18 | e[2];
        const std::int64_t length = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
        list.base[k] = length << 32 | entry_word(e[3], {e[0], e[1], e[2]});
    }
}

// Once per cell that a colour falls in: its candidates, in one or two short lists or a long
// one. An entry that can be nearest to a colour of the cell can be nearest to it in the block
// around the cell, so the block's candidates are the only ones to try. A cell whose list finds
// no room (more lists than a cell word can number; no palette comes near that) stays unknown.
// Returns how many candidates it wrote into candidates (room for palette_entries).
int find_cell(nearest_entries& nearest, int cell, unsigned char* candidates) {
    const colour_box box = cell_box(cell);
    constexpr int shift = cells_type::block_shift;
    const unsigned char* block = block_candidates(nearest, box.low_red >> shift,
                                                  box.low_green >> shift, box.low_blue >> shift);
    const int block_size = block[0] + 1;
    palette_colour colours[palette_entries];
    for (int k = 0; k < block_size; ++k) colours[k] = nearest.palette[block[1 + k]];
    unsigned char list[palette_entries];
    const int size = candidate_entries(colours, block_size, box, list);
    // Short lists repeat the last candidate; their entry numbers, a byte each, are their key.
    constexpr int two_length = 2 * cells_type::short_length;
    const int lists = size <= cells_type::short_length ? 1 : size <= two_length ? 2 : 0;
    const int listed = std::max(size, lists * cells_type::short_length);
    std::uint64_t key = 0;
    for (int k = 0; k < listed; ++k) {
        const int j = list[k < size ? k : size - 1];
        const palette_colour& e = colours[j];
        unsigned char* out = candidates + 4 * k;
        out[0] = e.red;
        out[1] = e.green;
        out[2] = e.blue;
        out[3] = block[1 + j];
        key = key << 8 | out[3];
    }
    std::uint16_t word = cells_type::unknown;
    if (lists > 0) {
        const auto known = nearest.short_numbers.find(key);
        if (known != nearest.short_numbers.end()) {
            word = known->second;
        } else if (nearest.shorts.size() + static_cast<std::size_t>(lists) <=
                   cells_type::most_shorts) {
            const auto first = static_cast<std::uint16_t>(nearest.shorts.size());
            word = lists == 1 ? first : static_cast<std::uint16_t>(cells_type::two_lists + first);
            for (int k = 0; k < lists; ++k)
                add_short(nearest, candidates + 4 * cells_type::short_length * k);
            nearest.short_numbers.emplace(key, word);
        }
    } else if (nearest.longs.size() < cells_type::most_longs) {
        word = static_cast<std::uint16_t>(cells_type::long_list | nearest.longs.size());
        nearest.longs.push_back(static_cast<std::uint32_t>(nearest.long_entries.size()));
        nearest.long_entries.push_back(static_cast<unsigned char>(size - 1));
        nearest.long_entries.insert(nearest.long_entries.end(), candidates, candidates + 4 * size);
    }
    nearest.cells[static_cast<std::size_t>(cell)] = word;
    return size;
}

// Rare: a colour in a cell not yet known (maybe in a cube not yet set up), or in one of the
// few cells with more candidates than two short lists hold.
[[gnu::noinline]] int find_slowly(nearest_entries& nearest, int cell, int red, int green,
                                  int blue) {
    if (nearest.known_cubes[static_cast<std::size_t>(cube_of(cell))] == 0)
        set_up_cube(nearest, cube_of(cell));
    const std::uint16_t word = nearest.cells[static_cast<std::size_t>(cell)];
    if (word == cells_type::unknown) {
        unsigned char candidates[4 * palette_entries];
        const int size = find_cell(nearest, cell, candidates);
        return nearest_listed(candidates, size, red, green, blue);
    }
    const unsigned char* list =
        nearest.long_entries.data() + nearest.longs[word & ~cells_type::long_list];
    return nearest_listed(list + 1, list[0] + 1, red, green, blue);
}

// Sample as read to the 0 to 255 scale, truncating: v x 255 / maxval. The samples that give k
// run from ceil(k x maxval / 255) to where those of k + 1 begin, each run one fill.
void fill_scale(std::vector<unsigned char>& scale, pixval maxval) {
    scale.resize(std::size_t{maxval} + 1);
    std::uint32_t begin = 0;
    for (std::uint32_t k = 0; k < 256; ++k) {
        const std::uint32_t end =
            k == 255 ? std::uint32_t{maxval} + 1 : ((k + 1) * maxval + 254) / 255;
        std::fill(scale.begin() + begin, scale.begin() + end, static_cast<unsigned char>(k));
        begin = end;
    }
}

// Columns low to high - 1 of row y of image as red, green and blue on the 0 to 255 scale:
// column x at out + 3 (x - low).
void colour_row(const compact_image& image, int y, int low, int high, const unsigned char* scale,
                unsigned char* out) {
    const unsigned char* row = image.row[y];
    const auto first = static_cast<std::size_t>(low);
    const auto count = static_cast<std::size_t>(high - low);
    const auto put = [&](std::size_t i, unsigned char v) {
        out[3 * i] = v;
        out[3 * i + 1] = v;
        out[3 * i + 2] = v;
    };
    switch (image.layout) {
    case image_layout::bitmap:
        // A set bit is black; a clear bit is white, maxval 1.
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t x = first + i;
            put(i, ((row[x >> 3] >> (7 - (x & 7))) & 1U) != 0 ? 0 : 255);
        }
        return;
    case image_layout::grey8:
        for (std::size_t i = 0; i < count; ++i) put(i, scale[row[first + i]]);
        return;
    case image_layout::grey16:
        for (std::size_t i = 0; i < count; ++i) {
            pixval s;
            std::memcpy(&s, row + 2 * (first + i), sizeof s);
            put(i, scale[s]);
        }
        return;
    case image_layout::rgb8:
        for (std::size_t i = 0; i < 3 * count; ++i) out[i] = scale[row[3 * first + i]];
        return;
    case image_layout::rgb16:
        for (std::size_t i = 0; i < 3 * count; ++i) {
            pixval s;
            std::memcpy(&s, row + 2 * (3 * first + i), sizeof s);
            out[i] = scale[s];
        }
        return;
    }
}

// A colour as the search takes it, in one word: red | green << 18 | blue << 36, the form of
// the short lists' dot products (bits 44 and 45 zero), and its cell's number from bit 46.
constexpr int word_green_shift = 18;
constexpr int word_blue_shift = 36;
constexpr int word_cell_shift = 46;
constexpr std::uint64_t word_colour_bits = (std::uint64_t{1} << 44) - 1;
static_assert(word_cell_shift + 18 == 64, "a cell number has 18 bits");

constexpr std::uint64_t colour_word(int red, int green, int blue) {
    return static_cast<std::uint64_t>(red) |
           static_cast<std::uint64_t>(green) << word_green_shift |
           static_cast<std::uint64_t>(blue) << word_blue_shift |
           static_cast<std::uint64_t>(cell_number(red, green, blue)) << word_cell_shift;
}

// A wanted component before it is clamped: c from 0 to 255 and at most 16 sixteenths of
// errors, each from -255 to 255, carried into it, so -255 to 510.
constexpr int least_wanted = -255;
constexpr int most_wanted = 510;

// Per component, per wanted value before clamping, the clamped value's part of the colour
// word: a pixel's word is the three parts ORed, the clamp and the cell number without a
// branch or a shift.
constexpr int wanted_values = most_wanted - least_wanted + 1;
struct component_words {
    std::uint64_t part[3 * wanted_values];  // red's, green's, blue's
};

constexpr component_words make_component_words() {
    component_words words{};
    for (int v = least_wanted; v <= most_wanted; ++v) {
        const int c = v < 0 ? 0 : v > 255 ? 255 : v;
        const auto i = static_cast<std::size_t>(v - least_wanted);
        words.part[i] = colour_word(c, 0, 0);
        words.part[wanted_values + i] = colour_word(0, c, 0);
        words.part[2 * wanted_values + i] = colour_word(0, 0, c);
    }
    return words;
}

constexpr component_words wanted_words = make_component_words();

// The search of the error diffusion, its tables' places held where a store of a label cannot
// change them (the short lists' place is taken again after a slow search, which may add one).
// A cell of a cube not yet set up is unknown, so that the slow search sets the cube up.
struct nearest_search {
    nearest_entries& nearest;
    const std::uint16_t* cells;
    const nearest_entries::short_candidates* shorts;

    explicit nearest_search(nearest_entries& n)
        : nearest(n),
          cells(n.cells.get()),
          shorts(n.shorts.data()) {}

    std::uint32_t slowly(std::uint64_t colour) {
        const int entry =
            find_slowly(nearest, static_cast<int>(colour >> word_cell_shift),
                        static_cast<int>(colour & 0xFF),
                        static_cast<int>(colour >> word_green_shift & 0xFF),
                        static_cast<int>(colour >> word_blue_shift & 0xFF));
        shorts = nearest.shorts.data();
        return entry_word(entry, nearest.palette[static_cast<std::size_t>(entry)]);
    }

    // The nearest entry to a colour word as its number << 24 | red << 16 | green << 8 | blue:
    // what the diffusion needs next comes without a further read.
    std::uint32_t operator()(std::uint64_t colour) {
        const std::uint16_t word = cells[colour >> word_cell_shift];
        if (word >= cells_type::two_lists) [[unlikely]]
            return two_or_slowly(word, colour);
        return static_cast<std::uint32_t>(least_key(shorts[word], colour & word_colour_bits));
    }

    // The least key of a short list's four for the colour w: no branch on the data.
    static std::int64_t least_key(const nearest_entries::short_candidates& list, std::uint64_t w) {
        constexpr std::uint64_t dot_bits = std::uint64_t{0x3FFFF} << 33;
        std::int64_t key[cells_type::short_length];
        for (int k = 0; k < cells_type::short_length; ++k)
            key[k] = list.base[k] - static_cast<std::int64_t>((w * list.colour[k]) >> 3 & dot_bits);
        const std::int64_t low = key[0] < key[1] ? key[0] : key[1];
        const std::int64_t high = key[2] < key[3] ? key[2] : key[3];
        return low < high ? low : high;
    }

    // A cell of two short lists, or one of the rarer ones for the slow search.
    [[gnu::noinline]] std::uint32_t two_or_slowly(std::uint16_t word, std::uint64_t colour) {
        if (word >= cells_type::long_list) return slowly(colour);
        const nearest_entries::short_candidates* lists = shorts + (word - cells_type::two_lists);
        const std::uint64_t w = colour & word_colour_bits;
        const std::int64_t one = least_key(lists[0], w);
        const std::int64_t two = least_key(lists[1], w);
        return static_cast<std::uint32_t>(one < two ? one : two);
    }
};

// The first share of the wanted values of columns low to high - 1 of a row, the part that does
// not wait for the pixel before: per component 16c + 8 + the errors carried down from the row
// above, whose pixel x sent 5d to x, 3d behind and 1d ahead in its direction above_step.
// c + floor((e + 8) / 16) = floor((16c + e + 8) / 16), the shift of a negative value rounding
// toward minus infinity. A sum lies from 8 - 9 x 255 to 16 x 255 + 8 + 9 x 255, so 16 bits
// hold it. colour and wanted hold column x at 3 (x - low), above at 3 (x + 1).
void wanted_sums(const unsigned char* colour, const std::int16_t* above, int above_step, int low,
                 int high, std::int16_t* wanted) {
    const std::int16_t* under = above + 3 * (low + 1);
    const std::int16_t* from_behind = under + 3 * above_step;  // its 3d, behind it
    const std::int16_t* from_ahead = under - 3 * above_step;   // its 1d, ahead of it
    const int count = 3 * (high - low);
    for (int i = 0; i < count; ++i)
        wanted[i] = static_cast<std::int16_t>(16 * colour[i] + 8 + 5 * under[i] +
                                              3 * from_behind[i] + from_ahead[i]);
}

// A carry in 64 bits, so that the sums index the tables without a widening on the way.
using carry_type = std::int64_t;

// A pixel in two steps: the colour word it wants, from its sums t and the carry of the pixel
// before (7d of that pixel's error d), clamped; then, from the nearest entry to that, its
// label, its error d into e, and 7d into carry for the next pixel.

inline std::uint64_t wanted_of(const std::int16_t* t, const carry_type (&carry)[3]) {
    const std::uint64_t* part = wanted_words.part - least_wanted;  // red's part[v] for v
    // The analysis takes the carries that diffuse_halves copies for its first run as unset.
    // cppcheck-suppress ctuArrayIndex
    return part[(t[0] + carry[0]) >> 4] | part[wanted_values + ((t[1] + carry[1]) >> 4)] |
           part[2 * wanted_values + ((t[2] + carry[2]) >> 4)];
}

inline void take_entry(std::uint32_t entry, std::uint64_t wanted, carry_type (&carry)[3],
                       unsigned char& label, std::int16_t* e) {
    label = static_cast<unsigned char>(entry >> 24);
    const auto dr = static_cast<carry_type>(wanted & 0xFF) -
                    static_cast<carry_type>(entry >> 16 & 0xFFU);
    const auto dg = static_cast<carry_type>(wanted >> word_green_shift & 0xFF) -
                    static_cast<carry_type>(entry >> 8 & 0xFFU);
    const auto db = static_cast<carry_type>(wanted >> word_blue_shift & 0xFF) -
                    static_cast<carry_type>(entry & 0xFFU);
    e[0] = static_cast<std::int16_t>(dr);
    e[1] = static_cast<std::int16_t>(dg);
    e[2] = static_cast<std::int16_t>(db);
    // As in wanted_of: those carries are set.
    // cppcheck-suppress ctuArrayIndex
    carry[0] = 7 * dr;
    carry[1] = 7 * dg;
    carry[2] = 7 * db;
}

// count pixels of a row from column x in direction step (+1 left to right, -1 right to left),
// the pixel before them having carried carry: each pixel's label and error d. wanted holds
// column x's sums at 3 (x - low), errors its d at 3 (x + 1). until_same stops after the first
// pixel whose error is the one errors held: every pixel after it would be as before.
template <int step, bool until_same>
void diffuse(nearest_entries& nearest, const std::int16_t* wanted, int low, int x, int count,
             carry_type (&carry)[3], unsigned char* labels, std::int16_t* errors) {
    nearest_search find(nearest);
    for (int i = 0; i < count; ++i, x += step) {
        std::int16_t* e = errors + 3 * (x + 1);
        const std::int16_t before[3] = {e[0], e[1], e[2]};
        const std::uint64_t w = wanted_of(wanted + 3 * (x - low), carry);
        take_entry(find(w), w, carry, labels[x], e);
        if (until_same && std::equal(before, before + 3, e)) return;
    }
}

// The same as diffuse<step, false>, in two runs side by side: the second half of the pixels
// first as if the pixel before it had carried nothing, then again from the true carry of the
// first half's last pixel until a pixel gets the error it got the first time (as the pieces
// of a row on several threads are). Each pixel's search waits for the pixel before; with two
// runs at once the processor has the other's work to do meanwhile (photo8 on one thread: 23 ns
// a pixel in one run, 16 in two).
template <int step>
void diffuse_halves(nearest_entries& nearest, const std::int16_t* wanted, int low, int x,
                    int count, carry_type (&carry)[3], unsigned char* labels,
                    std::int16_t* errors) {
    nearest_search find(nearest);
    const int half = count / 2;
    const int second_x = x + step * half;
    // The runs' carries as locals and the second run's pixel at a fixed distance from the
    // first's, so that the loop's state stays in registers.
    carry_type first[3] = {carry[0], carry[1], carry[2]};
    carry_type second[3] = {0, 0, 0};
    const std::ptrdiff_t apart = step * half;
    const std::int16_t* t = wanted + 3 * (x - low);
    unsigned char* label = labels + x;
    std::int16_t* e = errors + 3 * (x + 1);
    // The two pixels step by step, so that the processor has both at hand.
    for (int i = 0; i < half; ++i, t += 3 * step, label += step, e += 3 * step) {
        const std::uint64_t w = wanted_of(t, first);
        const std::uint64_t w2 = wanted_of(t + 3 * apart, second);
        const std::uint32_t entry = find(w);
        const std::uint32_t entry2 = find(w2);
        take_entry(entry, w, first, *label, e);
        take_entry(entry2, w2, second, label[apart], e + 3 * apart);
    }
    if (count % 2 != 0) {
        const std::uint64_t w2 = wanted_of(t + 3 * apart, second);
        take_entry(find(w2), w2, second, label[apart], e + 3 * apart);
    }
    std::copy(first, first + 3, carry);
    if ((carry[0] | carry[1] | carry[2]) != 0)
        diffuse<step, true>(nearest, wanted, low, second_x, count - half, carry, labels, errors);
}

// Fewer pixels than this are diffused in one run: the second run's pass again would be much of
// its length.
constexpr int least_split_cols = 64;

// diffuse<step, until_same>, a first pass of enough pixels in two runs side by side.
template <int step, bool until_same>
void diffuse_run(nearest_entries& nearest, const std::int16_t* wanted, int low, int x, int count,
                 carry_type (&carry)[3], unsigned char* labels, std::int16_t* errors) {
    if (!until_same && count >= least_split_cols)
        diffuse_halves<step>(nearest, wanted, low, x, count, carry, labels, errors);
    else
        diffuse<step, until_same>(nearest, wanted, low, x, count, carry, labels, errors);
}

// The errors of the rows are kept for this many rows, row y in slot y % error_rows: a row's
// pieces start once the pieces beside them are final in the row above, so two rows may be
// under way, and the row above them stays whole (from it, the next round of pieces begins).
constexpr int error_rows = 3;

std::int16_t* errors_of(dither_state& state, int y) {
    const std::size_t row_errors = 3 * (static_cast<std::size_t>(state.image->cols) + 2);
    return state.errors.data() + static_cast<std::size_t>(y % error_rows) * row_errors;
}

// Columns low to high - 1 of row y, the error before them taken as carry / 7: colour, the
// first share of the wanted values, then the pixels in the row's direction. colour and wanted
// have room for the columns.
template <bool until_same>
void diffuse_piece(dither_state& state, nearest_entries& nearest, int y, int low, int high,
                   const int (&carry)[3], unsigned char* colour_room, std::int16_t* wanted,
                   unsigned char* labels) {
    const compact_image& image = *state.image;
    std::int16_t* errors = errors_of(state, y);
    if constexpr (!until_same) {
        const std::int16_t* above = errors_of(state, y + error_rows - 1);
        const unsigned char* colour = image.row[y] + 3 * static_cast<std::size_t>(low);
        if (!(image.layout == image_layout::rgb8 && image.maxval == 255)) {
            colour_row(image, y, low, high, state.scale.data(), colour_room);
            colour = colour_room;
        }
        // Row 0 reads the slot of row -1, all zeros.
        wanted_sums(colour, above, y % 2 == 0 ? -1 : 1, low, high, wanted);
    }
    carry_type from[3] = {carry[0], carry[1], carry[2]};
    if (y % 2 == 0)
        diffuse_run<1, until_same>(nearest, wanted, low, low, high - low, from, labels, errors);
    else
        diffuse_run<-1, until_same>(nearest, wanted, low, high - 1, high - low, from, labels,
                                    errors);
}

// The nearest-entry tables of the last state ended on this thread, or their room.
thread_local nearest_entries kept_tables;

bool made_for(const nearest_entries& nearest, std::span<const palette_colour> palette) {
    return nearest.cells && nearest.palette_size == static_cast<int>(palette.size()) &&
           std::equal(palette.begin(), palette.end(), nearest.palette.begin());
}

// Empty tables for palette, in the room the tables have. Until they are whole they are made
// for no palette, so that a failure part way leaves none to be taken as they are.
void set_up_tables(nearest_entries& nearest, std::span<const palette_colour> palette) {
    nearest.palette_size = 0;
    // The cells all unknown when made; after that only those of the cubes set up are cleared.
    // Blocks and cube lists are written when their cube is set up.
    if (!nearest.cells) {
        nearest.cells.reset(new std::uint16_t[cell_count]);
        std::fill_n(nearest.cells.get(), cell_count, cells_type::unknown);
        nearest.known_cubes.assign(cube_count, 0);
    }
    for (std::size_t cube = 0; cube < nearest.known_cubes.size(); ++cube)
        if (nearest.known_cubes[cube] != 0)
            std::fill_n(nearest.cells.get() + cube * cells_type::cells_per_cube,
                        cells_type::cells_per_cube, cells_type::unknown);
    nearest.known_cubes.assign(cube_count, 0);
    if (!nearest.blocks) nearest.blocks.reset(new std::uint32_t[block_count]);
    if (!nearest.cube_lists) nearest.cube_lists.reset(new std::uint32_t[cube_count]);
    nearest.regions.assign(region_count, cells_type::unknown_block);
    nearest.shorts.clear();
    nearest.short_numbers.clear();
    nearest.longs.clear();
    nearest.long_entries.clear();
    nearest.lists.clear();
    nearest.all_entries.resize(std::size_t{1} + palette.size());
    nearest.all_entries[0] = static_cast<unsigned char>(palette.size() - 1);
    for (std::size_t j = 0; j < palette.size(); ++j)
        nearest.all_entries[1 + j] = static_cast<unsigned char>(j);
    std::copy(palette.begin(), palette.end(), nearest.palette.begin());
    nearest.palette_size = static_cast<int>(palette.size());
}

}  // namespace

dither_state::~dither_state() {
    if (nearest.cells) std::swap(nearest, kept_tables);
}

int nearest_entry(nearest_entries& nearest, int red, int green, int blue) {
    nearest_search find(nearest);
    return static_cast<int>(find(colour_word(red, green, blue)) >> 24);
}

void start_dither(dither_state& state, const compact_image& image,
                  std::span<const palette_colour> palette) {
    state.image = &image;
    nearest_entries& nearest = state.nearest;
    if (!made_for(nearest, palette)) {
        if (!nearest.cells) std::swap(nearest, kept_tables);
        if (!made_for(nearest, palette)) set_up_tables(nearest, palette);
    }
    fill_scale(state.scale, image.maxval);
    const auto cols = static_cast<std::size_t>(image.cols);
    state.colour.resize(3 * cols);
    state.wanted.resize(3 * cols);
    state.errors.assign(error_rows * 3 * (cols + 2), 0);
    state.next_row = 0;
}

void dither_row(dither_state& state, unsigned char* labels) {
    diffuse_piece<false>(state, state.nearest, state.next_row++, 0, state.image->cols, {0, 0, 0},
                         state.colour.data(), state.wanted.data(), labels);
}

namespace {

// Pieces narrower than this would spend much of their time dithered twice.
constexpr int least_piece_cols = 256;

// Waits for another thread by spinning this many times (some 200 microseconds here), then
// yielding this many times, before sleeping. A piece of a row takes some tens of microseconds;
// a helper woken from sleep takes about as long to run again, and once the pieces wake each
// other in turn along a row every row waits long enough to put them to sleep again.
constexpr int spins = 30000;
constexpr int yields = 200;

// Rows over which the pieces' speed is checked against one thread's: few, so that pieces held
// up by a busy machine (some ms a row, each piece waiting for the others in turn) are caught
// within some tens of ms, where a window of 64 rows cost a quarter of a second. On a quiet
// machine the pieces' first passes summed are several times a window's time (photo8, 7
// pieces: 280 against 47 us a row), so a moment's delay does not end a round.
constexpr int window_rows = 16;

// The rows of the first stretch with fewer pieces, once the pieces are too slow (four times as
// many each time after): a few hundred, so that a machine busy for a moment costs little.
constexpr int first_stretch_rows = 256;

// The rows in which the pieces keep their columns, unless a test asks for others.
constexpr int usual_share_rows = 64;

// A piece is given from half to twice an even share of the columns: wider would need more room
// for its sums, narrower would be dithered twice over much of its width.
int widest_share(int cols, int pieces) { return std::min(cols, 2 * (cols / pieces) + 1); }

// The columns of the pieces for the next rows, bounds[j] to bounds[j + 1] - 1 for piece j: in
// proportion to the columns each piece's first passes went through in a time (costs: time a
// column), within the shares widest_share allows, summing to cols. Every helper works them out
// for itself from the same costs, in integers, so all get the same.
void share_columns(std::span<const long long> costs, int cols, std::span<int> bounds) {
    const int pieces = static_cast<int>(costs.size());
    const int least = cols / pieces / 2;
    const int most = widest_share(cols, pieces);
    constexpr long long unit = 1LL << 40;
    long long speeds = 0;
    for (const long long cost : costs) speeds += unit / cost;
    std::vector<int> widths(static_cast<std::size_t>(pieces));
    int total = 0;
    for (int j = 0; j < pieces; ++j) {
        const long long width = cols * (unit / costs[static_cast<std::size_t>(j)]) / speeds;
        widths[static_cast<std::size_t>(j)] =
            static_cast<int>(std::clamp<long long>(width, least, most));
        total += widths[static_cast<std::size_t>(j)];
    }
    // What the limits and rounding left over, handed out among the pieces that can take it.
    while (total != cols) {
        const int more = total < cols ? 1 : -1;
        int open = 0;
        for (const int width : widths) open += more > 0 ? width < most : width > least;
        const int step = (cols - total) / open != 0 ? (cols - total) / open : more;
        for (int& width : widths) {
            const int now = std::clamp(width + step, least, most);
            total += now - width;
            width = now;
            if (total == cols) break;
        }
    }
    bounds[0] = 0;
    for (int j = 0; j < pieces; ++j)
        bounds[static_cast<std::size_t>(j) + 1] =
            bounds[static_cast<std::size_t>(j)] + widths[static_cast<std::size_t>(j)];
}

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

dithered_rows::dithered_rows(dither_state& state, unsigned char* room, int room_rows, int helpers,
                             int slow_from, int share_rows, int stretch_rows, int slow_rounds)
    : state_(state),
      room_(room),
      room_rows_(room_rows),
      row_bytes_(static_cast<std::size_t>(state.image->cols)),
      rows_(state.image->rows),
      slow_from_(slow_from),
      slow_rounds_(slow_rounds),
      share_rows_(share_rows),
      stretch_rows_(stretch_rows > 0 ? stretch_rows : first_stretch_rows) {
    const int widest = state.image->cols / least_piece_cols;
    const int wanted = std::min(helpers, std::max(widest, 1));
    if (wanted < 1 || rows_ == 0) return;
    final_ = std::make_unique<counter[]>(static_cast<std::size_t>(wanted));
    first_passes_ = std::make_unique<counter[]>(static_cast<std::size_t>(wanted));
    first_ends_ = std::make_unique<piece_end[]>(static_cast<std::size_t>(wanted));
    costs_ = std::make_unique<piece_costs[]>(static_cast<std::size_t>(wanted));
    try {
        helpers_.reserve(static_cast<std::size_t>(wanted));
        for (int k = 0; k < wanted; ++k)
            helpers_.emplace_back([this, k] { dither_piece(k); });
    } catch (const std::system_error&) {
        // Fewer threads to be had: the rows are cut into as many pieces as there are (each
        // helper learns how many once it may begin), or made when asked for without any.
    }
    pieces_ = static_cast<int>(helpers_.size());
    active_ = pieces_;
    share_rows_ = std::max(share_rows_ > 0 ? share_rows_ : usual_share_rows, pieces_);
    publish(started_, 1);
}

dithered_rows::~dithered_rows() {
    if (helpers_.empty()) return;
    stop_all();
    for (std::thread& helper : helpers_) helper.join();
}

// Every counter past any wanted value, so that every wait ends and sees stop_.
void dithered_rows::stop_all() {
    // Far past every count, with room for the helpers still to leave.
    constexpr int past_all = std::numeric_limits<int>::max() / 2;
    stop_.store(true);
    ending_.store(true);
    for (int k = 0; k < pieces_; ++k) {
        publish(final_[static_cast<std::size_t>(k)], past_all);
        publish(first_passes_[static_cast<std::size_t>(k)], past_all);
    }
    publish(made_, past_all);
    publish(released_, past_all);
    publish(left_, past_all);
    publish(resumed_, past_all);
}

void dithered_rows::await(counter& c, int want) {
    for (int i = 0; i < spins; ++i) {
        if (c.value.load(std::memory_order_acquire) >= want) return;
        spin_pause();
    }
    // Then let a thread that waits for a processor have this one, in case it is the one
    // awaited (there may be more threads than processors free).
    for (int i = 0; i < yields; ++i) {
        if (c.value.load(std::memory_order_acquire) >= want) return;
        std::this_thread::yield();
    }
    // What it wants is noted before looking again, so that a count published after the look
    // sees it and wakes this thread.
    {
        const std::lock_guard<std::mutex> hold(c.lock);
        c.wanted.push_back(want);
        c.least_wanted.store(std::min(c.least_wanted.load(), want));
    }
    for (int now = c.value.load(); now < want; now = c.value.load()) c.value.wait(now);
    const std::lock_guard<std::mutex> hold(c.lock);
    c.wanted.erase(std::find(c.wanted.begin(), c.wanted.end(), want));
    c.least_wanted.store(c.wanted.empty() ? std::numeric_limits<int>::max()
                                          : *std::min_element(c.wanted.begin(), c.wanted.end()));
}

// Every window_rows rows, the time the pieces took against the time they were busy, summed:
// about what one thread alone would take. When the pieces have fewer processors than they
// need (other programs take them), each row waits for the system to run every piece in turn,
// much slower than one thread alone (photo8 with 4 other busy processes on 15 processors: 24
// to 30 s against 1.9 s). After two such windows in a row (one, in the first round after the
// pieces fell back) the round ends, and half as many pieces go on: fewer threads to be run at
// once, each with a longer piece between waits (photo8 with 8 other busy processes on 15
// processors: 1.26 to 1.84 s when one helper went on alone, 0.53 to 0.67 s when 4 pieces
// did). After a stretch of rows all the pieces try again: a machine busy only for a while
// (photo8 on a virtual machine whose host was busy: 1.9 to 2.1 s when alone to the end, 0.44
// to 0.64 s when the pieces went on) costs the stretch and no more.
void dithered_rows::check_window(int base) {
    const auto now = std::chrono::steady_clock::now();
    const long long took =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - window_start_).count();
    window_start_ = now;
    const long long busy = busy_ns_.exchange(0);
    slow_windows_ = took > busy ? slow_windows_ + 1 : 0;
    if (slow_windows_ >= 2) {
        slow_.store(true);
        end_round(base);
    }
}

void dithered_rows::note_left() {
    if (left_.value.fetch_add(1) + 1 >= left_.least_wanted.load()) left_.value.notify_all();
}

// The other helpers leave the round at their next wait or row; helper 0 then sets up the next
// one from the first row not yet final everywhere. base: the round's counts begin there.
void dithered_rows::end_round(int base) {
    if (ending_.exchange(true)) return;
    for (int k = 0; k < pieces_; ++k) {
        publish(final_[static_cast<std::size_t>(k)], base + rows_ + 1);
        publish(first_passes_[static_cast<std::size_t>(k)], base + rows_ + 1);
    }
}

// Counters only grow: a helper's late count cannot take back what stop_all set.
void dithered_rows::publish(counter& c, int value) {
    int now = c.value.load(std::memory_order_relaxed);
    while (now < value && !c.value.compare_exchange_weak(now, value)) {
    }
    if (value >= c.least_wanted.load()) c.value.notify_all();
}

// Piece k of every row, on helper k, in the rounds that have that many pieces.
void dithered_rows::dither_piece(int k) {
    try {
        await(started_, 1);
        if (k >= pieces_ || stop_.load()) return;
        const int cols = state_.image->cols;
        // Helper 0 uses the state's tables (kept for the next conversion), the others their own.
        nearest_entries own;
        if (k > 0)
            set_up_tables(own, std::span(state_.nearest.palette).first(
                                   static_cast<std::size_t>(state_.nearest.palette_size)));
        nearest_entries& nearest = k == 0 ? state_.nearest : own;
        // The pieces' columns in this row and the row above, as every helper works them out:
        // even shares at the start of a round.
        std::vector<int> bounds;
        std::vector<int> above;
        std::vector<long long> costs;
        std::vector<unsigned char> colour;
        std::vector<std::int16_t> wanted;
        int span = stretch_rows_;  // the rows of the next stretch with fewer pieces
        int stretch_end = 0;       // the row at which the stretch under way ends
        // Rounds of pieces from row `from`, each but the last ended when the pieces are too
        // slow or a stretch of fewer pieces is over. A round's counts begin at base, past every
        // count of the rounds before.
        for (int round = 0, from = 0;; ++round) {
            const int base = round * (rows_ + 2);
            const int active = active_;
            if (k == 0 && round == 0) window_start_ = std::chrono::steady_clock::now();
            const auto wait_for_piece = [&](int piece, int want) {
                await(final_[static_cast<std::size_t>(piece)], base + want);
            };
            bounds.resize(static_cast<std::size_t>(active) + 1);
            costs.resize(static_cast<std::size_t>(active));
            const std::size_t widest = static_cast<std::size_t>(widest_share(cols, active));
            colour.resize(3 * widest);
            wanted.resize(3 * widest);
            for (int j = 0; j <= active; ++j)
                bounds[static_cast<std::size_t>(j)] =
                    static_cast<int>(static_cast<long long>(cols) * j / active);
            long long first_pass_ns = 0;  // in this share's rows so far
            for (int y = from; y < rows_ && k < active; ++y) {
                // The last piece ends the round, so that the ones before it may be a row ahead,
                // as when one piece waits too long.
                if (k == active - 1 && y >= slow_from_ && slow_rounds_ > 0) {
                    if (--slow_rounds_ == 0) slow_from_ = std::numeric_limits<int>::max();
                    slow_.store(true);
                    end_round(base);
                }
                if (k == active - 1 && y >= round_end_) end_round(base);
                above = bounds;
                const int share = (y - from) / share_rows_;
                if ((y - from) % share_rows_ == 0 && share >= 2) {
                    for (int j = 0; j < active; ++j)
                        costs[static_cast<std::size_t>(j)] =
                            costs_[static_cast<std::size_t>(j)]
                                .cost[(share - 2) % cost_slots]
                                .load(std::memory_order_relaxed);
                    share_columns(costs, cols, bounds);
                }
                const int low = bounds[static_cast<std::size_t>(k)];
                const int high = bounds[static_cast<std::size_t>(k) + 1];
                // Every piece of the row above that holds a column from low - 1 to high: once
                // they are final they no longer read the errors this row writes over. Then its
                // room in the ring is free.
                for (int j = 0; j < active; ++j)
                    if (j != k && above[static_cast<std::size_t>(j)] <= high &&
                        above[static_cast<std::size_t>(j) + 1] >= low)
                        wait_for_piece(j, y);
                if (ending_.load()) break;
                await(released_, y + 1 - room_rows_);
                if (stop_.load(std::memory_order_relaxed)) return;
                unsigned char* labels = row(y);
                const auto began = std::chrono::steady_clock::now();
                diffuse_piece<false>(state_, nearest, y, low, high, {0, 0, 0}, colour.data(),
                                     wanted.data(), labels);
                const auto first_pass_end = std::chrono::steady_clock::now();
                const int step = y % 2 == 0 ? 1 : -1;
                std::int16_t* errors = errors_of(state_, y);
                // The error of this piece's last pixel, for the piece after it to start from at
                // once: it is nearly always the final one, the second pass ending long before.
                const std::int16_t* last =
                    errors + 3 * (static_cast<std::size_t>(step > 0 ? high - 1 : low) + 1);
                std::copy(last, last + 3, first_ends_[static_cast<std::size_t>(k)].error[y % 2]);
                publish(first_passes_[static_cast<std::size_t>(k)], base + y + 1);
                const int before = k - step;  // the piece before this one in the row's direction
                if (before >= 0 && before < active) {
                    // Again from the error the piece before had after its first pass, and once
                    // it is final, again from its final error if that is another.
                    await(first_passes_[static_cast<std::size_t>(before)], base + y + 1);
                    if (ending_.load()) break;
                    // The pass again from the error before_error of the pixel before the piece.
                    const auto again_from = [&](const std::int16_t* before_error) {
                        const int carry[3] = {7 * before_error[0], 7 * before_error[1],
                                              7 * before_error[2]};
                        diffuse_piece<true>(state_, nearest, y, low, high, carry, colour.data(),
                                            wanted.data(), labels);
                    };
                    const std::int16_t* guess =
                        first_ends_[static_cast<std::size_t>(before)].error[y % 2];
                    // The first pass took the error before the piece as 0.
                    if ((guess[0] | guess[1] | guess[2]) != 0) again_from(guess);
                    wait_for_piece(before, y + 1);
                    if (ending_.load()) break;
                    const std::int16_t* final_error =
                        errors + 3 * (static_cast<std::size_t>(step > 0 ? low - 1 : high) + 1);
                    if (!std::equal(final_error, final_error + 3, guess)) again_from(final_error);
                }
                publish(final_[static_cast<std::size_t>(k)], base + y + 1);
                const int after = k + step;
                if (after < 0 || after >= active) publish(made_, y + 1);
                // What the piece took, once the pieces after it need not wait for that: the sum
                // is one word that every helper adds to.
                const long long first_pass =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(first_pass_end - began)
                        .count();
                busy_ns_.fetch_add(first_pass, std::memory_order_relaxed);
                first_pass_ns += first_pass;
                if ((y + 1 - from) % share_rows_ == 0) {
                    // Per column, so that the pieces' speeds can be set side by side.
                    costs_[static_cast<std::size_t>(k)].cost[share % cost_slots].store(
                        std::max(1LL, first_pass_ns * 16 / (high - low)),
                        std::memory_order_relaxed);
                    first_pass_ns = 0;
                }
                if (k == 0 && (y + 1 - from) % window_rows == 0) check_window(base);
            }
            // Every helper leaves the round, at its end or when it ends early, or at once when
            // the round has no piece for it, and waits for helper 0 to set up the next one.
            if (stop_.load()) return;
            if (k > 0) {
                note_left();
                await(resumed_, round + 1);
                from = resume_from_.load();
                if (stop_.load() || from >= rows_) return;
                continue;
            }
            // Once the others have left, no piece has begun a row past the first one not final
            // everywhere (a row begins once the pieces beside it are final in the row above),
            // so the next round begins at that row, from the errors of the row above it.
            await(left_, (pieces_ - 1) * (round + 1));
            if (stop_.load()) return;
            int first = made_.value.load();
            // Half as many pieces, rounded up, after a slow round, for a stretch of rows from
            // the row at which all the pieces were last too slow; all of them after it.
            const bool slow = slow_.exchange(false);
            int next = pieces_;
            if (slow) {
                if (active == pieces_)
                    stretch_end = static_cast<int>(std::min<long long>(rows_, 1LL * first + span));
                next = (active + 1) / 2;
            }
            bool stretch_over = active < pieces_ && next == pieces_;
            if (next < pieces_ && first >= stretch_end) {
                next = pieces_;
                stretch_over = true;
            }
            if (slow && next == 1) {
                // One piece: helper 0 makes the stretch's rows whole, alone (also when there is
                // only one, whose rounds a window always finds slow: its first passes are not
                // all of its time).
                for (int y = first; y < stretch_end; ++y) {
                    await(released_, y + 1 - room_rows_);
                    if (stop_.load(std::memory_order_relaxed)) return;
                    state_.next_row = y;
                    dither_row(state_, row(y));
                    publish(made_, y + 1);
                }
                first = std::max(first, stretch_end);
                next = pieces_;
                stretch_over = true;
            }
            if (stretch_over) span = span > rows_ ? span : 4 * span;
            // The next round as if every piece were final through row first - 1.
            if (first < rows_) {
                const int next_base = (round + 1) * (rows_ + 2);
                for (int j = 0; j < pieces_; ++j) {
                    publish(final_[static_cast<std::size_t>(j)], next_base + first);
                    publish(first_passes_[static_cast<std::size_t>(j)], next_base + first);
                }
                // One slow window ends the next round: the machine was busy a moment ago.
                busy_ns_.store(0);
                slow_windows_ = 1;
                window_start_ = std::chrono::steady_clock::now();
                active_ = next;
                round_end_ = next < pieces_ ? stretch_end : std::numeric_limits<int>::max();
                ending_.store(false);
            }
            resume_from_.store(first);
            publish(resumed_, round + 1);
            if (first >= rows_) return;
            from = first;
        }
    } catch (...) {
        {
            const std::lock_guard<std::mutex> hold(failure_lock_);
            if (!failure_) failure_ = std::current_exception();
        }
        stop_all();
    }
}

void dithered_rows::wait_for(int end) {
    if (helpers_.empty()) {
        for (int y = made_.value.load(); y < end; ++y) dither_row(state_, row(y));
        made_.value.store(std::max(end, made_.value.load()));
        return;
    }
    await(made_, end);
    if (stop_.load()) {
        const std::lock_guard<std::mutex> hold(failure_lock_);
        if (failure_) std::rethrow_exception(failure_);
    }
}

void dithered_rows::release(int end) {
    if (helpers_.empty()) return;
    publish(released_, end);
}
