// Tests of the drawing palette: its contents, the background swap and matching.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "palette.h"

namespace {

// The hue entries computed independently in double precision, as the CAD system defines them.
palette_colour reference_hsv(int h, double value, double saturation) {
    // Entries step through the hue circle by 15 degrees, and hue counts sixths of the circle. For
    // h = 1 it is 0.25, so sector is 0 and f is 0.25; at full value and saturation t is 0.25 too,
    // which gives entry 20 its {255, 63, 0}.
    const double hue = 15.0 * h / 60.0;
    const int sector = static_cast<int>(std::floor(hue));
    const double f = hue - sector;
    const double p = value * (1 - saturation);
    const double q = value * (1 - saturation * f);
    const double t = value * (1 - saturation * (1 - f));
    double r = 0, g = 0, b = 0;
    switch (sector) {
        case 0: r = value, g = t, b = p; break;
        case 1: r = q, g = value, b = p; break;
        case 2: r = p, g = value, b = t; break;
        case 3: r = p, g = q, b = value; break;
        case 4: r = t, g = p, b = value; break;
        // The largest h the test passes is 23, where hue is 5.75, so sector 5 is the one that
        // lands here.
        default: r = value, g = p, b = q; break;
    }
    // Components are cut down, not rounded: 255 * 0.65 is 165.75 and must give the 165 of entry
    // 12, where rounding would give 166.
    auto byte = [](double c) { return static_cast<unsigned char>(std::floor(255 * c)); };
    return {byte(r), byte(g), byte(b)};
}

// These colours are written out by hand, so they check the table without relying on reference_hsv.
// They are also what covers entries 0 to 9 and 250 to 255, which the hue formula does not reach.
TEST(Palette, FixedAndCheckRows) {
    const struct {
        int entry;
        palette_colour colour;
    } rows[] = {
        {0, {0, 0, 0}},           {1, {255, 0, 0}},         {2, {255, 255, 0}},
        {3, {0, 255, 0}},         {4, {0, 255, 255}},       {5, {0, 0, 255}},
        {6, {255, 0, 255}},       {7, {255, 255, 255}},     {8, {255, 255, 255}},
        {9, {255, 255, 255}},     {10, {255, 0, 0}},        {11, {255, 127, 127}},
        {12, {165, 0, 0}},        {13, {165, 82, 82}},      {18, {38, 0, 0}},
        {19, {38, 19, 19}},       {20, {255, 63, 0}},       {21, {255, 159, 127}},
        {29, {38, 23, 19}},       {60, {191, 255, 0}},      {61, {223, 255, 127}},
        {130, {0, 255, 255}},     {170, {0, 0, 255}},       {249, {38, 19, 23}},
        {250, {84, 84, 84}},      {251, {118, 118, 118}},   {252, {152, 152, 152}},
        {253, {186, 186, 186}},   {254, {220, 220, 220}},   {255, {255, 255, 255}},
    };
    for (const auto& row : rows) EXPECT_EQ(base_palette[row.entry], row.colour) << row.entry;
}

TEST(Palette, HueEntriesFollowTheHsvRule) {
    const double values[5] = {1, 0.65, 0.5, 0.3, 0.15};
    for (int h = 0; h < 24; ++h)
        for (int k = 0; k < 5; ++k)
            for (int s = 0; s < 2; ++s) {
                // Ten entries share a hue: five values, each at full and then half saturation. The
                // last, h = 23, k = 4, s = 1, is entry 249, whose value 0.15 and saturation 0.5
                // give {38, 19, 23}.
                const int entry = 10 + 10 * h + 2 * k + s;
                EXPECT_EQ(base_palette[entry], reference_hsv(h, values[k], s == 0 ? 1.0 : 0.5))
                    << entry;
            }
}

TEST(Palette, BackgroundSwap) {
    // Both -1 and 0 must leave the table as it is. The other backgrounds exchange their colour
    // with the black of entry 0.
    for (const int background : {-1, 0, 1, 7, 200, 255}) {
        palette_table expected = base_palette;
        if (background > 0) {
            expected[0] = base_palette[background];
            expected[background] = {0, 0, 0};
        }
        EXPECT_EQ(drawing_palette(background), expected) << background;
    }
}

TEST(Palette, MatchesNearestWithTiesToTheLowestEntry) {
    // The size limits which entries may be chosen. {165, 82, 82} is exactly entry 13 among 256,
    // but among the first 8 the nearest is red, at 90² + 82² + 82² = 21548. With background 200
    // and size 8 black has left the candidates, so red, green and blue tie at 65025 and red wins
    // as the lowest.
    const struct {
        int background;
        int palette_size;
        palette_colour colour;
        int expected;
    } cases[] = {
        {-1, 256, {0, 0, 0}, 0},
        {-1, 256, {255, 0, 0}, 1},        // ties with entry 10
        {-1, 256, {255, 255, 255}, 7},    // ties with 8, 9 and 255
        {-1, 256, {19, 0, 0}, 0},         // 361 from both black and entry 18
        {-1, 256, {20, 0, 0}, 18},
        {-1, 256, {255, 255, 0}, 2},      // not 50
        {-1, 256, {165, 82, 82}, 13},
        {7, 256, {255, 255, 255}, 0},     // -white
        {7, 256, {0, 0, 0}, 7},
        {7, 256, {255, 0, 0}, 1},
        {1, 256, {255, 0, 0}, 0},         // -background 1
        {1, 256, {0, 0, 0}, 1},
        {0, 256, {0, 0, 0}, 0},           // -background 0 changes nothing
        {-1, 8, {255, 127, 0}, 1},        // -8: red 16129 beats yellow 16384
        {-1, 8, {165, 82, 82}, 1},
        {200, 8, {191, 0, 255}, 0},       // entry 200 moved into slot 0
        {200, 8, {0, 0, 0}, 1},           // black entry 200 is no candidate with -8
        {200, 256, {0, 0, 0}, 200},
    };
    for (const auto& c : cases) {
        // No case expects 99, so a call that leaves the result unwritten fails the comparison.
        unsigned char index = 99;
        match_colours(drawing_palette(c.background), 1, &c.colour.red, &c.colour.green,
                      &c.colour.blue, &index, c.palette_size);
        EXPECT_EQ(index, c.expected) << "background " << c.background << " size "
                                     << c.palette_size << " colour " << int(c.colour.red)
                                     << "," << int(c.colour.green) << "," << int(c.colour.blue);
    }
}

TEST(Palette, MatchesAWholeTable) {
    // Colours are passed as three parallel arrays, one per component, and the result is one entry
    // number per position. The last colour is {38, 19, 23}, an exact hit on entry 249.
    const unsigned char red[] = {0, 255, 255, 0, 38};
    const unsigned char green[] = {0, 255, 0, 0, 19};
    const unsigned char blue[] = {0, 255, 0, 255, 23};
    unsigned char index[5] = {};
    match_colours(base_palette, 5, red, green, blue, index, 256);
    EXPECT_EQ(std::vector<int>(index, index + 5), (std::vector<int>{0, 7, 1, 5, 249}));
}

// The search is cut short by cells of the colour cube; it must still choose as a search of
// every entry does, ties included, on both sides of every cell boundary.
TEST(Palette, MatchesAsASearchOfEveryEntryDoes) {
    // Most of these values sit in pairs on either side of a multiple of 32. 18 and 19 lie where
    // dark reds pass from black to entry 18. The 20 values give 8000 grid colours.
    const int samples[] = {0, 1, 18, 19, 31, 32, 63, 64, 95, 96, 127, 128, 159, 160, 191, 192,
                           223, 224, 254, 255};
    std::vector<unsigned char> red, green, blue;
    for (const int r : samples)
        for (const int g : samples)
            for (const int b : samples) {
                red.push_back(static_cast<unsigned char>(r));
                green.push_back(static_cast<unsigned char>(g));
                blue.push_back(static_cast<unsigned char>(b));
            }
    // The fixed seed keeps the extra 4000 colours the same from run to run, so a failure can be
    // repeated.
    std::mt19937 random(5);
    std::uniform_int_distribution<int> any(0, 255);
    for (int i = 0; i < 4000; ++i) {
        red.push_back(static_cast<unsigned char>(any(random)));
        green.push_back(static_cast<unsigned char>(any(random)));
        blue.push_back(static_cast<unsigned char>(any(random)));
    }
    // Each palette matches half the colours, then all of them, where the cells made for the
    // first half are found again; a small table between the two takes a palette of its own.
    const int all = static_cast<int>(red.size());
    // One array serves as all three components, making two greys. Their results are not checked;
    // the call matters for coming between two uses of the palette under test.
    const unsigned char few[] = {40, 200};
    for (const auto& [background, size] :
         std::vector<std::pair<int, int>>{{-1, 256}, {-1, 8}, {7, 256}, {200, 256}, {3, 8}})
        for (const int count : {all / 2, all}) {
            const palette_table palette = drawing_palette(background);
            std::vector<unsigned char> index(red.size());
            unsigned char few_index[2];
            match_colours(drawing_palette(5), 2, few, few, few, few_index, 8);
            match_colours(palette, count, red.data(), green.data(), blue.data(), index.data(), size);
            int wrong = 0;
            for (int i = 0; i < count; ++i) {
                // The largest possible distance is 3 * 255² = 195075, so the first entry always
                // replaces this start value.
                int best = 1 << 30;
                int choice = -1;
                for (int j = 0; j < size; ++j) {
                    const palette_colour& e = palette[j];
                    const int d = (red[i] - e.red) * (red[i] - e.red) +
                                  (green[i] - e.green) * (green[i] - e.green) +
                                  (blue[i] - e.blue) * (blue[i] - e.blue);
                    // The strict comparison keeps the earlier entry on equal distances, which is
                    // the tie rule the matcher has to follow.
                    if (d < best) best = d, choice = j;
                }
                // The counter moves only on a mismatch, and the first five are described. The
                // check after the loop still sees the full number, so a broken matcher does not
                // flood the log.
                if (index[i] != choice && wrong++ < 5)
                    ADD_FAILURE() << "background " << background << " size " << size << " count "
                                  << count << " colour "
                                  << int(red[i]) << "," << int(green[i]) << "," << int(blue[i])
                                  << ": " << int(index[i]) << " instead of " << choice;
            }
            EXPECT_EQ(wrong, 0);
        }
}

}  // namespace
