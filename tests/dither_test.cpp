// Tests of -dither: error diffusion worked by hand on small pictures, the converter's pictures
// against a plain implementation of the rule for every palette option, maxval and form, and
// the messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "dither.h"
#include "encoders.h"
#include "palette.h"
#include "support.h"
#include "support_drawing.h"

namespace {

// The labels error diffusion gives a grey picture (maxval 255) against the first palette_size
// entries of the unswapped palette.
std::vector<int> dithered_labels(int cols, int rows, const std::vector<int>& greys,
                                 int palette_size) {
    std::vector<pixel> pixels;
    for (const int v : greys) {
        const auto p = static_cast<pixval>(v);
        pixels.push_back({p, p, p});
    }
    compact_image* image = read_compact(make_pnm('5', 255, cols, rows, pixels));
    dither_state state;
    start_dither(state, *image, std::span(base_palette).first(static_cast<std::size_t>(palette_size)));
    std::vector<unsigned char> row(static_cast<std::size_t>(cols));
    std::vector<int> labels;
    for (int y = 0; y < rows; ++y) {
        dither_row(state, row.data());
        labels.insert(labels.end(), row.begin(), row.end());
    }
    pm_freeimage(image);
    return labels;
}

// With the eight colours, a grey stays grey (black 0 and white 7 are the nearest), so every
// step is one number: black below 128, white from 128. e is the carried value in sixteenths,
// w = c + floor((e + 8) / 16), d = w - 0 or w - 255.
TEST(Dither, WorkedByHand) {
    const struct {
        const char* name;
        int cols;
        int rows;
        std::vector<int> greys;
        std::vector<int> labels;
    } cases[] = {
        // Row 0, left to right. 100: w 100, black, d 100; 700 to the right, 500 below, 100
        // below right (300 below left falls off the left edge).
        // 200: e 700, w 200 + floor(708/16) = 244, white, d -11; -77 to the right, below left
        // 500 - 33 = 467, below 100 - 55 = 45, below right -11.
        // 50: e -77, w 50 + floor(-69/16) = 45, black, d 45; below left 45 + 135 = 180, below
        // -11 + 225 = 214 (the right share and below right fall off the right edge).
        // Row 1, right to left, from the errors 467, 180, 214. 150: e 214, w 150 + 13 = 163,
        // white, d -92; -644 to the left, -460 and -276 below (nothing uses them).
        // 156: e 180 - 644 = -464, w 156 + floor(-456/16) = 156 - 29 = 127, black, d 127
        // (truncating toward 0 would give 128, white); 889 to the left.
        // 60: e 467 + 889 = 1356, w 60 + floor(1364/16) = 145, white. Left to right, row 1
        // would give 89 (black) then 206 (white) instead.
        {"3 x 2", 3, 2, {100, 200, 50, 60, 156, 150}, {0, 7, 0, 7, 0, 7}},
        // 120: black, d 120, 840 to the right. 250: w 250 + 53 = 303, clamped to 255: white,
        // d 0. 120: black again, d 120. 130: w 130 + 53 = 183, white, d -72, -504 to the right.
        // 10: w 10 + floor(-496/16) = -21, clamped to 0: black, d 0. 130: white. Without the
        // clamps the third and the last pixel would change.
        {"clamps", 6, 1, {120, 250, 120, 130, 10, 130}, {0, 7, 0, 7, 0, 7}},
        // Serpentine: row 1 starts at the right. 100: black, d 100, 700 to the right, 500
        // below, 100 below right. 100: w 100 + 44 = 144, white, d -111; below left
        // 500 - 333 = 167, below 100 - 555 = -455. Row 1 from the right: 100 + floor(-447/16)
        // = 72, black, d 72, 504 to the left; then 100 + floor((167 + 504 + 8)/16) = 142,
        // white. Left to right it would be 110 then 120, both black.
        {"serpentine", 2, 2, {100, 100, 100, 100}, {0, 7, 7, 0}},
        // One column: every share but the one straight below falls off an edge. 40: black,
        // d 40, 200 below. 114 + floor(208/16) = 127: black, d 127, 635 below. Any share of
        // the first pixel kept (40, 120 or 280) would make the second 129 or more, white.
        // 114 + floor(643/16) = 154: white.
        {"edges", 1, 3, {40, 114, 114}, {0, 0, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dithered_labels(c.cols, c.rows, c.greys, 8), c.labels);
    }
}

// The drawing of the 3 x 2 picture, byte for byte: colour 7 at the top middle, then the two
// outer pixels of the bottom row.
TEST(Dither, WorkedDrawing) {
    const std::vector<int> greys = {100, 200, 50, 60, 156, 150};
    std::vector<pixel> pixels;
    for (const int v : greys) pixels.push_back({pixval(v), pixval(v), pixval(v)});
    const run_result r =
        run_program(quorvec_path(), {"-8", "-d"}, make_pnm('2', 255, 3, 2, pixels));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == slide_header(2, 1, 20000000) +
                             words({0xFF07, 1, 1, 1, 1, 0, 0, 0, 0, 2, 0, 2, 0, 0xFC00}));
    EXPECT_EQ(r.err, "quorvec: dithering to the drawing palette...\n"
                     "quorvec: wrote 3 vectors in 1 colour (1 colour change), 50% of the "
                     "pixels background, 59 bytes\n");
}

// Rows dithered on helpers, each row cut into pieces, are the rows of one thread: pieces of
// noise (the first pass of nearly every piece is wrong near its start), saturated blocks
// (clamps at piece edges), a flat grey (errors that repeat along the row), 16-bit and bitmap
// samples with pieces starting inside a byte, flat columns beside noise (pieces whose speeds
// differ, so that their columns move), into room for every row and into a ring of four.
TEST(Dither, RowsOnHelpersAreTheRowsOfOneThread) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> sample(0, 255);
    const auto picture = [&](int cols, int rows, const auto& colour) {
        std::vector<pixel> px;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) px.push_back(colour(x, y));
        return px;
    };
    const auto noise = [&](int, int) {
        return pixel{static_cast<pixval>(sample(random)), static_cast<pixval>(sample(random)),
                     static_cast<pixval>(sample(random))};
    };
    const auto blocks = [](int x, int y) {
        const pixval v = ((x / 37 + y / 5) % 3) == 0 ? 255 : ((x / 53) % 2) * 250;
        return pixel{v, static_cast<pixval>(255 - v), static_cast<pixval>(x % 256)};
    };
    const auto grey = [](int, int) { return pixel{131, 131, 131}; };
    const auto ramp = [](int x, int y) {
        const auto v = static_cast<pixval>((x * 65535 / 1199 + y * 977) % 65536);
        return pixel{v, v, v};
    };
    const auto dots = [](int x, int y) {
        return pixel{static_cast<pixval>((x * 7 + y) % 3 == 0 ? 0 : 1), 0, 0};
    };
    // Cheap columns beside dear ones, so that the pieces' columns move from share to share.
    const auto flat_then_noise = [&](int x, int y) {
        return x < 1000 ? pixel{131, 131, 131} : noise(x, y);
    };
    const struct {
        const char* name;
        std::string image;
        int palette_size;
    } cases[] = {
        {"noise", make_pnm('6', 255, 1100, 24, picture(1100, 24, noise)), 256},
        {"noise, eight colours", make_pnm('6', 255, 1300, 12, picture(1300, 12, noise)), 8},
        {"saturated blocks", make_pnm('6', 255, 2000, 16, picture(2000, 16, blocks)), 256},
        {"flat grey", make_pnm('6', 255, 1500, 9, picture(1500, 9, grey)), 8},
        {"16-bit grey", make_pnm('5', 65535, 1200, 10, picture(1200, 10, ramp)), 256},
        {"bitmap", make_pnm('4', 1, 1030, 11, picture(1030, 11, dots)), 256},
        {"one row", make_pnm('6', 255, 2100, 1, picture(2100, 1, noise)), 256},
        {"flat, then noise", make_pnm('6', 255, 1600, 90, picture(1600, 90, flat_then_noise)),
         256},
    };
    for (const auto& c : cases) {
        compact_image* image = read_compact(c.image);
        ASSERT_NE(image, nullptr) << c.name;
        const auto palette =
            std::span(base_palette).first(static_cast<std::size_t>(c.palette_size));
        const auto cols = static_cast<std::size_t>(image->cols);
        std::vector<unsigned char> serial(cols * static_cast<std::size_t>(image->rows));
        {
            dither_state state;
            start_dither(state, *image, palette);
            for (int y = 0; y < image->rows; ++y)
                dither_row(state, serial.data() + cols * static_cast<std::size_t>(y));
        }
        // Also with rounds of pieces ended as when they are too slow, from a row: the first
        // row, the second, the middle and the last, once (half the pieces go on) or until one
        // helper goes on alone, to the end or for a stretch of a few rows before all the
        // pieces go on; and with the pieces' columns shared out again every few rows (at least
        // one a piece).
        const int rows = image->rows;
        struct run {
            int helpers;
            int ring;
            int slow_from;
            int share_rows;
            int stretch_rows;
            int slow_rounds;
        };
        std::vector<run> runs;
        for (const int helpers : {1, 2, 3, 4, 7})
            for (const int ring : {rows, 4}) runs.push_back({helpers, ring, rows, 0, 0, 1});
        for (const int helpers : {2, 4, 7})
            for (const int from : {0, 1, rows / 2, rows - 1})
                for (const int stretch : {0, 1, 3})
                    for (const int slow_rounds : {1, 3})
                        runs.push_back({helpers, 4, from, 0, stretch, slow_rounds});
        for (const int helpers : {2, 3, 6})
            for (const int share : {1, 5}) runs.push_back({helpers, 4, rows, share, 0, 1});
        runs.push_back({4, 4, rows / 2, 1, 2, 2});
        runs.push_back({1, 4, 1, 0, 1, 1});
        runs.push_back({5, 4, 1, 0, 2, 9});
        for (const run& r : runs) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(r.helpers) +
                         " helpers, ring of " + std::to_string(r.ring) + ", " +
                         std::to_string(r.slow_rounds) + " slow rounds from " +
                         std::to_string(r.slow_from) + ", stretch of " +
                         std::to_string(r.stretch_rows) + " rows, shares of " +
                         std::to_string(r.share_rows) + " rows");
            dither_state state;
            start_dither(state, *image, palette);
            std::vector<unsigned char> room(cols * static_cast<std::size_t>(r.ring));
            dithered_rows made(state, room.data(), r.ring, r.helpers, r.slow_from, r.share_rows,
                               r.stretch_rows, r.slow_rounds);
            EXPECT_TRUE(made.ahead());
            for (int y = 0; y < rows; ++y) {
                made.wait_for(y + 1);
                const unsigned char* want = serial.data() + cols * static_cast<std::size_t>(y);
                ASSERT_EQ(std::memcmp(made.row(y), want, cols), 0) << "row " << y;
                made.release(y + 1);
            }
        }
        // A scan that stops early ends the helpers, whatever rows they are at.
        for (const int helpers : {2, 4}) {
            dither_state state;
            start_dither(state, *image, palette);
            std::vector<unsigned char> room(cols * 4);
            dithered_rows made(state, room.data(), 4, helpers);
            made.wait_for(1);
        }
        pm_freeimage(image);
    }
}

TEST(Dither, NearestEntryIsExact) {
    // Every colour on a grid through the cube, and the corners of cells, against all entries.
    // One state for every palette: starting it again must forget the tables of the one before.
    dither_state state;
    for (const int palette_size : {256, 8}) {
        for (const int background : {-1, 7, 200}) {
            const palette_table palette = drawing_palette(background);
            compact_image* image = read_compact(make_ppm(1, 1, 255, {{0, 0, 0}}));
            start_dither(state, *image,
                         std::span(palette).first(static_cast<std::size_t>(palette_size)));
            pm_freeimage(image);
            for (int r = 0; r < 256; r += 7)
                for (int g = 0; g < 256; g += 5)
                    for (int b = 0; b < 256; b += 3) {
                        int best = 0x30000;
                        int choice = 0;
                        for (int j = 0; j < palette_size; ++j) {
                            const palette_colour& e = palette[static_cast<std::size_t>(j)];
                            const int d = (r - e.red) * (r - e.red) +
                                          (g - e.green) * (g - e.green) +
                                          (b - e.blue) * (b - e.blue);
                            if (d < best) {
                                best = d;
                                choice = j;
                            }
                        }
                        ASSERT_EQ(nearest_entry(state.nearest, r, g, b), choice)
                            << r << " " << g << " " << b << " size " << palette_size
                            << " background " << background;
                    }
        }
    }
}

TEST(Dither, TablesKeptOnlyForTheSamePalette) {
    // Each state, started after one ended, may take its tables: only the same entries may keep
    // them. Between the palettes: the same, a background swap, fewer of the same entries.
    const struct {
        int palette_size;
        int background;
    } palettes[] = {{256, -1}, {256, -1}, {256, 200}, {256, -1}, {8, -1}, {256, -1}, {8, 7}};
    compact_image* image = read_compact(make_ppm(1, 1, 255, {{0, 0, 0}}));
    for (const auto& p : palettes) {
        const palette_table palette = drawing_palette(p.background);
        dither_state state;
        start_dither(state, *image,
                     std::span(palette).first(static_cast<std::size_t>(p.palette_size)));
        for (int r = 1; r < 256; r += 11)
            for (int g = 2; g < 256; g += 13)
                for (int b = 3; b < 256; b += 9) {
                    int best = 0x30000;
                    int choice = 0;
                    for (int j = 0; j < p.palette_size; ++j) {
                        const palette_colour& e = palette[static_cast<std::size_t>(j)];
                        const int d = (r - e.red) * (r - e.red) + (g - e.green) * (g - e.green) +
                                      (b - e.blue) * (b - e.blue);
                        if (d < best) {
                            best = d;
                            choice = j;
                        }
                    }
                    ASSERT_EQ(nearest_entry(state.nearest, r, g, b), choice)
                        << r << " " << g << " " << b << " size " << p.palette_size
                        << " background " << p.background;
                }
    }
    pm_freeimage(image);
}

// The rule written out plainly: the whole image's errors in one table, every share checked
// against the edges, the nearest entry by a search over all of them.
struct reference_options {
    int background = -1;
    int palette_size = 256;
};

// The reference's palette: the drawing palette after the background swap.
palette_table reference_palette(reference_options options) {
    palette_table palette = base_palette;
    if (options.background > 0) {
        const auto b = static_cast<std::size_t>(options.background);
        palette[0] = palette[b];
        palette[b] = {0, 0, 0};
    }
    return palette;
}

// The label of every pixel, row by row from the top.
std::vector<int> reference_labels(const compact_image& image, reference_options options) {
    const palette_table palette = reference_palette(options);
    const int cols = image.cols;
    const int rows = image.rows;
    std::vector<int> error(static_cast<std::size_t>(cols * rows * 3), 0);
    std::vector<int> label(static_cast<std::size_t>(cols * rows), 0);
    const auto at = [&](int x, int y) { return static_cast<std::size_t>(y * cols + x); };
    const auto floor16 = [](int v) { return v >= 0 ? v / 16 : -((-v + 15) / 16); };
    for (int y = 0; y < rows; ++y) {
        const int step = y % 2 == 0 ? 1 : -1;
        for (int i = 0; i < cols; ++i) {
            const int x = step == 1 ? i : cols - 1 - i;
            const pixel p = compact_pixel(image, image.row[y], x);
            const unsigned c[3] = {p.r * 255U / image.maxval, p.g * 255U / image.maxval,
                                   p.b * 255U / image.maxval};
            int w[3];
            for (int k = 0; k < 3; ++k) {
                w[k] = static_cast<int>(c[k]) + floor16(error[at(x, y) * 3 + k] + 8);
                if (w[k] < 0) w[k] = 0;
                if (w[k] > 255) w[k] = 255;
            }
            int best = 0x30000;
            int choice = 0;
            for (int j = 0; j < options.palette_size; ++j) {
                const palette_colour& e = palette[static_cast<std::size_t>(j)];
                const int d = (w[0] - e.red) * (w[0] - e.red) + (w[1] - e.green) * (w[1] - e.green) +
                              (w[2] - e.blue) * (w[2] - e.blue);
                if (d < best) {
                    best = d;
                    choice = j;
                }
            }
            label[at(x, y)] = choice;
            const palette_colour& e = palette[static_cast<std::size_t>(choice)];
            const int d[3] = {w[0] - e.red, w[1] - e.green, w[2] - e.blue};
            const auto share = [&](int sx, int sy, int weight) {
                if (sx < 0 || sx >= cols || sy >= rows) return;
                for (int k = 0; k < 3; ++k) error[at(sx, sy) * 3 + k] += weight * d[k];
            };
            share(x + step, y, 7);
            share(x - step, y + 1, 3);
            share(x, y + 1, 5);
            share(x + step, y + 1, 1);
        }
    }
    return label;
}

// The reference's picture: each pixel in its label's colour.
std::string reference_picture(const compact_image& image, reference_options options) {
    const palette_table palette = reference_palette(options);
    std::string out =
        "P6\n" + std::to_string(image.cols) + " " + std::to_string(image.rows) + "\n255\n";
    for (const int l : reference_labels(image, options)) {
        const palette_colour& e = palette[static_cast<std::size_t>(l)];
        out += static_cast<char>(e.red);
        out += static_cast<char>(e.green);
        out += static_cast<char>(e.blue);
    }
    return out;
}

// The image as the converter reads it: transparency composited over background (0 to 255).
compact_image* read_over(const std::string& bytes, const palette_colour& background) {
    std::FILE* file = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    if (file == nullptr) throw std::runtime_error("fmemopen failed");
    image_header header;
    compact_image* image = pm_readimagepixels(pm_readimageheader(file, &header), background.red,
                                              background.green, background.blue);
    std::fclose(file);
    return image;
}

// A soft gradient with a little noise in each component, on maxval's scale.
std::vector<std::uint16_t> photo_samples(int cols, int rows, int channels, int maxval,
                                         unsigned seed) {
    std::vector<std::uint16_t> samples;
    unsigned state = seed;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            for (int k = 0; k < channels; ++k) {
                state = state * 1103515245U + 12345U;
                const double base = (k % 3 == 0)   ? double(x) / (cols - 1)
                                    : (k % 3 == 1) ? double(y) / (rows - 1)
                                                   : double(x + y) / (cols + rows - 2);
                const double noise = static_cast<double>((state >> 16) % 101) / 1000.0 - 0.05;
                double v = (base * 0.9 + 0.05 + noise) * maxval;
                v = v < 0 ? 0 : v > maxval ? maxval : v;
                samples.push_back(static_cast<std::uint16_t>(v));
            }
    return samples;
}

sample_image photo(int cols, int rows, int channels, int maxval, unsigned seed) {
    return {cols, rows, channels, photo_samples(cols, rows, channels, maxval, seed)};
}

// Alpha: the photograph's colours with every alpha from transparent to opaque.
sample_image photo_with_alpha(int cols, int rows) {
    sample_image image = photo(cols, rows, 3, 255, 11);
    std::vector<std::uint16_t> samples;
    for (std::size_t i = 0; i < image.samples.size() / 3; ++i) {
        samples.insert(samples.end(), image.samples.begin() + 3 * i, image.samples.begin() + 3 * i + 3);
        samples.push_back(static_cast<std::uint16_t>(i * 37 % 256));
    }
    image.channels = 4;
    image.samples = samples;
    return image;
}

// A row of enough pixels is diffused in two runs, the second again from the first's last error:
// widths on either side of the least that is split, odd ones, and pictures whose second run
// is wrong for long (a flat grey in eight colours repeats its pattern along the row, shifted)
// or near the clamps (saturated steps).
TEST(Dither, RowsInTwoRunsFollowTheRule) {
    const auto steps = [](int cols, int rows) {
        sample_image image{cols, rows, 3, {}};
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                const auto v = static_cast<std::uint16_t>((x / 7 + y) % 2 == 0 ? 255 : 0);
                image.samples.insert(image.samples.end(),
                                     {v, static_cast<std::uint16_t>(255 - v),
                                      static_cast<std::uint16_t>(x * 255 / (cols - 1))});
            }
        return image;
    };
    const auto grey = [](int cols, int rows) {
        return sample_image{cols, rows, 1,
                            std::vector<std::uint16_t>(static_cast<std::size_t>(cols * rows), 131)};
    };
    const struct {
        const char* name;
        sample_image picture;
        int palette_size;
    } cases[] = {
        {"63 columns, in one run", photo(63, 6, 3, 255, 21), 256},
        {"64 columns", photo(64, 6, 3, 255, 22), 256},
        {"65 columns", photo(65, 6, 3, 255, 23), 256},
        {"201 columns", photo(201, 7, 3, 255, 24), 256},
        {"flat grey, eight colours", grey(300, 6), 8},
        {"saturated steps", steps(257, 6), 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        compact_image* image = read_compact(encode_pnm(c.picture, 255));
        ASSERT_NE(image, nullptr);
        const std::vector<int> expected = reference_labels(*image, {-1, c.palette_size});
        dither_state state;
        start_dither(state, *image,
                     std::span(base_palette).first(static_cast<std::size_t>(c.palette_size)));
        const auto cols = static_cast<std::size_t>(image->cols);
        std::vector<unsigned char> row(cols);
        for (int y = 0; y < image->rows; ++y) {
            dither_row(state, row.data());
            for (std::size_t x = 0; x < cols; ++x)
                ASSERT_EQ(row[x], expected[static_cast<std::size_t>(y) * cols + x])
                    << "row " << y << ", column " << x;
        }
        pm_freeimage(image);
    }
}

TEST(Dither, PicturesFollowTheRuleInEveryMode) {
    const struct {
        const char* name;
        std::string image;
        std::vector<std::string> args;
        reference_options options;
    } cases[] = {
        {"colour", encode_pnm(photo(29, 17, 3, 255, 1), 255), {}, {}},
        {"-8", encode_pnm(photo(29, 17, 3, 255, 2), 255), {"-8"}, {-1, 8}},
        {"-white", encode_pnm(photo(29, 17, 3, 255, 3), 255), {"-white"}, {7, 256}},
        {"-background 5", encode_pnm(photo(29, 17, 3, 255, 4), 255), {"-background", "5"}, {5, 256}},
        {"-8 -background 200", encode_pnm(photo(29, 17, 3, 255, 5), 255),
         {"-8", "-background", "200"}, {200, 8}},
        {"-8 -white", encode_pnm(photo(29, 17, 3, 255, 6), 255), {"-8", "-white"}, {7, 8}},
        {"maxval 1 colour", encode_pnm(photo(23, 13, 3, 1, 7), 1), {}, {}},
        {"maxval 1 bitmap", encode_pnm(photo(23, 13, 1, 1, 8), 1), {"-white"}, {7, 256}},
        {"maxval 65535", encode_pnm(photo(23, 13, 3, 65535, 9), 65535), {}, {}},
        {"maxval 100", encode_pnm(photo(23, 13, 3, 100, 10), 100), {"-8"}, {-1, 8}},
        {"grey", encode_pnm(photo(23, 13, 1, 255, 12), 255), {}, {}},
        {"grey 16-bit", encode_pnm(photo(23, 13, 1, 1000, 13), 1000), {"-background", "250"},
         {250, 256}},
        {"alpha", encode_pam(photo_with_alpha(23, 13), "RGB_ALPHA", 255), {}, {}},
        {"alpha -white", encode_pam(photo_with_alpha(23, 13), "RGB_ALPHA", 255), {"-white"},
         {7, 256}},
        // Far more than 32767 colours: nothing is halved.
        {"many colours", encode_pnm(photo(200, 200, 3, 65535, 14), 65535), {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        palette_table palette = base_palette;
        if (c.options.background > 0) palette[0] = base_palette[static_cast<std::size_t>(c.options.background)];
        compact_image* image = read_over(c.image, palette[0]);
        const std::string expected = reference_picture(*image, c.options);
        const std::string size[] = {"-size", std::to_string(image->cols),
                                    std::to_string(image->rows)};
        pm_freeimage(image);
        std::vector<std::string> view_args;
        for (const std::string& a : c.args)
            if (a != "-8") view_args.push_back(a);
        view_args.insert(view_args.end(), std::begin(size), std::end(size));
        for (const std::string mode : {"", "-poly", "-kvf"}) {
            SCOPED_TRACE(mode);
            std::vector<std::string> args = c.args;
            args.push_back("-dither");
            if (!mode.empty()) args.push_back(mode);
            const run_result drawing = run_program(quorvec_path(), args, c.image);
            ASSERT_EQ(drawing.status, 0) << drawing.err;
            EXPECT_EQ(drawing.err.find("colourmap"), std::string::npos) << drawing.err;
            const run_result view = run_program(quorvec_view_path(), view_args, drawing.out);
            ASSERT_EQ(view.status, 0) << view.err;
            EXPECT_TRUE(view.out == expected) << "the picture differs from the rule's";
        }
    }
}

}  // namespace
