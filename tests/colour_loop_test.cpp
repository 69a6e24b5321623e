// Tests of bringing an image under the colour limit, and of the 8-bit colour table.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "driver.h"
#include "support.h"

namespace {

// Two pixels count as one colour when pixel_key gives them the same key, so the count is right
// only while different samples give different keys.
int distinct_colours(const std::vector<pixel>& pixels) {
    std::unordered_set<std::uint64_t> seen;
    for (const pixel& p : pixels) seen.insert(pixel_key(p));
    return static_cast<int>(seen.size());
}

// The colour loop done the slow, obvious way: count, and rewrite every pixel on every pass.
struct sequential_result {
    // The image after the last pass, with its samples on the scale of the final maxval, not of the
    // one passed in.
    std::vector<pixel> pixels;
    unsigned maxval = 0;
    int colours = 0;
    std::string messages;  // standard error of the program up to the colour count
};

// The reference the tests compare against. It takes the pixels by value, so a caller's image stays
// as read and can still be mapped afterwards. The loop ends for samples no greater than maxval:
// once maxval is 30 or less there are at most 31 * 31 * 31 = 29791 colours, under the limit, so
// maxval never reaches 0 and the division below stays valid.
sequential_result sequential_reduce(std::vector<pixel> pixels, unsigned maxval) {
    sequential_result result;
    for (;;) {
        result.messages += "quorvec: computing colourmap...\n";
        const int colours = distinct_colours(pixels);
        // The limit is inclusive: 32767 colours are accepted and 32768 cause another pass.
        if (colours <= 32767) {
            result.colours = colours;
            break;
        }
        const unsigned halved = maxval / 2;
        // Built while maxval still holds the old value, since the message names both scales.
        result.messages += "quorvec: scaling colours from maxval=" + std::to_string(maxval) +
                           " to maxval=" + std::to_string(halved) +
                           " to improve clustering...\n";
        // Adding maxval / 2 before dividing rounds to the nearest value. The largest sum, 32767 *
        // 65535 + 32767 = 2147418112, fits in 32 bits.
        for (pixel& p : pixels)
            for (pixval* v : {&p.r, &p.g, &p.b})
                *v = static_cast<pixval>((std::uint32_t{halved} * *v + maxval / 2) / maxval);
        maxval = halved;
    }
    result.messages += "quorvec: " + std::to_string(result.colours) + " colours found\n";
    // Tests the maxval left after the passes, not the one read: an image that goes from 511 to 255
    // gets no message, one that goes from 255 to 127 does.
    if (maxval != 255)
        result.messages += "quorvec: maxval is not 255 - automatically rescaling colours\n";
    result.pixels = std::move(pixels);
    result.maxval = maxval;
    return result;
}

// The same seed gives the same image on every run, so a failure can be repeated. Samples run from
// 0 to maxval inclusive.
std::vector<pixel> noise(int count, unsigned maxval, std::uint32_t seed) {
    std::vector<pixel> pixels(static_cast<std::size_t>(count));
    auto next = [&] {
        // Unsigned arithmetic wraps modulo 2 to the 32nd. The low eight bits are dropped below
        // because the low bits of such a generator repeat after short periods.
        seed = seed * 1664525U + 1013904223U;
        return static_cast<pixval>((seed >> 8) % (maxval + 1));
    };
    for (pixel& p : pixels) {
        p.r = next();
        p.g = next();
        p.b = next();
    }
    return pixels;
}

// Every (x, y, 0) with x and y below side: side * side colours.
std::vector<pixel> grid(int side, int scale) {
    std::vector<pixel> pixels;
    // x runs fastest, so the pixels come out row by row, as an image of side columns and side rows
    // needs them.
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            pixels.push_back({static_cast<pixval>(x * scale), static_cast<pixval>(y * scale), 0});
    return pixels;
}

TEST(ColourLoop, ComposedMapEqualsPassAfterPass) {
    for (const unsigned start : {1U, 2U, 3U, 255U, 256U, 510U, 511U, 1000U, 4095U, 65535U}) {
        std::vector<pixval> map(start + 1);
        std::iota(map.begin(), map.end(), pixval{0});
        std::vector<std::uint32_t> samples(map.begin(), map.end());
        // The last pass goes from 2 to 1. A start of 1 makes no pass.
        for (unsigned maxval = start; maxval >= 2; maxval /= 2) {
            const unsigned halved = maxval / 2;
            compose_halving(map, maxval, halved);
            // The samples are rescaled from their own previous values, independently of the map,
            // and compared after every pass, so a failure names the pass where the two part.
            for (std::uint32_t& v : samples) v = (halved * v + maxval / 2) / maxval;
            for (unsigned v = 0; v <= start; ++v)
                ASSERT_EQ(map[v], samples[v]) << "start " << start << " at " << halved
                                              << " sample " << v;
        }
    }
}

TEST(ColourLoop, HalvingRoundsHalvesUpward) {
    // The map need not have an entry for every sample, because the halving works on the values
    // held: 64 becomes (127 * 64 + 127) / 255 = 32.
    std::vector<pixval> map = {0, 1, 2, 3, 64, 128, 254, 255};
    compose_halving(map, 255, 127);
    // 127 * 1 + 127 = 254 < 255; 127 * 2 + 127 = 381 -> 1; 127 * 254 + 127 = 32385 -> 127.
    EXPECT_EQ(map, (std::vector<pixval>{0, 0, 1, 1, 32, 64, 127, 127}));
    // From 2 to 1 the middle sample is an exact half, and goes up.
    std::vector<pixval> small = {0, 1, 2};
    compose_halving(small, 2, 1);
    EXPECT_EQ(small, (std::vector<pixval>{0, 1, 1}));
}

TEST(ColourLoop, InProcessMatchesSequentialRescaling) {
    struct image_case {
        const char* name;
        int cols;
        int rows;
        unsigned maxval;
        std::vector<pixel> pixels;
    };
    // A side of 182 is the least that passes the limit: 181 * 181 = 32761 colours, 182 * 182 =
    // 33124.
    const image_case cases[] = {
        {"16-bit noise", 200, 200, 65535, noise(200 * 200, 65535, 7)},
        {"255 grid", 182, 182, 255, grid(182, 1)},
        {"few colours", 3, 1, 1000, {{0, 0, 0}, {1000, 3, 7}, {0, 0, 0}}},
    };
    for (const image_case& c : cases) {
        const sequential_result want = sequential_reduce(c.pixels, c.maxval);

        compact_image* image =
            read_compact(make_ppm(c.cols, c.rows, static_cast<int>(c.maxval), c.pixels));
        // The image is freed on the next line, so the map and the colours must not depend on it
        // afterwards.
        const colour_reduction reduction = reduce_colours(*image, 1);
        pm_freeimage(image);

        EXPECT_EQ(reduction.maxval, want.maxval) << c.name;
        EXPECT_EQ(static_cast<int>(reduction.colours.size()), want.colours) << c.name;
        // The map takes every pixel as read to the pixel rescaled pass after pass, and the list
        // holds the colours of the rescaled image, each once.
        std::vector<pixel> mapped = c.pixels;
        // With no map the pixels are compared as they were read.
        if (!reduction.map.empty())
            for (pixel& p : mapped)
                p = {reduction.map[p.r], reduction.map[p.g], reduction.map[p.b]};
        EXPECT_TRUE(mapped == want.pixels) << c.name;
        std::set<std::uint64_t> listed;
        for (const pixel& p : reduction.colours) listed.insert(pixel_key(p));
        std::set<std::uint64_t> present;
        for (const pixel& p : want.pixels) present.insert(pixel_key(p));
        EXPECT_EQ(listed, present) << c.name;
        // The set drops repeats, so equal sizes show that no colour is listed twice.
        EXPECT_EQ(listed.size(), reduction.colours.size()) << c.name;
    }
}

TEST(ColourLoop, ColourTableScalesTo8BitsTruncating) {
    const struct {
        pixval maxval;
        pixval sample;
        int expected;
    } cases[] = {
        {255, 0, 0},     {255, 200, 200},   {255, 255, 255}, {127, 64, 128},  {127, 63, 126},
        {127, 127, 255}, {1, 1, 255},       {1, 0, 0},       {511, 510, 254}, {65535, 257, 1},
        {65535, 256, 0}, {65535, 65535, 255}, {1000, 999, 254},
    };
    // Truncation shows where rounding would differ: 64 * 255 / 127 is 128.5 and gives 128, and 999
    // * 255 / 1000 is 254.7 and gives 254. For maxval 65535, sample 257 is the first to reach 1.
    for (const auto& c : cases) {
        colour_reduction reduction;
        reduction.maxval = c.maxval;
        reduction.colours = {{c.sample, c.sample, 0}};
        // One entry for each table is enough for a single colour. Starting from 1 shows that an
        // expected 0 was really written.
        unsigned char red = 1, green = 1, blue = 1;
        fill_colour_table(reduction, &red, &green, &blue);
        EXPECT_EQ(red, c.expected) << c.sample << "/" << c.maxval;
        EXPECT_EQ(green, c.expected) << c.sample << "/" << c.maxval;
        EXPECT_EQ(blue, 0);
    }
}

// Through the program: the progress messages, in order, for images that need no pass, one
// pass or many.
TEST(ColourLoop, ProgramReportsEachPass) {
    struct image_case {
        const char* name;
        int cols;
        int rows;
        unsigned maxval;
        std::vector<pixel> pixels;
        std::string expected;  // written out for the cases whose counts are easy to see
    };
    const std::string computing = "quorvec: computing colourmap...\n";
    const std::string rescaling = "quorvec: maxval is not 255 - automatically rescaling colours\n";
    // The 8281 follows from the grid: halving 255 takes sample 181 to (127 * 181 + 127) / 255 =
    // 90, so each axis keeps the 91 values 0 to 90, and 91 * 91 = 8281. Halving 511 also ends at
    // 90.
    const image_case cases[] = {
        {"few colours", 4, 1, 255, {{0, 0, 0}, {255, 0, 0}, {255, 0, 0}, {9, 9, 9}},
         computing + "quorvec: 3 colours found\n"},
        {"few colours 16-bit", 2, 1, 65535, {{0, 0, 0}, {65535, 1, 2}},
         computing + "quorvec: 2 colours found\n" + rescaling},
        {"maxval 255, one pass", 182, 182, 255, grid(182, 1),
         computing + "quorvec: scaling colours from maxval=255 to maxval=127 to improve "
                     "clustering...\n" +
             computing + "quorvec: 8281 colours found\n" + rescaling},
        {"maxval 511, one pass", 182, 182, 511, grid(182, 1),
         computing + "quorvec: scaling colours from maxval=511 to maxval=255 to improve "
                     "clustering...\n" +
             computing + "quorvec: 8281 colours found\n"},
        {"maxval 510, one pass", 182, 182, 510, grid(182, 1), {}},
        {"16-bit noise, many passes", 200, 200, 65535, noise(200 * 200, 65535, 11), {}},
    };
    for (const image_case& c : cases) {
        const sequential_result want = sequential_reduce(c.pixels, c.maxval);
        // The written text checks the reference itself, so that the reference and the program
        // cannot agree on the same wrong messages in these cases.
        if (!c.expected.empty()) {
            ASSERT_EQ(want.messages, c.expected) << c.name;
        }
        const run_result r = run_program(
            quorvec_path(), {}, make_ppm(c.cols, c.rows, static_cast<int>(c.maxval), c.pixels));
        EXPECT_EQ(r.status, 0) << c.name;
        // Up to the closing report of what was written.
        EXPECT_EQ(r.err.substr(0, r.err.rfind("quorvec: wrote ")), want.messages) << c.name;
        EXPECT_FALSE(r.out.empty()) << c.name;
    }
}

}  // namespace
