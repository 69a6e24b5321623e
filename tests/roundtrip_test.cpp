// The converter and the viewer together: the picture of a drawing is the image in its palette
// colours, pixel for pixel, in every mode and with every palette option.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "palette.h"
#include "support.h"
#include "support_drawing.h"

namespace {

struct image {
    int cols;
    int rows;
    int maxval;
    std::vector<pixel> pixels;  // row by row from the top
};

struct palette_choice {
    int background;    // -1 for none
    int palette_size;  // 256, or 8
};

// What the drawing should show, computed from first principles: the image brought under 32767
// colours by halving maxval, each colour on the 8-bit scale matched to the nearest of the first
// palette_size entries of the swapped palette (the lowest entry on a tie), drawn in that entry's
// colour. Background pixels match entry 0 and show its colour.
std::string expected_picture(const image& img, palette_choice choice, int repeat_x = 1) {
    std::vector<pixel> pixels = img.pixels;
    unsigned maxval = static_cast<unsigned>(img.maxval);
    for (;;) {
        std::vector<std::uint64_t> colours;
        for (const pixel& p : pixels) colours.push_back(pixel_key(p));
        std::sort(colours.begin(), colours.end());
        if (std::unique(colours.begin(), colours.end()) - colours.begin() <= 32767) break;
        const unsigned halved = maxval / 2;
        for (pixel& p : pixels)
            for (pixval* v : {&p.r, &p.g, &p.b})
                *v = static_cast<pixval>((halved * *v + maxval / 2) / maxval);
        maxval = halved;
    }

    palette_table palette = base_palette;
    if (choice.background > 0) {
        const auto swapped = static_cast<std::size_t>(choice.background);
        palette[0] = palette[swapped];
        palette[swapped] = {0, 0, 0};
    }
    const auto eight_bit = [&](unsigned v) {
        return static_cast<int>(maxval == 255 ? v : v * 255 / maxval);
    };
    std::unordered_map<std::uint64_t, std::size_t> matched;
    std::string out = "P6\n" + std::to_string(img.cols * repeat_x) + " " +
                      std::to_string(img.rows) + "\n255\n";
    for (const pixel& p : pixels) {
        auto [it, fresh] = matched.try_emplace(pixel_key(p), 0);
        if (fresh) {
            const int r = eight_bit(p.r);
            const int g = eight_bit(p.g);
            const int b = eight_bit(p.b);
            int best = 0x30000;
            for (std::size_t j = 0; j < static_cast<std::size_t>(choice.palette_size); ++j) {
                const palette_colour& e = palette[j];
                const int d = (r - e.red) * (r - e.red) + (g - e.green) * (g - e.green) +
                              (b - e.blue) * (b - e.blue);
                if (d < best) {
                    best = d;
                    it->second = j;
                }
            }
        }
        const palette_colour& c = palette[it->second];
        for (int k = 0; k < repeat_x; ++k) {
            out += static_cast<char>(c.red);
            out += static_cast<char>(c.green);
            out += static_cast<char>(c.blue);
        }
    }
    return out;
}

// True when every pixel of the picture shows the colour of entry 0: the drawing has no records.
bool all_background(const std::string& picture, const image& img, palette_choice choice) {
    const std::size_t header = ("P6\n" + std::to_string(img.cols) + " " +
                                std::to_string(img.rows) + "\n255\n")
                                   .size();
    const palette_colour background =
        choice.background > 0 ? base_palette[static_cast<std::size_t>(choice.background)]
                              : base_palette[0];
    for (std::size_t i = header; i < picture.size(); i += 3)
        if (static_cast<unsigned char>(picture[i]) != background.red ||
            static_cast<unsigned char>(picture[i + 1]) != background.green ||
            static_cast<unsigned char>(picture[i + 2]) != background.blue)
            return false;
    return true;
}

struct option_set {
    std::vector<std::string> args;
    palette_choice choice;
};

const std::vector<option_set>& palette_options() {
    static const std::vector<option_set> sets = {
        {{}, {-1, 256}},
        {{"-white"}, {7, 256}},
        {{"-background", "5"}, {5, 256}},
        {{"-background", "0"}, {0, 256}},
        {{"-background", "250"}, {250, 256}},
        {{"-8"}, {-1, 8}},
        {{"-8", "-white"}, {7, 8}},
        {{"-8", "-background", "200"}, {200, 8}},
    };
    return sets;
}

// The viewer takes the converter's background options, not its palette size.
std::vector<std::string> background_args(const option_set& set) {
    std::vector<std::string> args;
    for (const std::string& a : set.args)
        if (a != "-8") args.push_back(a);
    return args;
}

// The picture an SVG document of the viewer's shows at scale 1, as a P6 picture: its background
// rectangle, then each path's rectangles of whole units ("M x y h w v h h -w z") in its fill.
// Empty when the document is not in that form.
std::string svg_picture(const std::string& svg) {
    int width = 0;
    int height = 0;
    unsigned background = 0;
    const std::size_t rect = svg.find("<rect ");
    if (rect == std::string::npos ||
        std::sscanf(svg.c_str() + rect, "<rect width=\"%d\" height=\"%d\" fill=\"#%6x\"/>",
                    &width, &height, &background) != 3)
        return {};
    std::vector<unsigned> units(static_cast<std::size_t>(width) * static_cast<std::size_t>(height),
                                background);
    for (std::size_t at = svg.find("<path ", rect); at != std::string::npos;
         at = svg.find("<path ", at + 1)) {
        unsigned fill = 0;
        int used = 0;
        if (std::sscanf(svg.c_str() + at, "<path fill=\"#%6x\" d=\"%n", &fill, &used) != 1 ||
            used == 0)
            return {};
        const char* d = svg.c_str() + at + used;
        int x = 0, y = 0, w = 0, h = 0, back = 0, n = 0;
        while (std::sscanf(d, "M%d %dh%dv%dh%dz%n", &x, &y, &w, &h, &back, &n) == 5) {
            if (back != -w || w < 0 || h < 0) return {};
            for (int row = std::max(y, 0); row < std::min(y + h, height); ++row)
                for (int col = std::max(x, 0); col < std::min(x + w, width); ++col)
                    units[static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                          static_cast<std::size_t>(col)] = fill;
            d += n;
        }
        if (*d != '"') return {};
    }
    std::string out =
        "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (const unsigned v : units) {
        out += static_cast<char>(v >> 16);
        out += static_cast<char>((v >> 8) & 0xFF);
        out += static_cast<char>(v & 0xFF);
    }
    return out;
}

// Converts img in each mode with each option set, views the drawing with the same background
// choice, and compares the picture with the expected one.
void check_round_trip(const image& img, const std::vector<option_set>& sets) {
    const std::string ppm = make_ppm(img.cols, img.rows, img.maxval, img.pixels);
    const std::string size[] = {"-size", std::to_string(img.cols), std::to_string(img.rows)};
    for (const option_set& set : sets) {
        const std::string expected = expected_picture(img, set.choice);
        const bool empty = all_background(expected, img, set.choice);
        for (const std::string mode : {"", "-poly", "-kvf"}) {
            std::vector<std::string> convert_args = set.args;
            if (!mode.empty()) convert_args.insert(convert_args.begin(), mode);
            std::vector<std::string> view_args = background_args(set);
            // A KVF file has no extent, and an empty slide is read as a vector slide: both need
            // the image's size to come out at it.
            if (mode == "-kvf" || (mode == "-poly" && empty))
                view_args.insert(view_args.end(), std::begin(size), std::end(size));

            std::string trace = "quorvec";
            for (const auto& a : convert_args) trace += " " + a;
            trace += " | quorvec-view";
            for (const auto& a : view_args) trace += " " + a;
            SCOPED_TRACE(trace);

            const run_result drawing = run_program(quorvec_path(), convert_args, ppm);
            ASSERT_EQ(drawing.status, 0) << drawing.err;
            const run_result view = run_program(quorvec_view_path(), view_args, drawing.out);
            ASSERT_EQ(view.status, 0) << view.err;
            EXPECT_TRUE(view.out == expected)
                << "the picture differs from the image in its palette colours";
            view_args.push_back("-svg");
            const run_result svg = run_program(quorvec_view_path(), view_args, drawing.out);
            ASSERT_EQ(svg.status, 0) << svg.err;
            EXPECT_TRUE(svg_picture(svg.out) == expected)
                << "the SVG document differs from the picture";
        }
    }
}

// Deterministic pseudo-random numbers from a fixed seed, independent of library distributions.
struct random_source {
    std::mt19937 engine;
    explicit random_source(unsigned seed) : engine(seed) {}
    unsigned below(unsigned n) { return static_cast<unsigned>(engine() % n); }
};

image noise(int cols, int rows, int maxval, unsigned seed) {
    random_source random(seed);
    image img{cols, rows, maxval, {}};
    for (int i = 0; i < cols * rows; ++i) {
        const auto v = [&] {
            return static_cast<pixval>(random.below(static_cast<unsigned>(maxval) + 1));
        };
        // A braced list evaluates left to right: red, green, blue.
        img.pixels.push_back(pixel{v(), v(), v()});
    }
    return img;
}

// Noise over a few colours, so that runs of more than one pixel and repeated colours occur:
// black, white, palette colours, near-ties and colours between entries.
image few_colour_noise(int cols, int rows, unsigned seed) {
    static const pixel colours[] = {{0, 0, 0},       {0, 0, 0},     {255, 255, 255}, {255, 0, 0},
                                    {19, 0, 0},      {255, 127, 0}, {100, 100, 100}, {0, 0, 255},
                                    {10, 200, 30},   {255, 255, 0}, {128, 64, 200}};
    random_source random(seed);
    image img{cols, rows, 255, {}};
    for (int i = 0; i < cols * rows; ++i) img.pixels.push_back(colours[random.below(11)]);
    return img;
}

// Vertical stripes over rows 0-5 (rectangles grown down), a triangle widening downward over
// rows 6-11 (every row below is longer: the growth takes the top row's columns and leaves
// runs on both sides), and below it horizontal stripes with a block and a narrowing triangle.
image blocks_and_stripes() {
    const pixel black{0, 0, 0};
    const pixel red{255, 0, 0};
    const pixel green{0, 255, 0};
    const pixel blue{0, 0, 255};
    const pixel yellow{255, 255, 0};
    const pixel white{255, 255, 255};
    const pixel cyan{0, 255, 255};
    const pixel magenta{255, 0, 255};
    image img{24, 18, 255, std::vector<pixel>(24 * 18, black)};
    const auto at = [&](int x, int y) -> pixel& { return img.pixels[static_cast<std::size_t>(y * 24 + x)]; };
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 24; ++x) at(x, y) = (x / 3) % 3 == 0 ? red : (x / 3) % 3 == 1 ? green : blue;
    for (int k = 0; k < 6; ++k)
        for (int x = 10 - k; x <= 13 + k; ++x) at(x, 6 + k) = yellow;
    for (int y = 12; y < 18; ++y)
        for (int x = 0; x < 24; ++x) at(x, y) = (y / 2) % 2 == 0 ? white : cyan;
    for (int y = 13; y < 17; ++y)
        for (int x = 4; x <= 8; ++x) at(x, y) = magenta;
    for (int k = 0; k < 5; ++k)
        for (int x = 14 + k; x <= 22 - k; ++x) at(x, 12 + k) = yellow;
    return img;
}

TEST(RoundTrip, FewColourNoise) {
    check_round_trip(few_colour_noise(23, 17, 1), palette_options());
}

TEST(RoundTrip, FullColourNoise) {
    check_round_trip(noise(19, 13, 255, 2), palette_options());
}

TEST(RoundTrip, BlocksAndStripes) {
    check_round_trip(blocks_and_stripes(), palette_options());
}

TEST(RoundTrip, SingleRowsAndColumns) {
    const std::vector<option_set> sets = {palette_options()[0], palette_options()[1]};
    check_round_trip(few_colour_noise(30, 1, 3), sets);
    check_round_trip(few_colour_noise(1, 30, 4), sets);
    check_round_trip(few_colour_noise(1, 1, 5), sets);
}

TEST(RoundTrip, AllBackground) {
    const std::vector<option_set> sets = {palette_options()[0], palette_options()[1]};
    check_round_trip({5, 4, 255, std::vector<pixel>(20, pixel{0, 0, 0})}, sets);
    check_round_trip({5, 4, 255, std::vector<pixel>(20, pixel{255, 255, 255})}, sets);
}

TEST(RoundTrip, OtherMaxvals) {
    // maxval 15 goes through the 8-bit table; maxval 1000 as 16-bit samples.
    check_round_trip(noise(11, 7, 15, 6), palette_options());
    check_round_trip(noise(11, 7, 1000, 7), {palette_options()[0], palette_options()[5]});
}

TEST(RoundTrip, MoreThan32767Colours) {
    // 8-bit noise comes under the limit in three halvings (maxval 31), 16-bit noise in ten.
    check_round_trip(noise(200, 200, 255, 8), {palette_options()[0]});
    check_round_trip(noise(185, 185, 65535, 9), {palette_options()[0]});
}

TEST(RoundTrip, SlidesDoNotScaleByTheAspectRatio) {
    const image img = blocks_and_stripes();
    const std::string ppm = make_ppm(img.cols, img.rows, img.maxval, img.pixels);
    for (const bool poly : {false, true}) {
        std::vector<std::string> args = {"-aspect", "0.3"};
        if (poly) args.push_back("-poly");
        SCOPED_TRACE(poly ? "-poly" : "vector mode");
        const run_result drawing = run_program(quorvec_path(), args, ppm);
        ASSERT_EQ(drawing.status, 0) << drawing.err;
        EXPECT_TRUE(run_program(quorvec_view_path(), {}, drawing.out).out ==
                    expected_picture(img, {-1, 256}));
    }
}

TEST(RoundTrip, KvfAspectTwoDoublesEveryColumn) {
    // With aspect 2 every edge x becomes 2x exactly, so each pixel is two units wide.
    const image img = blocks_and_stripes();
    const run_result drawing =
        run_program(quorvec_path(), {"-kvf", "-aspect", "2"},
                    make_ppm(img.cols, img.rows, img.maxval, img.pixels));
    ASSERT_EQ(drawing.status, 0) << drawing.err;
    const run_result view = run_program(
        quorvec_view_path(), {"-size", std::to_string(2 * img.cols), std::to_string(img.rows)},
        drawing.out);
    EXPECT_EQ(view.status, 0) << view.err;
    EXPECT_TRUE(view.out == expected_picture(img, {-1, 256}, 2));
}

// Beyond the converter's drawings: vectors in every direction (apart from each other, as the
// SVG document draws colour after colour) and shapes cut by a smaller picture give the same
// SVG picture as PPM picture.
TEST(RoundTrip, SvgShowsThePictureOfHandMadeDrawings) {
    const std::string slide =
        slide_header(9, 6) + words({0xFF02, 0, 0, 4, 2, 0xFF03, 9, 0, 8, 6, 0xFF05, 0, 6, 3, 3,
                                    0xFF01, 7, 5, 5, 4, 0xFF04, 5, 3, 6, 0, 0xFC00});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-white"},
          std::vector<std::string>{"-size", "6", "4"}, std::vector<std::string>{"-size", "14", "9"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const run_result ppm = run_program(quorvec_view_path(), args, slide);
        ASSERT_EQ(ppm.status, 0) << ppm.err;
        std::vector<std::string> svg_args = args;
        svg_args.push_back("-svg");
        const run_result svg = run_program(quorvec_view_path(), svg_args, slide);
        EXPECT_TRUE(svg_picture(svg.out) == ppm.out);
    }
}

}  // namespace
