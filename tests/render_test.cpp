// The viewer's rendering in-process: bands of any height give the picture that drawing every
// shape on a whole canvas gives, and the work of the bands is bounded by the drawing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../viewer/drawing_reader.h"
#include "../viewer/render.h"
#include "support_drawing.h"

namespace {

// A slide of the records given and the end marker.
std::string slide(int highest_x, int highest_y, const std::string& records) {
    return slide_header(highest_x, highest_y) + records + words({0xFC00});
}

// Every shape on the whole canvas in file order, vectors by the integer line algorithm one unit
// at a time (the way the viewer drew before it drew by bands).
std::vector<unsigned char> whole_canvas(const drawing_file& d, picture_size size) {
    std::vector<unsigned char> canvas(static_cast<std::size_t>(size.width * size.height));
    const auto plot = [&](int x, int y, int colour) {
        const int row = size.height - 1 - y;
        if (x >= 0 && x < size.width && row >= 0 && row < size.height)
            canvas[static_cast<std::size_t>(row * size.width + x)] =
                static_cast<unsigned char>(colour);
    };
    drawing_record r;
    record_cursor cursor = first_record(d);
    while (next_record(d, cursor, r)) {
        if (r.kind == record_kind::fill || r.kind == record_kind::solid) {
            for (int y = r.y2; y < r.y1; ++y)
                for (int x = r.x1; x < r.x2; ++x) plot(x, y, r.colour);
        } else if (r.kind == record_kind::vector) {
            int x = r.x1;
            int y = r.y1;
            const int dx = std::abs(r.x2 - x);
            const int dy = -std::abs(r.y2 - y);
            const int step_x = x < r.x2 ? 1 : -1;
            const int step_y = y < r.y2 ? 1 : -1;
            int error = dx + dy;
            for (;;) {
                plot(x, y, r.colour);
                if (x == r.x2 && y == r.y2) break;
                const int twice = 2 * error;
                if (twice >= dy) {
                    error += dy;
                    x += step_x;
                }
                if (twice <= dx) {
                    error += dx;
                    y += step_y;
                }
            }
        }
    }
    return canvas;
}

struct banded {
    std::vector<unsigned char> canvas;
    std::uint64_t visits = 0;  // shapes drawn into a band, summed over the bands
    int bands = 0;
};

banded render_in_bands(const drawing_file& d, picture_size size, std::size_t units_per_band) {
    banded out;
    band_renderer bands;
    start_bands(bands, d, size, units_per_band);
    int first_row = 0;
    int rows = 0;
    std::span<const unsigned char> units;
    int expected_first = 0;
    while (next_band(bands, first_row, rows, units)) {
        EXPECT_EQ(first_row, expected_first);
        EXPECT_EQ(units.size(), static_cast<std::size_t>(rows * size.width));
        expected_first += rows;
        out.canvas.insert(out.canvas.end(), units.begin(), units.end());
        ++out.bands;
    }
    EXPECT_EQ(expected_first, size.height);
    out.visits = bands.shapes_drawn;
    return out;
}

// Every line from the centre of a 41 x 41 slide to every unit on its border, from both ends,
// each alone on the picture and all in bands of every height from 1 row: the direct formula for
// the units of a line gives the units of the step-by-step algorithm.
TEST(RenderBands, LinesInEveryDirectionMatchTheStepAlgorithm) {
    const int side = 41;
    const int centre = 20;
    std::vector<std::pair<int, int>> ends;
    for (int k = 0; k < side; ++k) {
        ends.emplace_back(k, 0);
        ends.emplace_back(k, side - 1);
        ends.emplace_back(0, k);
        ends.emplace_back(side - 1, k);
        ends.emplace_back(k, centre + (k % 5) - 2);  // short and shallow ones too
    }
    for (const auto& [x, y] : ends) {
        for (const bool outward : {true, false}) {
            const std::string records =
                outward ? words({0xFF03, centre, centre, x, y}) : words({0xFF04, x, y, centre, centre});
            const std::string file = slide(side - 1, side - 1, records);
            const read_result result = read_drawing(bytes_of(file));
            ASSERT_TRUE(result.ok) << result.message;
            const picture_size size = drawing_extent(result.drawing);
            const std::vector<unsigned char> expected = whole_canvas(result.drawing, size);
            for (const std::size_t rows : {1, 2, 7, 41}) {
                SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y) + " bands of " +
                             std::to_string(rows));
                EXPECT_EQ(render_in_bands(result.drawing, size, rows * side).canvas, expected);
            }
        }
    }
}

// Areas across band edges, shapes outside a smaller picture, a zero-width solid, shapes that
// overlap (the later one shows) and shallow vectors to and from the right edge, in bands of
// every height, and clipped or padded by the size.
TEST(RenderBands, AreasAndClippingMatchTheWholeCanvas) {
    const std::string file =
        slide(30, 20,
              words({0xFF01}) + slide_fill(0, 20, 30, 15) + words({0xFF02}) +
                  slide_fill(3, 14, 4, 0) + words({0xFF05}) + slide_fill(10, 12, 25, 2) +
                  words({0xFF06}) + slide_fill(20, 6, 28, 4) + slide_fill(7, 7, 7, 1) +
                  words({0xFF07}) + slide_fill(29, 1, 30, 0) +
                  words({0xFF03, 0, 3, 30, 3, 0xFF04, 2, 0, 30, 8, 30, 10, 1, 16}));
    const read_result result = read_drawing(bytes_of(file));
    ASSERT_TRUE(result.ok) << result.message;
    for (const picture_size size : {picture_size{30, 20}, picture_size{12, 9},
                                    picture_size{40, 33}, picture_size{1, 1}}) {
        const std::vector<unsigned char> expected = whole_canvas(result.drawing, size);
        for (const int rows : {1, 3, 5, 20, 64}) {
            SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height) +
                         ", bands of " + std::to_string(rows));
            EXPECT_EQ(render_in_bands(result.drawing, size,
                                      static_cast<std::size_t>(rows * size.width))
                          .canvas,
                      expected);
        }
    }
}

// Shapes from several bands above reach into one band, and a shape later in the file starts in
// an earlier band than one before it: where they overlap the later one shows, in bands of every
// height, as several groups of the index are merged in file order.
TEST(RenderBands, OverlapsFromManyBandsShowTheLaterShape) {
    const std::string file =
        slide(12, 12,
              words({0xFF01}) + slide_fill(0, 4, 12, 0) + words({0xFF02}) +
                  slide_fill(2, 12, 4, 1) + words({0xFF03}) + slide_fill(3, 9, 9, 2) +
                  words({0xFF04}) + slide_fill(6, 11, 7, 0) + words({0xFF05}) +
                  slide_fill(0, 3, 12, 2));
    const read_result result = read_drawing(bytes_of(file));
    ASSERT_TRUE(result.ok) << result.message;
    const picture_size size{12, 12};
    const std::vector<unsigned char> expected = whole_canvas(result.drawing, size);
    for (const int rows : {1, 2, 3, 4, 5, 12}) {
        SCOPED_TRACE(rows);
        EXPECT_EQ(render_in_bands(result.drawing, size, static_cast<std::size_t>(rows * 12)).canvas,
                  expected);
    }
}

// A shape is drawn into each band it reaches, and a shape reaching k bands covers at least
// k - 2 whole bands of rows: with the total bounded by the picture, the work of all the bands
// is at most two visits a shape plus the picture's rows per band row.
TEST(RenderBands, WorkIsBoundedByTheShapesAndThePicture) {
    const int width = 300;
    const int height = 200;
    std::string records = words({0xFF01});
    int shapes = 0;
    for (int x = 0; x < width; x += 2, ++shapes)  // tall
        records += slide_fill(x, height, x + 1, 0);
    for (int y = 0; y < height; y += 3, ++shapes)  // short, between the tall ones
        records += slide_fill(1, y + 1, 2, y);
    const std::string file = slide(width, height, records);
    const read_result result = read_drawing(bytes_of(file));
    ASSERT_TRUE(result.ok) << result.message;
    const picture_size size{width, height};
    for (const int rows : {1, 4, 50}) {
        SCOPED_TRACE(rows);
        const banded b = render_in_bands(result.drawing, size,
                                         static_cast<std::size_t>(rows * width));
        const std::uint64_t area = static_cast<std::uint64_t>(width) * height;
        EXPECT_LE(b.visits, 2 * static_cast<std::uint64_t>(shapes) + area / rows);
        EXPECT_EQ(b.canvas, whole_canvas(result.drawing, size));
    }
}

}  // namespace
