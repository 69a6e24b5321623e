// The compact image store: every PNM form read through the header-first interface gives the
// same pixels as the full colour array.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support.h"
#include "vorlix.h"

namespace {

// Checks the compact image reader and its colour count against a plain array of pixels. Random
// samples are drawn for each PNM form, encoded with make_pnm and read back, so the array that went
// in is also the expected answer. One test compares the decoded image pixel by pixel, the other
// compares its distinct colours as a set, with and without a map applied. The form table drives
// both tests and pairs each digit and maxval with the layout the first test expects.
struct form {
    const char* name;
    char digit;
    int maxval;
    image_layout layout;
};

// Samples respect what the form can store: bitmaps get 0 or 1 and greys one value, repeated in r,
// g and b, so the array can equal the decoded image exactly.
std::vector<pixel> random_pixels(const form& f, std::size_t count, std::mt19937& random) {
    const bool bitmap = f.digit == '1' || f.digit == '4';
    const bool grey = f.digit == '2' || f.digit == '5';
    // The modulus is maxval + 1 so that maxval itself can occur: for 200 the samples run from 0 to
    // 200.
    auto v = [&] { return static_cast<pixval>(random() % (static_cast<unsigned>(f.maxval) + 1)); };
    std::vector<pixel> px;
    for (std::size_t i = 0; i < count; ++i) {
        if (bitmap) {
            const pixval b = static_cast<pixval>(random() & 1U);
            px.push_back({b, b, b});
        } else if (grey) {
            const pixval g = v();
            px.push_back({g, g, g});
        } else {
            px.push_back({v(), v(), v()});
        }
    }
    return px;
}

// Packs each colour into one key with 16 bits per sample, enough for the largest maxval used here,
// 65535, so different colours never share a key.
std::set<std::uint64_t> colour_set(const pixel* colours, std::size_t count) {
    std::set<std::uint64_t> set;
    for (std::size_t i = 0; i < count; ++i)
        set.insert(std::uint64_t{colours[i].r} << 32 | std::uint64_t{colours[i].g} << 16 |
                   colours[i].b);
    return set;
}

const form forms[] = {
    {"plain bitmap", '1', 1, image_layout::bitmap},
    {"raw bitmap", '4', 1, image_layout::bitmap},
    {"plain grey", '2', 200, image_layout::grey8},
    {"raw grey", '5', 255, image_layout::grey8},
    {"raw grey 16", '5', 1000, image_layout::grey16},
    {"plain colour", '3', 65535, image_layout::rgb16},
    {"raw colour", '6', 255, image_layout::rgb8},
    {"raw colour 7 bits", '6', 100, image_layout::rgb8},
    {"raw colour 16", '6', 40000, image_layout::rgb16},
};

// Shapes: a small image, a first row wider than the reader's first block (read as it grows),
// and a column, whose row bookkeeping outweighs its samples.
const struct {
    int cols;
    int rows;
} shapes[] = {{13, 5}, {12001, 2}, {1, 700}};

TEST(CompactImage, EveryPnmFormMatchesTheColourArray) {
    // One seeded generator runs through all the cases, so their pixels differ but a failure
    // repeats on the next run.
    std::mt19937 random(7);
    for (const form& f : forms)
        for (const auto& shape : shapes) {
            SCOPED_TRACE(std::string(f.name) + " " + std::to_string(shape.cols) + "x" +
                         std::to_string(shape.rows));
            const int cols = shape.cols, rows = shape.rows;
            const std::vector<pixel> px =
                random_pixels(f, static_cast<std::size_t>(cols) * rows, random);
            const std::string path = temp_file(make_pnm(f.digit, f.maxval, cols, rows, px));
            std::FILE* file = std::fopen(path.c_str(), "rb");
            ASSERT_NE(file, nullptr);
            image_header header;
            image_reader* reader = pm_readimageheader(file, &header);
            EXPECT_EQ(header.cols, cols);
            EXPECT_EQ(header.rows, rows);
            EXPECT_EQ(header.layout, f.layout);
            compact_image* image = pm_readimagepixels(reader, 0, 0, 0);
            // The stream is closed before any pixel is compared, so the image has to stand without
            // it.
            std::fclose(file);
            ASSERT_NE(image, nullptr);
            EXPECT_EQ(image->layout, f.layout);
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < cols; ++x)
                    ASSERT_EQ(compact_pixel(*image, image->row[y], x),
                              px[static_cast<std::size_t>(y) * cols + x])
                        << "at " << x << "," << y;
            pm_freeimage(image);
        }
}

// The colour count of the compact store gives the colours of the pixels as mapped, whatever
// the layout and whichever table it counts in, and gives up past the limit.
TEST(CompactImage, CountsTheColoursOfEveryLayoutThroughAMap) {
    std::mt19937 random(11);
    for (const form& f : forms) {
        const std::vector<pixel> px = random_pixels(f, 40 * 30, random);
        compact_image* image = read_compact(make_pnm(f.digit, f.maxval, 40, 30, px));
        // No map, a halving, and a map down to 3 bits.
        std::vector<pixval> halving(static_cast<std::size_t>(f.maxval) + 1);
        std::vector<pixval> narrow(halving.size());
        for (std::size_t v = 0; v < halving.size(); ++v) {
            // Rounds halves up: 0 stays 0, 1 and 2 become 1, and 255 becomes 128.
            halving[v] = static_cast<pixval>((v + 1) / 2);
            // Maps 0..maxval onto 0..7, rounding down: with maxval 255, 36 gives 0, 37 gives 1 and
            // only 255 gives 7.
            narrow[v] = static_cast<pixval>(v * 7 / static_cast<std::size_t>(f.maxval));
        }
        // The cast gives the null entry the same type as the other two, without which the list's
        // element type could not be deduced.
        for (const std::vector<pixval>* map : {static_cast<std::vector<pixval>*>(nullptr),
                                               &halving, &narrow}) {
            SCOPED_TRACE(std::string(f.name) + (map == nullptr ? "" : map == &halving ? " halved" : " narrowed"));
            std::vector<pixel> mapped = px;
            if (map != nullptr)
                for (pixel& p : mapped) p = {(*map)[p.r], (*map)[p.g], (*map)[p.b]};
            const std::set<std::uint64_t> want = colour_set(mapped.data(), mapped.size());
            const pixval* m = map == nullptr ? nullptr : map->data();
            int count = -1;
            pixel* colours = pm_computeimagecolours(image, 32767, m, &count);
            ASSERT_NE(colours, nullptr);
            // The set comparison below would hide a colour listed twice, so the count is checked
            // as well. The limit of 32767 cannot interfere, as the image has only 1200 pixels.
            EXPECT_EQ(static_cast<std::size_t>(count), want.size());
            EXPECT_EQ(colour_set(colours, static_cast<std::size_t>(count)), want);
            EXPECT_EQ(colours[0], mapped[0]);  // first seen first
            pm_freerow(colours);
            // One less than the true count is the tightest limit that must fail: two colours are
            // refused at a limit of 1.
            const int limit = static_cast<int>(want.size()) - 1;
            EXPECT_EQ(pm_computeimagecolours(image, limit, m, &count), nullptr);
        }
        pm_freeimage(image);
    }
}

}  // namespace
