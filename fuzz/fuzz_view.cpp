// Fuzz target for the viewer's drawing decoder, and for its renderers on what it accepts.
#include <algorithm>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "../viewer/drawing_reader.h"
#include "../viewer/render.h"
#include "kvf_format.h"
#include "slide_format.h"

namespace {

void put_word(std::vector<unsigned char>& out, int value) {
    out.push_back(static_cast<unsigned char>(value & 0xFF));
    out.push_back(static_cast<unsigned char>((value >> 8) & 0xFF));
}

// Encodes a decoded drawing again. The decoder accepts only the one spelling of each record,
// so a drawing it accepts must come back byte for byte.
std::vector<unsigned char> encode(const drawing_file& d) {
    std::vector<unsigned char> out;
    if (d.format == drawing_format::slide) {
        out.assign(slide_magic.begin(), slide_magic.end());
        out.push_back(static_cast<unsigned char>(d.slide.file_type));
        out.push_back(static_cast<unsigned char>(d.slide.format_level));
        put_word(out, d.slide.highest_x);
        put_word(out, d.slide.highest_y);
        const auto aspect = static_cast<std::uint32_t>(d.slide.aspect);
        put_word(out, static_cast<int>(aspect & 0xFFFF));
        put_word(out, static_cast<int>(aspect >> 16));
        put_word(out, d.slide.fill_capability);
        put_word(out, d.slide.byte_order);
    } else {
        out.assign(kvf_magic.begin(), kvf_magic.end());
        out.push_back(kvf_number_mode_code);
        put_word(out, d.number_mode);
    }
    const bool slide = d.format == drawing_format::slide;
    drawing_record r;
    record_cursor cursor = first_record(d);
    while (next_record(d, cursor, r)) {
        switch (r.kind) {
            case record_kind::colour:
                if (slide) {
                    put_word(out, slide_colour_command + r.colour);
                } else {
                    out.push_back(kvf_colour_code);
                    put_word(out, r.colour);
                }
                break;
            case record_kind::vector:
                for (const int v : {r.x1, r.y1, r.x2, r.y2}) put_word(out, v);
                break;
            case record_kind::fill:
                for (const int v : {slide_polygon_command, slide_polygon_vertices, slide_polygon_open,
                                    slide_polygon_command, int{r.x1}, int{r.y1},
                                    slide_polygon_command, int{r.x2}, int{r.y1},
                                    slide_polygon_command, int{r.x2}, int{r.y2},
                                    slide_polygon_command, int{r.x1}, int{r.y2},
                                    slide_polygon_command, slide_polygon_vertices, slide_polygon_open})
                    put_word(out, v);
                break;
            case record_kind::solid:
                out.push_back(kvf_solid_code);
                for (const int v : {r.x1, r.y1, r.x2, r.y1, r.x1, r.y2, r.x2, r.y2}) put_word(out, v);
                break;
            case record_kind::number_mode:
                out.push_back(kvf_number_mode_code);
                put_word(out, kvf_number_mode_integer);
                break;
            case record_kind::end:
                if (slide)
                    put_word(out, slide_end_command);
                else
                    out.push_back(kvf_end_code);
                break;
        }
    }
    return out;
}

// The picture drawn the plain way: every shape on the whole canvas in file order, vectors a
// unit at a time by the integer line algorithm.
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
            for (int y = r.y2; y < std::min(r.y1, size.height); ++y)
                for (int x = r.x1; x < std::min(r.x2, size.width); ++x) plot(x, y, r.colour);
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
                // A line that has left the picture on a side it moves away from stays out.
                if ((step_x > 0 && x >= size.width) || (step_y > 0 && y >= size.height) ||
                    (step_y < 0 && y < 0))
                    break;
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

// The SVG document draws a vector as one rectangle per unit of its shorter axis, whatever the
// picture's size: a drawing of a few long steep vectors takes hundreds of thousands of them.
// Inputs whose document would hold more than this many are not written as SVG here.
constexpr long long max_svg_runs = 1 << 10;

long long svg_runs(const drawing_file& d) {
    long long runs = 0;
    drawing_record r;
    record_cursor cursor = first_record(d);
    while (next_record(d, cursor, r))
        runs += r.kind == record_kind::vector
                    ? std::min(std::abs(r.x2 - r.x1), std::abs(r.y2 - r.y1)) + 1
                    : 1;
    return runs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> bytes(data, size);
    const read_result result = read_drawing(bytes);
    if (!result.ok) {
        if (result.message.empty() || !result.drawing.data.empty()) __builtin_trap();
        return 0;
    }
    const drawing_file& d = result.drawing;
    const std::vector<unsigned char> again = encode(d);
    if (again.size() != size || !std::equal(again.begin(), again.end(), bytes.begin()))
        __builtin_trap();

    std::FILE* sink = std::fopen("/dev/null", "wb");
    if (sink == nullptr) return 0;
    static palette_table palette = [] {
        palette_table p{};
        for (std::size_t i = 0; i < p.size(); ++i)
            p[i] = {static_cast<unsigned char>(i), static_cast<unsigned char>(255 - i), 7};
        return p;
    }();
    write_dump(d, sink);
    // The drawing's own extent: the bands hold the whole rendering, memory one band plus the
    // index. A picture larger than window_units (a few bytes of header can claim 32767 x
    // 32767) is rendered through a window of its lower left corner instead, so that one input
    // costs at most that many units; the tests render the largest pictures whole.
    const picture_size extent = drawing_extent(d);
    if (extent.width > 0 && extent.height > 0) {
        constexpr int window_side = 32;
        constexpr long long window_units = static_cast<long long>(window_side) * window_side;
        const bool small = static_cast<long long>(extent.width) * extent.height <= window_units;
        const picture_size shown =
            small ? extent
                  : picture_size{std::min(extent.width, window_side),
                                 std::min(extent.height, window_side)};
        // Bands of 8 rows, so that shapes cross bands as in a large picture.
        band_renderer whole;
        start_bands(whole, d, shown, 8 * static_cast<std::size_t>(shown.width));
        int first_row = 0;
        int rows = 0;
        int next_row = 0;
        std::span<const unsigned char> units;
        while (next_band(whole, first_row, rows, units)) {
            if (first_row != next_row || units.size() != static_cast<std::size_t>(rows) *
                                                             static_cast<std::size_t>(shown.width))
                __builtin_trap();
            next_row += rows;
        }
        if (next_row != shown.height) __builtin_trap();
        if (svg_runs(d) <= max_svg_runs) write_svg(d, extent, 2, palette, sink);
        if (small) write_ppm(d, extent, 1, palette, sink);
    }
    const picture_size clip{7, 5};
    write_ppm(d, clip, 2, palette, sink);
    const std::vector<unsigned char> expected = whole_canvas(d, clip);
    band_renderer bands;
    start_bands(bands, d, clip, 3 * static_cast<std::size_t>(clip.width));
    int first_row = 0;
    int rows = 0;
    std::span<const unsigned char> units;
    while (next_band(bands, first_row, rows, units))
        if (!std::equal(units.begin(), units.end(),
                        expected.begin() + first_row * clip.width))
            __builtin_trap();
    std::fclose(sink);
    return 0;
}
