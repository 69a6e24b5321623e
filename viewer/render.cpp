// Rendering of a decoded drawing as a PPM picture or an SVG document, and its text dump.
#include "render.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// One byte per drawing unit: the colour number drawn there, 0 (the background) where none is.
struct canvas {
    int width;
    int height;
    std::vector<unsigned char> units;
};

void plot(canvas& c, int x, int y, unsigned char colour) {
    const int row = c.height - 1 - y;
    if (x < 0 || x >= c.width || row < 0 || row >= c.height) return;
    c.units[static_cast<std::size_t>(row) * static_cast<std::size_t>(c.width) +
            static_cast<std::size_t>(x)] = colour;
}

// Every unit from x1 to x2 on a horizontal vector, the common case, as one span; any other
// vector by the integer line algorithm that steps one unit at a time along the longer axis.
void draw_vector(canvas& c, const drawing_record& r) {
    int x = r.x1;
    int y = r.y1;
    const int x2 = r.x2;
    const int y2 = r.y2;
    if (y == y2) {
        const int row = c.height - 1 - y;
        const int from = std::max(std::min(x, x2), 0);
        const int to = std::min(std::max(x, x2), c.width - 1);
        if (row < 0 || row >= c.height || from > to) return;
        std::memset(&c.units[static_cast<std::size_t>(row) * static_cast<std::size_t>(c.width) +
                             static_cast<std::size_t>(from)],
                    r.colour, static_cast<std::size_t>(to - from + 1));
        return;
    }
    const int dx = std::abs(x2 - x);
    const int dy = -std::abs(y2 - y);
    const int step_x = x < x2 ? 1 : -1;
    const int step_y = y < y2 ? 1 : -1;
    int error = dx + dy;
    for (;;) {
        plot(c, x, y, r.colour);
        if (x == x2 && y == y2) return;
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

// An area covers the units from left to right - 1 and from bottom to top - 1.
void draw_area(canvas& c, const drawing_record& r) {
    const int from = std::max<int>(r.x1, 0);
    const int to = std::min<int>(r.x2, c.width);
    const int first_row = std::max(c.height - r.y1, 0);
    const int end_row = std::min(c.height - r.y2, c.height);
    if (from >= to) return;
    for (int row = first_row; row < end_row; ++row)
        std::memset(&c.units[static_cast<std::size_t>(row) * static_cast<std::size_t>(c.width) +
                             static_cast<std::size_t>(from)],
                    r.colour, static_cast<std::size_t>(to - from));
}

void print_colour(std::FILE* out, const palette_colour& p) {
    std::fprintf(out, "#%02x%02x%02x", p.red, p.green, p.blue);
}

}  // namespace

picture_size drawing_extent(const drawing_file& drawing) {
    if (drawing.format == drawing_format::slide) {
        const slide_header_fields& h = drawing.slide;
        if (drawing.has_vectors || !drawing.has_areas) return {h.highest_x + 1, h.highest_y + 1};
        return {h.highest_x, h.highest_y};
    }
    picture_size size;
    for (const drawing_record& r : drawing.records) {
        if (r.kind != record_kind::solid) continue;
        size.width = std::max<int>(size.width, r.x2);
        size.height = std::max<int>(size.height, r.y1);
    }
    return size;
}

void write_ppm(const drawing_file& drawing, picture_size size, int scale,
               const palette_table& palette, std::FILE* out) {
    canvas c{size.width, size.height,
             std::vector<unsigned char>(static_cast<std::size_t>(size.width) *
                                        static_cast<std::size_t>(size.height))};
    for (const drawing_record& r : drawing.records) {
        if (r.kind == record_kind::vector) draw_vector(c, r);
        if (r.kind == record_kind::fill || r.kind == record_kind::solid) draw_area(c, r);
    }

    const std::size_t unit = static_cast<std::size_t>(scale);
    const std::size_t width = static_cast<std::size_t>(size.width);
    std::vector<unsigned char> line(width * unit * 3);
    std::fprintf(out, "P6\n%zu %zu\n255\n", width * unit,
                 static_cast<std::size_t>(size.height) * unit);
    for (std::size_t row = 0; row < static_cast<std::size_t>(size.height); ++row) {
        const unsigned char* units = &c.units[row * width];
        unsigned char* p = line.data();
        for (std::size_t x = 0; x < width; ++x) {
            const palette_colour& colour = palette[units[x]];
            for (std::size_t k = 0; k < unit; ++k) {
                *p++ = colour.red;
                *p++ = colour.green;
                *p++ = colour.blue;
            }
        }
        for (std::size_t k = 0; k < unit; ++k) std::fwrite(line.data(), 1, line.size(), out);
    }
}

void write_svg(const drawing_file& drawing, picture_size size, int scale,
               const palette_table& palette, std::FILE* out) {
    std::fprintf(out,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%lld\" height=\"%lld\" "
                 "viewBox=\"0 0 %d %d\" shape-rendering=\"crispEdges\">\n",
                 static_cast<long long>(size.width) * scale,
                 static_cast<long long>(size.height) * scale, size.width, size.height);
    std::fprintf(out, "<rect width=\"%d\" height=\"%d\" fill=\"", size.width, size.height);
    print_colour(out, palette[0]);
    std::fputs("\"/>\n", out);
    // The drawing's y axis points up: flip it about the picture's height.
    std::fprintf(out,
                 "<g transform=\"matrix(1 0 0 -1 0 %d)\" stroke-width=\"1\" "
                 "stroke-linecap=\"square\">\n",
                 size.height);
    for (const drawing_record& r : drawing.records) {
        if (r.kind == record_kind::vector) {
            // A vector joins unit centres; square caps make its ends cover whole units.
            std::fprintf(out, "<line x1=\"%d.5\" y1=\"%d.5\" x2=\"%d.5\" y2=\"%d.5\" stroke=\"",
                         r.x1, r.y1, r.x2, r.y2);
            print_colour(out, palette[r.colour]);
            std::fputs("\"/>\n", out);
        } else if (r.kind == record_kind::fill || r.kind == record_kind::solid) {
            std::fprintf(out, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"", r.x1,
                         r.y2, r.x2 - r.x1, r.y1 - r.y2);
            print_colour(out, palette[r.colour]);
            std::fputs("\"/>\n", out);
        }
    }
    std::fputs("</g>\n</svg>\n", out);
}

void write_dump(const drawing_file& drawing, std::FILE* out) {
    if (drawing.format == drawing_format::slide) {
        const slide_header_fields& h = drawing.slide;
        std::fprintf(out,
                     "0 slide type=%c level=%d highest_x=%d highest_y=%d aspect=%ld "
                     "fill_capability=%d byte_order=0x%04X\n",
                     h.file_type, h.format_level, h.highest_x, h.highest_y,
                     static_cast<long>(h.aspect), h.fill_capability, h.byte_order);
    } else {
        std::fprintf(out, "0 kvf number_mode=%d\n", drawing.number_mode);
    }
    for (const drawing_record& r : drawing.records) {
        const unsigned long long at = r.offset;
        switch (r.kind) {
            case record_kind::colour:
                std::fprintf(out, "%llu colour %d\n", at, r.colour);
                break;
            case record_kind::vector:
                std::fprintf(out, "%llu vector x1=%d y1=%d x2=%d y2=%d\n", at, r.x1, r.y1, r.x2,
                             r.y2);
                break;
            case record_kind::fill:
            case record_kind::solid:
                std::fprintf(out, "%llu %s left=%d top=%d right=%d bottom=%d\n", at,
                             r.kind == record_kind::fill ? "fill" : "solid", r.x1, r.y1, r.x2,
                             r.y2);
                break;
            case record_kind::number_mode:
                std::fprintf(out, "%llu number_mode 0\n", at);
                break;
            case record_kind::end:
                std::fprintf(out, "%llu end\n", at);
                break;
        }
    }
}
