// Writes the benchmark's images, deterministic from a seed: photographs, a poster, stripes,
// line art (also at A0 size), icons and lettering, crops and the drawing palette as a 16 x 16
// picture.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "palette.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Randomness: a stateless hash for lattice and pixel noise, and a small sequential generator
// for shape placement. Both are integer arithmetic (only log-scaled sizes go through <cmath>),
// so a seed gives the same images run after run.

std::uint64_t mix64(std::uint64_t z) {
    z += 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::uint64_t hash_point(std::uint64_t salt, std::int64_t x, std::int64_t y) {
    return mix64(salt ^ mix64(static_cast<std::uint64_t>(x) * 0x100000001B3ULL ^
                              mix64(static_cast<std::uint64_t>(y))));
}

struct random_state {
    std::uint64_t state;
};

std::uint64_t next_random(random_state& rng) {
    rng.state += 0x9E3779B97F4A7C15ULL;
    return mix64(rng.state);
}

// Uniform in [low, high], both included.
int random_between(random_state& rng, int low, int high) {
    const auto span = static_cast<std::uint64_t>(high - low) + 1;
    return low + static_cast<int>(next_random(rng) % span);
}

// Sizes spread evenly on a log scale, so that every order of magnitude is as common.
int random_log_size(random_state& rng, int low, int high) {
    const double u = static_cast<double>(next_random(rng) >> 11) * 0x1.0p-53;
    const double size = std::exp(std::log(low) + u * (std::log(high) - std::log(low)));
    return std::clamp(static_cast<int>(size), low, high);
}

// ---------------------------------------------------------------------------------------------
// Output: whole rows through a large stdio buffer.

struct image_file {
    std::FILE* file = nullptr;
    std::string path;
    std::vector<char> buffer;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "quorvec-bench-generate: %s\n", what.c_str());
    std::exit(1);
}

image_file open_image(const std::string& dir, const char* name, const std::string& header) {
    image_file out;
    out.path = dir + "/" + name;
    out.file = std::fopen(out.path.c_str(), "wb");
    if (out.file == nullptr) fail(out.path + ": " + std::strerror(errno));
    out.buffer.resize(std::size_t{1} << 22);
    std::setvbuf(out.file, out.buffer.data(), _IOFBF, out.buffer.size());
    std::fwrite(header.data(), 1, header.size(), out.file);
    return out;
}

void write_row(image_file& out, std::span<const unsigned char> row) {
    std::fwrite(row.data(), 1, row.size(), out.file);
}

void close_image(image_file& out) {
    const bool failed = std::ferror(out.file) != 0;
    if (std::fclose(out.file) != 0 || failed) fail(out.path + ": write failed");
    out.file = nullptr;
}

std::string pnm_header(const char* magic, int cols, int rows, int maxval) {
    std::string header = std::string(magic) + "\n" + std::to_string(cols) + " " +
                         std::to_string(rows) + "\n";
    if (maxval > 0) header += std::to_string(maxval) + "\n";
    return header;
}

// A window of a larger picture: the picture is full_cols x full_rows, the file holds
// cols x rows of it starting at (left, top).
struct window {
    int full_cols;
    int full_rows;
    int left;
    int top;
    int cols;
    int rows;
};

window whole(int cols, int rows) { return {cols, rows, 0, 0, cols, rows}; }

window centre_crop(int full_cols, int full_rows, int cols, int rows) {
    return {full_cols, full_rows, (full_cols - cols) / 2, (full_rows - rows) / 2, cols, rows};
}

// ---------------------------------------------------------------------------------------------
// Photographs: four layers of smooth value noise (the scene, its shapes, two sizes of detail)
// under per-pixel grain. Samples are computed on a 0 to 65535 scale and only then reduced to
// the file's maxval, so the 8-bit and 16-bit pictures are the same kind of image.

constexpr int weight_bits = 12;
constexpr int weight_one = 1 << weight_bits;

// Lattice values are in [-32768, 32767]; the layer adds value * amplitude / 32768. Of each
// value, colour_quarters / 4 is the channel's own and the rest is shared by the three.
struct noise_layer {
    int cell_cols;
    int cell_rows;
    int amplitude;
    int colour_quarters;
    std::uint64_t salt;
};

// Smoothstep weight of offset within a cell of the given size, on the 0 to weight_one scale.
int smooth_weight(int offset, int size) {
    const std::int64_t t = (static_cast<std::int64_t>(offset) << weight_bits) / size;
    return static_cast<int>((t * t * (3 * weight_one - 2 * t)) >> (2 * weight_bits));
}

int lattice_value(const noise_layer& layer, int channel, int ix, int iy) {
    const auto shared = static_cast<int>(hash_point(layer.salt, ix, iy) & 0xFFFF) - 32768;
    const auto own = static_cast<int>(
        hash_point(layer.salt + 1 + static_cast<std::uint64_t>(channel), ix, iy) & 0xFFFF) - 32768;
    return (shared * (4 - layer.colour_quarters) + own * layer.colour_quarters) / 4;
}

// Per layer and window: for every column, its lattice cell relative to the window's first
// cell and its weight; per row, the values interpolated down each lattice column.
struct layer_rows {
    noise_layer layer;
    int first_cell;
    std::vector<int> cell_of;
    std::vector<int> weight_of;
    std::vector<int> column_values[3];
};

layer_rows prepare_layer(const noise_layer& layer, const window& w) {
    layer_rows prepared{layer, w.left / layer.cell_cols, {}, {}, {}};
    prepared.cell_of.resize(static_cast<std::size_t>(w.cols));
    prepared.weight_of.resize(static_cast<std::size_t>(w.cols));
    for (int x = 0; x < w.cols; ++x) {
        const int absolute = w.left + x;
        prepared.cell_of[static_cast<std::size_t>(x)] =
            absolute / layer.cell_cols - prepared.first_cell;
        prepared.weight_of[static_cast<std::size_t>(x)] =
            smooth_weight(absolute % layer.cell_cols, layer.cell_cols);
    }
    const int cells = (w.left + w.cols - 1) / layer.cell_cols - prepared.first_cell + 2;
    for (auto& values : prepared.column_values) values.resize(static_cast<std::size_t>(cells));
    return prepared;
}

void prepare_row(layer_rows& prepared, int absolute_row) {
    const noise_layer& layer = prepared.layer;
    const int iy = absolute_row / layer.cell_rows;
    const int wy = smooth_weight(absolute_row % layer.cell_rows, layer.cell_rows);
    for (int channel = 0; channel < 3; ++channel) {
        auto& values = prepared.column_values[channel];
        for (std::size_t i = 0; i < values.size(); ++i) {
            const int ix = prepared.first_cell + static_cast<int>(i);
            const int upper = lattice_value(layer, channel, ix, iy);
            const int lower = lattice_value(layer, channel, ix, iy + 1);
            const int v = upper + (((lower - upper) * wy) >> weight_bits);
            values[i] = static_cast<int>((static_cast<std::int64_t>(v) * layer.amplitude) >> 15);
        }
    }
}

// Adds the layer's values along the row to sum (three ints per pixel).
void add_layer(const layer_rows& prepared, std::span<int> sum) {
    const std::size_t cols = prepared.cell_of.size();
    for (int channel = 0; channel < 3; ++channel) {
        const int* values = prepared.column_values[channel].data();
        for (std::size_t x = 0; x < cols; ++x) {
            const int cell = prepared.cell_of[x];
            const int left = values[cell];
            const int right = values[cell + 1];
            sum[3 * x + static_cast<std::size_t>(channel)] +=
                left + (((right - left) * prepared.weight_of[x]) >> weight_bits);
        }
    }
}

void write_photo(const std::string& dir, const char* name, const window& w, int maxval,
                 std::uint64_t seed) {
    // The scene layer spans the whole picture whatever its size and carries its colours; shapes
    // and detail have fixed sizes in pixels, as the objects and texture of a photograph do,
    // and vary more in light and shade than in hue.
    const noise_layer layers[] = {
        {std::max(1, w.full_cols / 4), std::max(1, w.full_rows / 3), 26000, 3, mix64(seed ^ 1)},
        {431, 389, 9000, 1, mix64(seed ^ 2)},
        {97, 89, 4000, 1, mix64(seed ^ 3)},
        {23, 19, 1500, 1, mix64(seed ^ 7)},
    };
    std::vector<layer_rows> prepared;
    for (const auto& layer : layers) prepared.push_back(prepare_layer(layer, w));

    const int bytes_per_sample = maxval > 255 ? 2 : 1;
    image_file out = open_image(dir, name, pnm_header("P6", w.cols, w.rows, maxval));
    std::vector<int> sum(3 * static_cast<std::size_t>(w.cols));
    std::vector<unsigned char> row(sum.size() * static_cast<std::size_t>(bytes_per_sample));
    const std::uint64_t grain_salt = mix64(seed ^ 4);
    for (int y = 0; y < w.rows; ++y) {
        const int absolute_row = w.top + y;
        std::fill(sum.begin(), sum.end(), 32768);
        for (auto& layer : prepared) {
            prepare_row(layer, absolute_row);
            add_layer(layer, sum);
        }
        for (int x = 0; x < w.cols; ++x) {
            // Grain: a shared brightness part and a smaller part per channel.
            const std::uint64_t h = hash_point(grain_salt, w.left + x, absolute_row);
            const int luma = static_cast<int>(h & 0x7FF) - 1024;
            for (int channel = 0; channel < 3; ++channel) {
                const int chroma =
                    static_cast<int>(((h >> (16 + 16 * channel)) & 0xFFFF) % 769) - 384;
                const std::size_t i = 3 * static_cast<std::size_t>(x) +
                                      static_cast<std::size_t>(channel);
                const int v = std::clamp(sum[i] + luma + chroma, 0, 65535);
                const auto sample = static_cast<int>((std::int64_t{v} * maxval + 32767) / 65535);
                if (bytes_per_sample == 1) {
                    row[i] = static_cast<unsigned char>(sample);
                } else {
                    row[2 * i] = static_cast<unsigned char>(sample >> 8);
                    row[2 * i + 1] = static_cast<unsigned char>(sample & 0xFF);
                }
            }
        }
        write_row(out, row);
    }
    close_image(out);
}

// ---------------------------------------------------------------------------------------------
// Pictures painted shape by shape into one byte per pixel: the poster (colour numbers) and
// the line art (1 for ink).

struct canvas {
    int cols;
    int rows;
    std::vector<unsigned char> cells;
};

void fill_span(canvas& c, int y, int x0, int x1, unsigned char value) {
    if (y < 0 || y >= c.rows) return;
    x0 = std::max(x0, 0);
    x1 = std::min(x1, c.cols - 1);
    if (x0 > x1) return;
    std::memset(c.cells.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(c.cols) +
                    static_cast<std::size_t>(x0),
                value, static_cast<std::size_t>(x1 - x0 + 1));
}

void fill_rectangle(canvas& c, int x0, int y0, int x1, int y1, unsigned char value) {
    for (int y = std::max(y0, 0); y <= std::min(y1, c.rows - 1); ++y) fill_span(c, y, x0, x1, value);
}

// The pixels whose centres lie at distance inner..outer from (cx, cy): a disc when inner < 0.
void fill_ring(canvas& c, int cx, int cy, int inner, int outer, unsigned char value) {
    const auto half_width = [](std::int64_t radius, std::int64_t dy) {
        const std::int64_t r2 = radius * radius - dy * dy;
        if (r2 < 0) return std::int64_t{-1};
        auto w = static_cast<std::int64_t>(std::sqrt(static_cast<double>(r2)));
        while (w * w > r2) --w;
        while ((w + 1) * (w + 1) <= r2) ++w;
        return w;
    };
    for (int y = std::max(cy - outer, 0); y <= std::min(cy + outer, c.rows - 1); ++y) {
        const std::int64_t dy = y - cy;
        const auto xo = static_cast<int>(half_width(outer, dy));
        const auto xi = inner < 0 ? -1 : static_cast<int>(half_width(inner, dy));
        if (xi < 0) {
            fill_span(c, y, cx - xo, cx + xo, value);
        } else {
            fill_span(c, y, cx - xo, cx - xi - 1, value);
            fill_span(c, y, cx + xi + 1, cx + xo, value);
        }
    }
}

// A straight stroke of the given thickness, drawn as one span across it per step along it.
void draw_line(canvas& c, int x0, int y0, int x1, int y1, int thickness, unsigned char value) {
    const int dx = x1 - x0;
    const int dy = y1 - y0;
    const bool steep = std::abs(dy) > std::abs(dx);
    const int steps = std::max(std::abs(dx), std::abs(dy));
    const double slope = steps == 0 ? 0.0 : static_cast<double>(steep ? dx : dy) / steps;
    // Spans across an oblique stroke are longer than the stroke is thick.
    const int across = std::max(1, static_cast<int>(thickness * std::sqrt(1.0 + slope * slope) + 0.5));
    for (int i = 0; i <= steps; ++i) {
        const int along = (steep ? (dy > 0 ? y0 + i : y0 - i) : (dx > 0 ? x0 + i : x0 - i));
        const int centre = static_cast<int>(std::lround((steep ? x0 : y0) + slope * i));
        const int from = centre - across / 2;
        if (steep) {
            fill_span(c, along, from, from + across - 1, value);
        } else {
            for (int y = from; y < from + across; ++y) fill_span(c, y, along, along, value);
        }
    }
}

canvas paint_poster(int cols, int rows, std::uint64_t seed, std::vector<unsigned char>& colours) {
    random_state rng{mix64(seed ^ 5)};
    constexpr int colour_count = 36;
    colours.resize(3 * colour_count);
    for (auto& component : colours) component = static_cast<unsigned char>(next_random(rng) & 0xFF);

    canvas c{cols, rows, std::vector<unsigned char>(static_cast<std::size_t>(cols) * rows, 0)};
    const auto any_colour = [&] { return static_cast<unsigned char>(random_between(rng, 0, colour_count - 1)); };
    for (int shape = 0; shape < 3000; ++shape) {
        const int kind = random_between(rng, 0, 99);
        const int x = random_between(rng, -cols / 8, cols);
        const int y = random_between(rng, -rows / 8, rows);
        if (kind < 3) {
            // A group of bands: stripes of two or three colours and many widths.
            const int w = random_log_size(rng, 200, cols);
            const int h = random_log_size(rng, 200, rows);
            const bool across = (next_random(rng) & 1) != 0;
            const unsigned char band_colours[3] = {any_colour(), any_colour(), any_colour()};
            const int kinds = random_between(rng, 2, 3);
            int at = 0;
            for (int band = 0; at < (across ? h : w); ++band) {
                const int size = random_log_size(rng, 1, 250);
                const unsigned char colour = band_colours[band % kinds];
                if (across) fill_rectangle(c, x, y + at, x + w - 1, y + at + size - 1, colour);
                else fill_rectangle(c, x + at, y, x + at + size - 1, y + h - 1, colour);
                at += size;
            }
        } else if (kind < 13) {
            const int radius = random_log_size(rng, 3, 900);
            fill_ring(c, x, y, -1, radius, any_colour());
        } else if (kind < 18) {
            const int radius = random_log_size(rng, 20, 900);
            fill_ring(c, x, y, radius - random_log_size(rng, 2, radius), radius, any_colour());
        } else {
            const int w = random_log_size(rng, 2, 2500);
            const int h = random_log_size(rng, 2, 2500);
            fill_rectangle(c, x, y, x + w - 1, y + h - 1, any_colour());
        }
    }
    return c;
}

void write_poster(const std::string& dir, const char* name, const canvas& c,
                  std::span<const unsigned char> colours, const window& w) {
    image_file out = open_image(dir, name, pnm_header("P6", w.cols, w.rows, 255));
    std::vector<unsigned char> row(3 * static_cast<std::size_t>(w.cols));
    for (int y = 0; y < w.rows; ++y) {
        const unsigned char* cells = c.cells.data() +
                                     static_cast<std::size_t>(w.top + y) * static_cast<std::size_t>(c.cols) +
                                     static_cast<std::size_t>(w.left);
        for (std::size_t x = 0; x < static_cast<std::size_t>(w.cols); ++x) {
            const std::size_t k = 3 * std::size_t{cells[x]};
            row[3 * x] = colours[k];
            row[3 * x + 1] = colours[k + 1];
            row[3 * x + 2] = colours[k + 2];
        }
        write_row(out, row);
    }
    close_image(out);
}

// A technical drawing: a frame, axis-parallel and oblique strokes, circles and clusters of
// short strokes like lettering.
canvas paint_lineart(int cols, int rows, std::uint64_t seed) {
    random_state rng{mix64(seed ^ 6)};
    canvas c{cols, rows, std::vector<unsigned char>(static_cast<std::size_t>(cols) * rows, 0)};
    // The strokes of an 8000 x 6000 sheet, as many again for each such area of a larger one.
    const int sheets = std::max(1, static_cast<int>(std::int64_t{cols} * rows / (8000 * 6000)));
    const int margin = std::min(cols, rows) / 100;
    const int frame = std::max(2, margin / 6);
    fill_rectangle(c, margin, margin, cols - 1 - margin, margin + frame - 1, 1);
    fill_rectangle(c, margin, rows - margin - frame, cols - 1 - margin, rows - 1 - margin, 1);
    fill_rectangle(c, margin, margin, margin + frame - 1, rows - 1 - margin, 1);
    fill_rectangle(c, cols - margin - frame, margin, cols - 1 - margin, rows - 1 - margin, 1);

    for (int i = 0; i < 600 * sheets; ++i) {
        const int x = random_between(rng, 0, cols - 1);
        const int y = random_between(rng, 0, rows - 1);
        const int length = random_log_size(rng, 10, std::max(cols, rows) / 2);
        const int thickness = random_between(rng, 1, 3);
        if ((next_random(rng) & 1) != 0) draw_line(c, x, y, x + length, y, thickness, 1);
        else draw_line(c, x, y, x, y + length, thickness, 1);
    }
    for (int i = 0; i < 1500 * sheets; ++i) {
        const int x = random_between(rng, 0, cols - 1);
        const int y = random_between(rng, 0, rows - 1);
        const int length = random_log_size(rng, 8, 3000);
        const int dx = random_between(rng, -length, length);
        const int dy = random_between(rng, -length, length);
        draw_line(c, x, y, x + dx, y + dy, random_between(rng, 1, 6), 1);
    }
    for (int i = 0; i < 600 * sheets; ++i) {
        const int radius = random_log_size(rng, 3, 1200);
        const int thickness = std::min(radius, random_between(rng, 1, 5));
        fill_ring(c, random_between(rng, 0, cols - 1), random_between(rng, 0, rows - 1),
                  radius - thickness, radius, 1);
    }
    for (int cluster = 0; cluster < 150 * sheets; ++cluster) {
        int x = random_between(rng, 0, cols - 1);
        const int y = random_between(rng, 0, rows - 1);
        for (int stroke = 0; stroke < 20; ++stroke) {
            const int size = random_between(rng, 6, 30);
            draw_line(c, x, y + random_between(rng, 0, size), x + random_between(rng, -size / 2, size / 2),
                      y + random_between(rng, 0, size), random_between(rng, 1, 2), 1);
            x += random_between(rng, 3, size);
        }
    }
    return c;
}

void write_pbm(const std::string& dir, const char* name, const canvas& c) {
    image_file out = open_image(dir, name, pnm_header("P4", c.cols, c.rows, 0));
    std::vector<unsigned char> row((static_cast<std::size_t>(c.cols) + 7) / 8);
    for (int y = 0; y < c.rows; ++y) {
        std::fill(row.begin(), row.end(), 0);
        const unsigned char* cells = c.cells.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(c.cols);
        for (std::size_t x = 0; x < static_cast<std::size_t>(c.cols); ++x) {
            row[x / 8] = static_cast<unsigned char>(row[x / 8] | (cells[x] << (7 - x % 8)));
        }
        write_row(out, row);
    }
    close_image(out);
}

// ---------------------------------------------------------------------------------------------
// Stripes: the colour changes at every pixel, and the pixel below never has the colour above,
// so every pixel is a run of its own in every mode and each run needs a colour change.

void write_stripes(const std::string& dir, const char* name, int cols, int rows) {
    // Hues of full value and saturation: 24 distinct palette colours, none of them black.
    constexpr int hues = 24;
    image_file out = open_image(dir, name, pnm_header("P6", cols, rows, 255));
    std::vector<unsigned char> row(3 * static_cast<std::size_t>(cols));
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const auto& colour = base_palette[static_cast<std::size_t>(10 + 10 * ((x + 7 * y) % hues))];
            const auto i = 3 * static_cast<std::size_t>(x);
            row[i] = colour.red;
            row[i + 1] = colour.green;
            row[i + 2] = colour.blue;
        }
        write_row(out, row);
    }
    close_image(out);
}

// Colour cycles: 32767 distinct 8-bit colours, the converter's limit, repeated pixel after
// pixel, so that every pixel changes colour and no halving pass is taken. flood8.ppm has the
// colours whose home slots in the colour hash as it was (a fixed multiplicative hash of 65536
// slots with linear probing) fall into one narrow window, so there they formed one cluster;
// cycle8.ppm has random ones, the cost they are compared with.

constexpr int cycle_colours = 32767;

std::vector<std::uint32_t> flood_colours() {
    // Every 8-bit colour by its home slot in the former hash; the lowest homes form the set.
    std::vector<std::uint32_t> by_home[256];
    for (std::uint32_t rgb = 0; rgb < (1U << 24); ++rgb) {
        std::uint64_t key = (std::uint64_t{rgb >> 16} << 32) | (std::uint64_t{(rgb >> 8) & 0xFF} << 16) |
                            (rgb & 0xFF);
        key ^= key >> 29;
        const std::uint64_t home = (key * 0x9E3779B97F4A7C15ULL) >> 48;
        if (home < 256) by_home[home].push_back(rgb);
    }
    std::vector<std::uint32_t> colours;
    for (const auto& bucket : by_home)
        for (const std::uint32_t rgb : bucket)
            if (colours.size() < cycle_colours) colours.push_back(rgb);
    return colours;
}

std::vector<std::uint32_t> random_colours(std::uint64_t seed) {
    random_state rng{mix64(seed ^ 8)};
    std::vector<bool> taken(std::size_t{1} << 24);
    std::vector<std::uint32_t> colours;
    while (colours.size() < cycle_colours) {
        const auto rgb = static_cast<std::uint32_t>(next_random(rng) & 0xFFFFFF);
        if (!taken[rgb]) colours.push_back(rgb);
        taken[rgb] = true;
    }
    return colours;
}

void write_cycle(const std::string& dir, const char* name, int cols, int rows,
                 std::span<const std::uint32_t> colours) {
    image_file out = open_image(dir, name, pnm_header("P6", cols, rows, 255));
    std::vector<unsigned char> row(3 * static_cast<std::size_t>(cols));
    std::size_t next = 0;
    for (int y = 0; y < rows; ++y) {
        for (std::size_t x = 0; x < static_cast<std::size_t>(cols); ++x) {
            const std::uint32_t rgb = colours[next];
            next = next + 1 == colours.size() ? 0 : next + 1;
            row[3 * x] = static_cast<unsigned char>(rgb >> 16);
            row[3 * x + 1] = static_cast<unsigned char>(rgb >> 8);
            row[3 * x + 2] = static_cast<unsigned char>(rgb);
        }
        write_row(out, row);
    }
    close_image(out);
}

// The drawing palette, entry 16 * row + column, for peers that map to a palette image.
void write_palette(const std::string& dir, const char* name) {
    image_file out = open_image(dir, name, pnm_header("P6", 16, 16, 255));
    for (int y = 0; y < 16; ++y) {
        unsigned char row[3 * 16];
        for (int x = 0; x < 16; ++x) {
            const auto& colour = base_palette[static_cast<std::size_t>(16 * y + x)];
            row[3 * x] = colour.red;
            row[3 * x + 1] = colour.green;
            row[3 * x + 2] = colour.blue;
        }
        write_row(out, row);
    }
    close_image(out);
}

// ---------------------------------------------------------------------------------------------
// Detail: icons and lettering scattered over a flat ground, each shape in one of 96 colours
// with its edges antialiased in four levels of coverage, so a few hundred colours in all, runs
// a few pixels long, and a new colour at nearly every shape. Shapes are sampled 4 x 4 times a
// pixel on a grid of eighths of a pixel, in integer arithmetic.

struct rgb_canvas {
    int cols;
    int rows;
    std::vector<unsigned char> samples;
};

constexpr unsigned char detail_ground[3] = {236, 234, 226};

// Paints a shape whose inside test takes a point in eighths of a pixel, over the box x0..x1,
// y0..y1 (pixels, clipped to the canvas).
template <typename Inside>
void paint_shape(rgb_canvas& c, int x0, int y0, int x1, int y1, const unsigned char* colour,
                 Inside inside) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, c.cols - 1);
    y1 = std::min(y1, c.rows - 1);
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            int covered = 0;
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j)
                    covered += inside(std::int64_t{8} * x + 2 * i + 1, std::int64_t{8} * y + 2 * j + 1) ? 1 : 0;
            const int level = (covered + 2) / 4;  // 0 to 4
            if (level == 0) continue;
            unsigned char* p = c.samples.data() + 3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(c.cols) + static_cast<std::size_t>(x));
            for (int k = 0; k < 3; ++k)
                p[k] = static_cast<unsigned char>(detail_ground[k] + (colour[k] - detail_ground[k]) * level / 4);
        }
}

// A stroke from (ax, ay) to (bx, by) of half-width h, all in eighths.
bool near_segment(std::int64_t px, std::int64_t py, std::int64_t ax, std::int64_t ay,
                  std::int64_t bx, std::int64_t by, std::int64_t h) {
    const std::int64_t dx = bx - ax, dy = by - ay;
    const std::int64_t qx = px - ax, qy = py - ay;
    const std::int64_t length2 = dx * dx + dy * dy;
    const std::int64_t t = qx * dx + qy * dy;
    if (length2 == 0 || t <= 0) return qx * qx + qy * qy <= h * h;
    if (t >= length2) return (px - bx) * (px - bx) + (py - by) * (py - by) <= h * h;
    const std::int64_t cross = qx * dy - qy * dx;
    return cross * cross <= h * h * length2;
}

void write_detail(const std::string& dir, const char* name, int cols, int rows,
                  std::uint64_t seed) {
    random_state rng{mix64(seed ^ 9)};
    rgb_canvas c{cols, rows, std::vector<unsigned char>(3 * static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows))};
    for (std::size_t i = 0; i < c.samples.size(); ++i) c.samples[i] = detail_ground[i % 3];
    unsigned char colours[96][3];
    for (auto& colour : colours)
        for (unsigned char& v : colour) v = static_cast<unsigned char>(random_between(rng, 0, 220));
    const int area_units = std::max(1, static_cast<int>(std::int64_t{cols} * rows / (1024 * 1024)));
    // Icons: discs, rings and squares of 3 to 24 pixels' radius.
    for (int i = 0; i < 700 * area_units; ++i) {
        const unsigned char* colour = colours[random_between(rng, 0, 95)];
        const int x = random_between(rng, 0, cols - 1), y = random_between(rng, 0, rows - 1);
        const std::int64_t cx = 8 * std::int64_t{x} + random_between(rng, 0, 7);
        const std::int64_t cy = 8 * std::int64_t{y} + random_between(rng, 0, 7);
        const std::int64_t r = random_between(rng, 24, 192);
        const std::int64_t inner = r - random_between(rng, 8, 24);
        const int box = static_cast<int>(r / 8) + 1;
        switch (random_between(rng, 0, 2)) {
        case 0:
            paint_shape(c, x - box, y - box, x + box, y + box, colour, [&](std::int64_t px, std::int64_t py) {
                return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r;
            });
            break;
        case 1:
            paint_shape(c, x - box, y - box, x + box, y + box, colour, [&](std::int64_t px, std::int64_t py) {
                const std::int64_t d = (px - cx) * (px - cx) + (py - cy) * (py - cy);
                return d <= r * r && d >= inner * inner;
            });
            break;
        default:
            paint_shape(c, x - box, y - box, x + box, y + box, colour, [&](std::int64_t px, std::int64_t py) {
                return px >= cx - r && px <= cx + r && py >= cy - r && py <= cy + r;
            });
            break;
        }
    }
    // Lettering: lines of glyphs, each a few strokes 1 to 3 pixels wide.
    for (int line = 0; line < 120 * area_units; ++line) {
        const unsigned char* colour = colours[random_between(rng, 0, 95)];
        int x = random_between(rng, 0, cols - 1);
        const int y = random_between(rng, 0, rows - 1);
        const int height = random_between(rng, 7, 18);
        const int glyphs = random_between(rng, 4, 30);
        const std::int64_t half = random_between(rng, 4, 12);
        for (int g = 0; g < glyphs; ++g) {
            const int width = height * random_between(rng, 4, 8) / 10;
            for (int stroke = random_between(rng, 1, 3); stroke > 0; --stroke) {
                const std::int64_t ax = 8 * std::int64_t{x} + random_between(rng, 0, 8 * width);
                const std::int64_t ay = 8 * std::int64_t{y} + random_between(rng, 0, 8 * height);
                const std::int64_t bx = 8 * std::int64_t{x} + random_between(rng, 0, 8 * width);
                const std::int64_t by = 8 * std::int64_t{y} + random_between(rng, 0, 8 * height);
                paint_shape(c, x - 2, y - 2, x + width + 2, y + height + 2, colour,
                            [&](std::int64_t px, std::int64_t py) {
                                return near_segment(px, py, ax, ay, bx, by, half);
                            });
            }
            x += width + random_between(rng, 1, 4);
        }
    }
    image_file out = open_image(dir, name, pnm_header("P6", cols, rows, 255));
    write_row(out, c.samples);
    close_image(out);
}

constexpr const char* usage_text =
    "usage: quorvec-bench-generate [-seed N] DIR | -read FILE\n"
    "-read FILE reads the whole of FILE into memory and exits: the floor of reading an image.\n"
    "writes into DIR: photo8.ppm (8000x6000), photo8-crop.ppm (its 2000x1500 centre),\n"
    "photo8-tiny.ppm (its 500x400 centre), photo8-small.ppm (2000x1500),\n"
    "photo16.ppm (4000x3000, maxval 65535), photo16-tiny.ppm (its 500x400 centre),\n"
    "poster.ppm (8000x6000), poster-tiny.ppm (its 500x400 centre), stripes.ppm\n"
    "(4000x3000), lineart.pbm (8000x6000), a0.pbm (20480x28672 line art, an A0 sheet at\n"
    "600 dpi), photo8-large.ppm (16000x8000), detail.ppm (4096x4096 icons and lettering),\n"
    "palette.ppm (the drawing palette, 16x16), flood8.ppm and cycle8.ppm (1000x1000,\n"
    "each cycling through 32767 colours)\n";

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t seed = 1;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-read" && i + 1 < argc) {
            // The floor of reading an image: the whole file into memory, nothing more.
            std::FILE* file = std::fopen(argv[++i], "rb");
            if (file == nullptr) fail("cannot open the file to read");
            std::size_t size = std::size_t{1} << 20, used = 0;
            auto* data = static_cast<unsigned char*>(std::malloc(size));
            for (std::size_t got; data != nullptr &&
                                  (got = std::fread(data + used, 1, size - used, file)) > 0;) {
                used += got;
                if (used == size) data = static_cast<unsigned char*>(std::realloc(data, size *= 2));
            }
            std::fclose(file);
            if (data == nullptr) fail("out of memory");
            std::free(data);
            return 0;
        }
        if (arg == "-seed" && i + 1 < argc) {
            char* end = nullptr;
            seed = std::strtoull(argv[++i], &end, 10);
            if (*end != '\0') fail("-seed needs a whole number");
        } else if (dir.empty() && !arg.empty() && arg[0] != '-') {
            dir = arg;
        } else {
            std::fputs(usage_text, stderr);
            return 2;
        }
    }
    if (dir.empty()) {
        std::fputs(usage_text, stderr);
        return 2;
    }

    write_palette(dir, "palette.ppm");
    write_photo(dir, "photo8.ppm", whole(8000, 6000), 255, seed);
    write_photo(dir, "photo8-crop.ppm", centre_crop(8000, 6000, 2000, 1500), 255, seed);
    write_photo(dir, "photo8-tiny.ppm", centre_crop(8000, 6000, 500, 400), 255, seed);
    write_photo(dir, "photo8-small.ppm", whole(2000, 1500), 255, seed);
    write_photo(dir, "photo16.ppm", whole(4000, 3000), 65535, seed);
    write_photo(dir, "photo16-tiny.ppm", centre_crop(4000, 3000, 500, 400), 65535, seed);
    {
        std::vector<unsigned char> colours;
        const canvas poster = paint_poster(8000, 6000, seed, colours);
        write_poster(dir, "poster.ppm", poster, colours, whole(8000, 6000));
        write_poster(dir, "poster-tiny.ppm", poster, colours, centre_crop(8000, 6000, 500, 400));
    }
    write_stripes(dir, "stripes.ppm", 4000, 3000);
    write_pbm(dir, "lineart.pbm", paint_lineart(8000, 6000, seed));
    write_cycle(dir, "flood8.ppm", 1000, 1000, flood_colours());
    write_cycle(dir, "cycle8.ppm", 1000, 1000, random_colours(seed));
    write_pbm(dir, "a0.pbm", paint_lineart(20480, 28672, seed));
    write_photo(dir, "photo8-large.ppm", whole(16000, 8000), 255, seed);
    write_detail(dir, "detail.ppm", 4096, 4096, seed);
    return 0;
}
