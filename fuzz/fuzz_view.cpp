// Fuzz target for the viewer's drawing decoder, and for its renderers on what it accepts.
#include <algorithm>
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
    for (const drawing_record& r : d.records) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> bytes(data, size);
    const read_result result = read_drawing(bytes);
    if (!result.ok) {
        if (result.message.empty() || !result.drawing.records.empty()) __builtin_trap();
        return 0;
    }
    const drawing_file& d = result.drawing;
    if (d.records.empty() || d.records.back().kind != record_kind::end) __builtin_trap();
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
    // The drawing's own extent when it is small, and a small picture that clips it.
    const picture_size extent = drawing_extent(d);
    if (extent.width > 0 && extent.height > 0 && extent.width <= 512 && extent.height <= 512) {
        write_ppm(d, extent, 1, palette, sink);
        write_svg(d, extent, 2, palette, sink);
    }
    write_ppm(d, {7, 5}, 2, palette, sink);
    std::fclose(sink);
    return 0;
}
