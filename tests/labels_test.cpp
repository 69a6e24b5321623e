// Relabelling: every pixel as read becomes the palette number of its reduced colour, whatever
// the layout of the image and whichever table the lookup uses.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "colour_reduction.h"
#include "labels.h"
#include "support.h"

namespace {

TEST(Labels, EveryPixelGetsThePaletteNumberOfItsReducedColour) {
    const struct {
        const char* name;
        char digit;
        int maxval;
        int map_to;  // the reduced maxval (a map rounding to it), or 0 for no map
        int rows;  // 30 makes a small image, labelled through the hash; 1600 a large one
        label_lookup::way way;
    } cases[] = {
        {"plain bitmap", '1', 1, 0, 30, label_lookup::way::by_sample},
        {"raw bitmap", '4', 1, 0, 30, label_lookup::way::by_sample},
        {"grey", '5', 255, 0, 30, label_lookup::way::by_sample},
        {"grey 16", '5', 65535, 0, 30, label_lookup::way::by_sample},
        {"grey 16 mapped", '5', 65535, 127, 30, label_lookup::way::by_sample},
        {"colour", '6', 255, 0, 1600, label_lookup::way::by_key},
        {"colour halved", '6', 255, 127, 1600, label_lookup::way::by_key},
        {"colour 16 mapped below 256", '6', 1000, 250, 1600, label_lookup::way::by_key},
        {"small colour", '6', 255, 0, 30, label_lookup::way::by_hash},
        {"small colour 16 mapped below 256", '6', 1000, 250, 30, label_lookup::way::by_hash},
        {"colour 16", '6', 1000, 0, 30, label_lookup::way::by_hash},
        {"colour 16 mapped above 255", '6', 65535, 4095, 1600, label_lookup::way::by_hash},
    };
    std::mt19937 random(8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A few colours in runs broken by single pixels, and cols not a multiple of 8.
        constexpr int cols = 21;
        const int rows = c.rows;
        const bool grey = c.digit != '6';
        std::uniform_int_distribution<int> any(0, c.maxval), run(1, 12);
        std::vector<pixel> palette;
        for (int i = 0; i < 40; ++i) {
            const auto r = static_cast<pixval>(any(random));
            palette.push_back(grey ? pixel{r, r, r}
                                   : pixel{r, static_cast<pixval>(any(random)),
                                           static_cast<pixval>(any(random))});
        }
        // Black too, the colour a lookup that remembers the last colour may start from.
        palette.push_back(pixel{0, 0, 0});
        std::vector<pixel> px;
        std::uniform_int_distribution<std::size_t> pick(0, palette.size() - 1);
        while (px.size() < std::size_t{cols} * rows) {
            const pixel p = palette[pick(random)];
            for (int n = run(random); n > 0 && px.size() < std::size_t{cols} * rows; --n)
                px.push_back(p);
        }
        compact_image* image = read_compact(make_pnm(c.digit, c.maxval, cols, rows, px));

        colour_reduction reduction;
        reduction.maxval = static_cast<pixval>(c.map_to == 0 ? c.maxval : c.map_to);
        if (c.map_to != 0)
            for (int v = 0; v <= c.maxval; ++v)
                reduction.map.push_back(
                    static_cast<pixval>((c.map_to * v + c.maxval / 2) / c.maxval));
        int count = 0;
        pixel* colours = pm_computeimagecolours(
            image, 32767, reduction.map.empty() ? nullptr : reduction.map.data(), &count);
        ASSERT_NE(colours, nullptr);
        reduction.colours.assign(colours, colours + count);
        pm_freerow(colours);
        std::map<std::uint64_t, std::size_t> index;
        std::vector<unsigned char> palette_index;
        for (std::size_t i = 0; i < reduction.colours.size(); ++i) {
            index[pixel_key(reduction.colours[i])] = i;
            palette_index.push_back(static_cast<unsigned char>(37 * i + 11));
        }

        label_lookup lookup;
        make_label_lookup(lookup, *image, reduction, palette_index.data());
        EXPECT_EQ(lookup.how, c.way);
        std::vector<std::vector<unsigned char>> labels(rows, std::vector<unsigned char>(cols));
        for (int y = 0; y < rows; ++y) {
            label_row(lookup, *image, y, labels[y].data());
            for (int x = 0; x < cols; ++x) {
                pixel p = compact_pixel(*image, image->row[y], x);
                if (!reduction.map.empty())
                    p = {reduction.map[p.r], reduction.map[p.g], reduction.map[p.b]};
                const unsigned char want = palette_index[index.at(pixel_key(p))];
                ASSERT_EQ(labels[y][x], want) << x << "," << y;
            }
        }
        // A band of rows labelled at once, on one thread or several, is the rows one by one.
        for (const int threads : {1, 3}) {
            std::vector<unsigned char> plane(std::size_t{cols} * rows, 0xEE);
            label_rows(lookup, *image, 2, rows, plane.data(), threads);
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < cols; ++x)
                    ASSERT_EQ(plane[std::size_t{cols} * y + x], y < rows - 2 ? labels[y + 2][x] : 0xEE)
                        << threads << " threads, " << x << "," << y;
            // The depths count the rows below that continue each label.
            depth_plane depths;
            measure_depths(depths, lookup, *image, threads);
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < cols; ++x) {
                    int want = 0;
                    while (y + want + 1 < rows && labels[y + want + 1][x] == labels[y][x]) ++want;
                    ASSERT_EQ(depths.row(y)[x], want) << threads << " threads, " << x << "," << y;
                }
        }
        pm_freeimage(image);
    }
}

}  // namespace
