// Tests of the colour count, its limit, the mapped count and the colour hash.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "vorlix.h"

namespace {

using colour_key = std::tuple<pixval, pixval, pixval>;
using census = std::map<colour_key, int>;

// An image held as rows pointing into one vector, the shape the library works on.
struct test_image {
    int cols;
    int rows;
    std::vector<pixel> storage;
    std::vector<pixel*> row_pointers;

    test_image(int c, int r, std::vector<pixel> pixels)
        : cols(c), rows(r), storage(std::move(pixels)) {
        for (int i = 0; i < rows; ++i)
            row_pointers.push_back(storage.data() + static_cast<std::size_t>(i) * cols);
    }
    pixel** rows_of() { return row_pointers.data(); }
};

census count_directly(const std::vector<pixel>& pixels) {
    census result;
    for (const pixel& p : pixels) ++result[{p.r, p.g, p.b}];
    return result;
}

census as_census(colorhist_vector hist, int colours) {
    census result;
    for (int i = 0; i < colours; ++i) {
        const pixel& c = hist[i].color;
        EXPECT_TRUE(result.emplace(colour_key{c.r, c.g, c.b}, hist[i].value).second)
            << "colour listed twice";
    }
    return result;
}

// Random pixels drawn from a palette of the given size, in runs of up to max_run, so both the
// cached and the probing paths are taken.
std::vector<pixel> random_pixels(std::mt19937& random, int count, int palette, int maxval,
                                 int max_run = 6) {
    std::uniform_int_distribution<int> sample(0, maxval);
    std::vector<pixel> colours;
    for (int i = 0; i < palette; ++i)
        colours.push_back({static_cast<pixval>(sample(random)), static_cast<pixval>(sample(random)),
                           static_cast<pixval>(sample(random))});
    std::uniform_int_distribution<int> pick(0, palette - 1), run(1, max_run);
    std::vector<pixel> pixels;
    while (static_cast<int>(pixels.size()) < count) {
        const pixel p = colours[static_cast<std::size_t>(pick(random))];
        for (int n = run(random); n > 0 && static_cast<int>(pixels.size()) < count; --n)
            pixels.push_back(p);
    }
    return pixels;
}

TEST(Colours, CountsEveryDistinctColour) {
    std::mt19937 random(7);
    for (const auto& [palette, maxval] :
         std::vector<std::pair<int, int>>{{1, 255}, {5, 1}, {300, 255}, {20000, 65535}}) {
        SCOPED_TRACE(palette);
        test_image img(97, 61, random_pixels(random, 97 * 61, palette, maxval));
        int colours = -1;
        colorhist_vector hist =
            ppm_computecolorhist(img.rows_of(), img.cols, img.rows, 1 << 30, &colours);
        ASSERT_NE(hist, nullptr);
        EXPECT_EQ(as_census(hist, colours), count_directly(img.storage));
        ppm_freecolorhist(hist);
    }
}

TEST(Colours, StopsWithNoListPastTheLimit) {
    // Four colours, the fourth appearing only at the last pixel.
    test_image img(3, 2, {{1, 1, 1}, {2, 2, 2}, {1, 1, 1}, {3, 3, 3}, {2, 2, 2}, {4, 0, 0}});
    int colours = -1;
    colorhist_vector hist = ppm_computecolorhist(img.rows_of(), 3, 2, 4, &colours);
    ASSERT_NE(hist, nullptr);
    EXPECT_EQ(colours, 4);
    ppm_freecolorhist(hist);
    EXPECT_EQ(ppm_computecolorhist(img.rows_of(), 3, 2, 3, &colours), nullptr);
    EXPECT_EQ(ppm_computecolorhist(img.rows_of(), 3, 2, 0, &colours), nullptr);
}

// The mapped count equals counting a rewritten copy, and leaves the image as it was.
TEST(Colours, MappedCountEqualsCountingARewrittenCopy) {
    std::mt19937 random(99);
    for (const int maxval : {255, 65535}) {
        SCOPED_TRACE(maxval);
        const std::vector<pixel> original = random_pixels(random, 120 * 50, 5000, maxval);
        test_image img(120, 50, original);
        for (const int shift : {1, 3, 7}) {
            std::vector<pixval> map(static_cast<std::size_t>(maxval) + 1);
            for (std::size_t v = 0; v < map.size(); ++v) map[v] = static_cast<pixval>(v >> shift);
            std::vector<pixel> rewritten = original;
            for (pixel& p : rewritten) p = {map[p.r], map[p.g], map[p.b]};

            int colours = -1;
            colorhist_vector hist = ppm_computecolorhist_mapped(img.rows_of(), img.cols, img.rows,
                                                                1 << 30, map.data(),
                                                                static_cast<int>(map.size()),
                                                                &colours);
            ASSERT_NE(hist, nullptr);
            EXPECT_EQ(as_census(hist, colours), count_directly(rewritten));
            ppm_freecolorhist(hist);

            const int distinct = static_cast<int>(count_directly(rewritten).size());
            EXPECT_EQ(ppm_computecolorhist_mapped(img.rows_of(), img.cols, img.rows, distinct - 1,
                                                  map.data(), static_cast<int>(map.size()),
                                                  &colours),
                      nullptr);
        }
        EXPECT_EQ(img.storage, original);
    }
}

// The mapped count of an identity map takes a direct table for samples below 128 and the hash
// above; either way it gives the list of the plain hash count, in the same first-seen order,
// and the same limit.
TEST(Colours, DirectTablesListAsTheHashDoes) {
    std::mt19937 random(11);
    const struct {
        int maxval;
        int palette;
        int max_run;
    } cases[] = {{1, 8, 50}, {63, 3000, 3}, {127, 200, 40}, {127, 5000, 2},
                 {255, 40, 60}, {4095, 3000, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "maxval " << c.maxval << " palette " << c.palette);
        // Rows of 37, not a multiple of four: runs continue across row ends and the four-pixel
        // steps inside long runs meet their ends.
        test_image img(37, 53, random_pixels(random, 37 * 53, c.palette, c.maxval, c.max_run));
        std::vector<pixval> identity(static_cast<std::size_t>(c.maxval) + 1);
        for (std::size_t v = 0; v < identity.size(); ++v) identity[v] = static_cast<pixval>(v);
        const int map_size = static_cast<int>(identity.size());

        int hashed = -1;
        colorhist_vector by_hash =
            ppm_computecolorhist(img.rows_of(), img.cols, img.rows, 32767, &hashed);
        int direct = -1;
        colorhist_vector by_map = ppm_computecolorhist_mapped(
            img.rows_of(), img.cols, img.rows, 32767, identity.data(), map_size, &direct);
        ASSERT_NE(by_hash, nullptr);
        ASSERT_NE(by_map, nullptr);
        ASSERT_EQ(direct, hashed);
        for (int i = 0; i < hashed; ++i) {
            EXPECT_EQ(by_map[i].color, by_hash[i].color) << i;
            EXPECT_EQ(by_map[i].value, by_hash[i].value) << i;
        }
        EXPECT_EQ(as_census(by_map, direct), count_directly(img.storage));
        ppm_freecolorhist(by_hash);
        ppm_freecolorhist(by_map);

        int colours = -1;
        by_map = ppm_computecolorhist_mapped(img.rows_of(), img.cols, img.rows, hashed,
                                             identity.data(), map_size, &colours);
        EXPECT_NE(by_map, nullptr);
        ppm_freecolorhist(by_map);
        EXPECT_EQ(ppm_computecolorhist_mapped(img.rows_of(), img.cols, img.rows, hashed - 1,
                                              identity.data(), map_size, &colours),
                  nullptr);
    }
}

TEST(Colours, HashOutlivesTheListAndMissesAbsentColours) {
    std::mt19937 random(3);
    test_image img(200, 100, random_pixels(random, 200 * 100, 3000, 65535));
    int colours = 0;
    colorhist_vector hist =
        ppm_computecolorhist(img.rows_of(), img.cols, img.rows, 32767, &colours);
    ASSERT_NE(hist, nullptr);
    const std::vector<colorhist_item> list(hist, hist + colours);
    colorhash_table hash = ppm_colorhisttocolorhash(hist, colours);
    // Overwrite the list before freeing it: the hash must hold its own copy.
    for (int i = 0; i < colours; ++i) hist[i].color = {0, 0, 0};
    ppm_freecolorhist(hist);

    for (int i = 0; i < colours; ++i)
        EXPECT_EQ(ppm_lookupcolor(hash, &list[static_cast<std::size_t>(i)].color), i);
    // Every pixel finds its own colour, through the run cache as well as the probe.
    bool all_found = true;
    for (const pixel& p : img.storage) {
        const int index = ppm_lookupcolor(hash, &p);
        if (index < 0 || !(list[static_cast<std::size_t>(index)].color == p)) all_found = false;
    }
    EXPECT_TRUE(all_found);

    const census present = count_directly(img.storage);
    for (const pixel absent : {pixel{65535, 65535, 65535}, pixel{0, 0, 1}, pixel{12345, 1, 2}}) {
        if (present.count({absent.r, absent.g, absent.b}) != 0) continue;
        EXPECT_EQ(ppm_lookupcolor(hash, &absent), -1);
        EXPECT_EQ(ppm_lookupcolor(hash, &absent), -1);  // again, now from the cache
        EXPECT_EQ(ppm_lookupcolor(hash, &list[0].color), 0);
    }
    ppm_freecolorhash(hash);
}

TEST(Colours, EmptyListGivesAHashThatFindsNothing) {
    colorhist_item none[1] = {};
    colorhash_table hash = ppm_colorhisttocolorhash(none, 0);
    const pixel black{0, 0, 0};
    EXPECT_EQ(ppm_lookupcolor(hash, &black), -1);
    ppm_freecolorhash(hash);
}

}  // namespace
