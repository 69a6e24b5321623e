// The compact image store: every PNM form read through the header-first interface gives the
// same pixels as the full colour array.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support.h"
#include "vorlix.h"

namespace {

struct form {
    const char* name;
    char digit;
    int maxval;
    image_layout layout;
};

std::string encode(const form& f, int cols, int rows, const std::vector<pixel>& px) {
    std::string out = std::string("P") + f.digit + "\n" + std::to_string(cols) + " " +
                      std::to_string(rows) + "\n";
    const bool bitmap = f.digit == '1' || f.digit == '4';
    const bool grey = f.digit == '2' || f.digit == '5';
    const bool plain = f.digit <= '3';
    if (!bitmap) out += std::to_string(f.maxval) + "\n";
    for (int y = 0; y < rows; ++y) {
        unsigned bits = 0;
        int nbits = 0;
        for (int x = 0; x < cols; ++x) {
            const pixel& p = px[static_cast<std::size_t>(y * cols + x)];
            if (bitmap) {
                const unsigned bit = p.r == 0 ? 1U : 0U;
                if (plain) {
                    out += bit ? "1 " : "0 ";
                } else {
                    bits = bits << 1 | bit;
                    if (++nbits == 8) {
                        out += static_cast<char>(bits);
                        bits = 0;
                        nbits = 0;
                    }
                }
                continue;
            }
            const pixval s[3] = {p.r, p.g, p.b};
            for (int k = 0; k < (grey ? 1 : 3); ++k) {
                if (plain) {
                    out += std::to_string(s[k]) + " ";
                } else if (f.maxval > 255) {
                    out += static_cast<char>(s[k] >> 8);
                    out += static_cast<char>(s[k] & 0xFF);
                } else {
                    out += static_cast<char>(s[k]);
                }
            }
        }
        if (bitmap && !plain && nbits > 0) out += static_cast<char>(bits << (8 - nbits));
        if (plain) out += "\n";
    }
    return out;
}

TEST(CompactImage, EveryPnmFormMatchesTheColourArray) {
    const form forms[] = {
        {"plain bitmap", '1', 1, image_layout::bitmap},
        {"raw bitmap", '4', 1, image_layout::bitmap},
        {"plain grey", '2', 200, image_layout::grey8},
        {"raw grey", '5', 255, image_layout::grey8},
        {"raw grey 16", '5', 1000, image_layout::grey16},
        {"plain colour", '3', 65535, image_layout::rgb16},
        {"raw colour", '6', 255, image_layout::rgb8},
        {"raw colour 16", '6', 40000, image_layout::rgb16},
    };
    std::mt19937 random(7);
    for (const form& f : forms) {
        SCOPED_TRACE(f.name);
        const int cols = 13, rows = 5;
        std::vector<pixel> px;
        for (int i = 0; i < cols * rows; ++i) {
            const bool bitmap = f.digit == '1' || f.digit == '4';
            const bool grey = f.digit == '2' || f.digit == '5';
            auto v = [&] { return static_cast<pixval>(random() % (static_cast<unsigned>(f.maxval) + 1)); };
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
        const std::string path = temp_file(encode(f, cols, rows, px));
        std::FILE* file = std::fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        image_header header;
        image_reader* reader = pm_readimageheader(file, &header);
        EXPECT_EQ(header.cols, cols);
        EXPECT_EQ(header.rows, rows);
        EXPECT_EQ(header.layout, f.layout);
        compact_image* image = pm_readimagepixels(reader, 0, 0, 0);
        std::fclose(file);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->layout, f.layout);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x)
                ASSERT_EQ(compact_pixel(*image, image->row[y], x),
                          px[static_cast<std::size_t>(y * cols + x)])
                    << "at " << x << "," << y;
        pm_freeimage(image);
    }
}

}  // namespace
