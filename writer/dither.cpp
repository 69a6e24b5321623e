// Serpentine error diffusion to the drawing palette, in integers, and the exact search for the
// nearest palette entry that it makes at every pixel.
#include "dither.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <utility>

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
inline int cell_number(int red, int green, int blue) {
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

// Once per cell that a colour falls in: its candidates, a short or a long list. An entry that
// can be nearest to a colour of the cell can be nearest to it in the block around the cell,
// so the block's candidates are the only ones to try. A cell whose list finds no room (more
// lists than a cell word can number; no palette comes near that) stays unknown.
// Returns how many candidates it wrote into candidates (room for palette_entries).
int find_cell(nearest_entries& nearest, int cell, unsigned char* candidates) {
    const colour_box box = cell_box(cell);
    constexpr int shift = cells_type::block_shift;
    const unsigned char* block =
        block_candidates(nearest, box.low_red >> shift, box.low_green >> shift, box.low_blue >> shift);
    const int block_size = block[0] + 1;
    palette_colour colours[palette_entries];
    for (int k = 0; k < block_size; ++k) colours[k] = nearest.palette[block[1 + k]];
    unsigned char list[palette_entries];
    const int size = candidate_entries(colours, block_size, box, list);
    // A short list repeats its last candidate; its entry numbers, a byte each, are its key.
    const int listed = size > cells_type::short_length ? size : cells_type::short_length;
    std::uint32_t key = 0;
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
    if (size <= cells_type::short_length) {
        const auto known = nearest.short_numbers.find(key);
        if (known != nearest.short_numbers.end()) {
            word = known->second;
        } else if (nearest.shorts.size() < cells_type::most_lists) {
            word = static_cast<std::uint16_t>(nearest.shorts.size());
            nearest_entries::short_candidates& list = nearest.shorts.emplace_back();
            for (int k = 0; k < cells_type::short_length; ++k) {
                const unsigned char* e = candidates + 4 * k;
                std::memcpy(list.colour[k], e, 3);
                list.colour[k][3] = 0;
                const std::int64_t length = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
                list.base[k] = length << 32 | entry_word(e[3], {e[0], e[1], e[2]});
            }
            nearest.short_numbers.emplace(key, word);
        }
    } else if (nearest.longs.size() < cells_type::most_lists) {
        word = static_cast<std::uint16_t>(cells_type::long_list | nearest.longs.size());
        nearest.longs.push_back(static_cast<std::uint32_t>(nearest.long_entries.size()));
        nearest.long_entries.push_back(static_cast<unsigned char>(size - 1));
        nearest.long_entries.insert(nearest.long_entries.end(), candidates, candidates + 4 * size);
    }
    nearest.cells[static_cast<std::size_t>(cell)] = word;
    return size;
}

// Rare: a colour in a cell not yet known (maybe in a cube not yet set up), or in one of the
// few cells with more than short_length candidates.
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

// Row y of image as red, green and blue on the 0 to 255 scale.
void colour_row(const compact_image& image, int y, const unsigned char* scale,
                unsigned char* out) {
    const unsigned char* row = image.row[y];
    const auto cols = static_cast<std::size_t>(image.cols);
    const auto put = [&](std::size_t x, unsigned char r, unsigned char g, unsigned char b) {
        out[3 * x] = r;
        out[3 * x + 1] = g;
        out[3 * x + 2] = b;
    };
    switch (image.layout) {
    case image_layout::bitmap:
        // A set bit is black; a clear bit is white, maxval 1.
        for (std::size_t x = 0; x < cols; ++x) {
            const unsigned char v = ((row[x >> 3] >> (7 - (x & 7))) & 1U) != 0 ? 0 : 255;
            put(x, v, v, v);
        }
        return;
    case image_layout::grey8:
        for (std::size_t x = 0; x < cols; ++x) {
            const unsigned char v = scale[row[x]];
            put(x, v, v, v);
        }
        return;
    case image_layout::grey16:
        for (std::size_t x = 0; x < cols; ++x) {
            pixval s;
            std::memcpy(&s, row + 2 * x, sizeof s);
            const unsigned char v = scale[s];
            put(x, v, v, v);
        }
        return;
    case image_layout::rgb8:
        for (std::size_t i = 0; i < 3 * cols; ++i) out[i] = scale[row[i]];
        return;
    case image_layout::rgb16:
        for (std::size_t i = 0; i < 3 * cols; ++i) {
            pixval s;
            std::memcpy(&s, row + 2 * i, sizeof s);
            out[i] = scale[s];
        }
        return;
    }
}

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

    std::uint32_t slowly(int cell, int red, int green, int blue) {
        const int entry = find_slowly(nearest, cell, red, green, blue);
        shorts = nearest.shorts.data();
        return entry_word(entry, nearest.palette[static_cast<std::size_t>(entry)]);
    }

    // The nearest entry as its number << 24 | red << 16 | green << 8 | blue: what the diffusion
    // needs next comes without a further read.
    std::uint32_t operator()(int red, int green, int blue) {
        const int cell = cell_number(red, green, blue);
        const std::uint16_t word = cells[cell];
        if (word >= cells_type::long_list) [[unlikely]]
            return slowly(cell, red, green, blue);
        // The four keys side by side, then the least of them: no branch on the data.
        const nearest_entries::short_candidates& list = shorts[word];
        std::int64_t key[cells_type::short_length];
        for (int k = 0; k < cells_type::short_length; ++k) {
            const int dot = red * list.colour[k][0] + green * list.colour[k][1] +
                            blue * list.colour[k][2];
            key[k] = list.base[k] - (static_cast<std::int64_t>(dot) << 33);
        }
        const std::int64_t low = key[0] < key[1] ? key[0] : key[1];
        const std::int64_t high = key[2] < key[3] ? key[2] : key[3];
        return static_cast<std::uint32_t>(low < high ? low : high);
    }
};

// v brought into 0 to 255: one test of whether it is out of range on the way, the bound
// chosen beside it.
inline int clamp_component(int v) {
    const int bound = static_cast<int>(~static_cast<unsigned>(v) >> 31) * 255;
    return static_cast<unsigned>(v) > 255U ? bound : v;
}

// One row in direction step (+1 left to right, -1 right to left). here holds the errors
// carried into this row (and is used up), below receives those for the next; pixel x's are at
// 3 (x + 1). The share to the next pixel in the row travels in carry; the shares below are
// summed as they come, each place of below complete once the pixel after it is done.
template <int step>
void diffuse_row(nearest_entries& nearest, const unsigned char* colour, int cols, int* here,
                 int* below, unsigned char* labels) {
    // c + floor((e + 8) / 16) = floor((16c + e + 8) / 16), the shift of a negative value
    // rounding toward minus infinity: the sum that does not wait for the pixel before is made
    // for the whole row first.
    for (int i = 0; i < 3 * cols; ++i) here[3 + i] += 16 * colour[i] + 8;
    nearest_search find(nearest);
    int x = step > 0 ? 0 : cols - 1;
    int carry_r = 0, carry_g = 0, carry_b = 0;
    int behind_r = 0, behind_g = 0, behind_b = 0;  // below the previous pixel, without 3d
    int under_r = 0, under_g = 0, under_b = 0;     // below this pixel, without 5d and 3d
    for (int i = 0; i < cols; ++i, x += step) {
        const int* t = here + 3 * (x + 1);
        const int wr = clamp_component((t[0] + carry_r) >> 4);
        const int wg = clamp_component((t[1] + carry_g) >> 4);
        const int wb = clamp_component((t[2] + carry_b) >> 4);
        const std::uint32_t entry = find(wr, wg, wb);
        labels[x] = static_cast<unsigned char>(entry >> 24);
        const int dr = wr - static_cast<int>(entry >> 16 & 0xFFU);
        const int dg = wg - static_cast<int>(entry >> 8 & 0xFFU);
        const int db = wb - static_cast<int>(entry & 0xFFU);
        carry_r = 7 * dr;
        carry_g = 7 * dg;
        carry_b = 7 * db;
        int* behind = below + 3 * (x + 1 - step);
        behind[0] = behind_r + 3 * dr;
        behind[1] = behind_g + 3 * dg;
        behind[2] = behind_b + 3 * db;
        behind_r = under_r + 5 * dr;
        behind_g = under_g + 5 * dg;
        behind_b = under_b + 5 * db;
        under_r = dr;
        under_g = dg;
        under_b = db;
    }
    // Below the last pixel; what would go beyond it is dropped.
    int* last = below + 3 * (x + 1 - step);
    last[0] = behind_r;
    last[1] = behind_g;
    last[2] = behind_b;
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
    return static_cast<int>(find(red, green, blue) >> 24);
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
    state.errors.assign(2 * 3 * (cols + 2), 0);
    state.next_row = 0;
}

void dither_row(dither_state& state, unsigned char* labels) {
    const compact_image& image = *state.image;
    const int y = state.next_row++;
    const std::size_t row_errors = 3 * (static_cast<std::size_t>(image.cols) + 2);
    // Row y's errors are in the half that row y - 1 wrote into.
    int* here = state.errors.data() + (y % 2 == 0 ? 0 : row_errors);
    int* below = state.errors.data() + (y % 2 == 0 ? row_errors : 0);
    const unsigned char* colour = image.row[y];
    if (!(image.layout == image_layout::rgb8 && image.maxval == 255)) {
        colour_row(image, y, state.scale.data(), state.colour.data());
        colour = state.colour.data();
    }
    if (y % 2 == 0)
        diffuse_row<1>(state.nearest, colour, image.cols, here, below, labels);
    else
        diffuse_row<-1>(state.nearest, colour, image.cols, here, below, labels);
}

dithered_rows::dithered_rows(dither_state& state, unsigned char* room, int room_rows, bool ahead)
    : state_(state),
      room_(room),
      room_rows_(room_rows),
      row_bytes_(static_cast<std::size_t>(state.image->cols)),
      rows_(state.image->rows) {
    if (!ahead || rows_ == 0) return;
    try {
        helper_ = std::thread([this] { dither_ahead(); });
    } catch (const std::system_error&) {
        // No thread to be had: each row is made when it is asked for.
    }
}

dithered_rows::~dithered_rows() {
    if (!helper_.joinable()) return;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    changed_.notify_all();
    helper_.join();
}

void dithered_rows::dither_ahead() {
    try {
        for (int y = 0; y < rows_; ++y) {
            {
                std::unique_lock<std::mutex> hold(lock_);
                changed_.wait(hold, [&] { return stop_ || y < released_ + room_rows_; });
                if (stop_) return;
            }
            dither_row(state_, row(y));
            bool awaited = false;
            {
                const std::lock_guard<std::mutex> hold(lock_);
                made_ = y + 1;
                awaited = made_ == wanted_;
            }
            if (awaited) changed_.notify_all();
        }
    } catch (...) {
        const std::lock_guard<std::mutex> hold(lock_);
        failure_ = std::current_exception();
    }
    changed_.notify_all();
}

void dithered_rows::wait_for(int end) {
    if (!helper_.joinable()) {
        for (; made_ < end; ++made_) dither_row(state_, row(made_));
        return;
    }
    std::unique_lock<std::mutex> hold(lock_);
    wanted_ = end;
    changed_.wait(hold, [&] { return made_ >= end || failure_; });
    if (made_ < end) std::rethrow_exception(failure_);
}

void dithered_rows::release(int end) {
    if (!helper_.joinable()) {
        released_ = end;
        return;
    }
    {
        const std::lock_guard<std::mutex> hold(lock_);
        released_ = end;
    }
    changed_.notify_all();
}
