// Rendering of a checked drawing as a PPM picture (a band of rows at a time) or an SVG document,
// its text dump, and the palette as a picture or a table.
#include "render.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int colour_bits = 8;
constexpr std::uint64_t colour_mask = 0xFF;

// 0, or the errno of a failed write.
int write_error(std::FILE* out) {
    if (std::ferror(out) == 0) return 0;
    return errno != 0 ? errno : EIO;
}

int put(const void* data, std::size_t size, std::FILE* out) {
    if (std::fwrite(data, 1, size, out) == size) return 0;
    return errno != 0 ? errno : EIO;
}

// The units of a vector one after another, from its first end: the integer line algorithm that
// steps along the longer axis and, on the shorter, whenever the error reaches half a unit (a
// tie steps). Unit i is found directly, so a band can start anywhere on the line.
struct line_walk {
    int x1, y1;
    int dx, dy;  // lengths along each axis, never negative
    int step_x, step_y;
    int steps;  // the units are 0 to steps
    bool x_major;
};

line_walk walk_of(const drawing_record& r) {
    line_walk w{};
    w.x1 = r.x1;
    w.y1 = r.y1;
    w.dx = std::abs(r.x2 - r.x1);
    w.dy = std::abs(r.y2 - r.y1);
    w.step_x = r.x1 < r.x2 ? 1 : -1;
    w.step_y = r.y1 < r.y2 ? 1 : -1;
    w.x_major = w.dx >= w.dy;
    w.steps = std::max(w.dx, w.dy);
    return w;
}

// The shorter axis has moved round(i * minor / major) units after i steps, halves upward.
int minor_moves(long long i, long long minor, long long major) {
    return major == 0 ? 0 : static_cast<int>((2 * minor * i + major) / (2 * major));
}

int walk_x(const line_walk& w, int i) {
    return w.x1 + w.step_x * (w.x_major ? i : minor_moves(i, w.dx, w.dy));
}

int walk_y(const line_walk& w, int i) {
    return w.y1 + w.step_y * (w.x_major ? minor_moves(i, w.dy, w.dx) : i);
}

// The first i in [0, steps + 1) for which above(i) holds, above being false and then true.
template <typename Predicate>
int first_step(const line_walk& w, Predicate above) {
    int low = 0;
    int high = w.steps + 1;
    while (low < high) {
        const int middle = low + (high - low) / 2;
        if (above(middle)) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return low;
}

// The picture rows (from the top) that a shape covers, [first, end), clipped to the picture;
// false when nothing of it shows.
bool shape_rows(const drawing_record& r, picture_size size, int& first, int& end) {
    if (r.kind == record_kind::vector) {
        if (std::min(r.x1, r.x2) >= size.width) return false;
        first = size.height - 1 - std::max(r.y1, r.y2);
        end = size.height - std::min(r.y1, r.y2);
    } else if (r.kind == record_kind::fill || r.kind == record_kind::solid) {
        if (r.x1 >= std::min(r.x2, size.width) || r.y2 >= r.y1) return false;
        first = size.height - r.y1;
        end = size.height - r.y2;
    } else {
        return false;
    }
    first = std::max(first, 0);
    end = std::min(end, size.height);
    return first < end;
}

// Draws the part of a shape that falls in the band of rows [band_first, band_end).
void draw_in_band(unsigned char* units, picture_size size, int band_first, int band_end,
                  const drawing_record& r) {
    const auto colour = static_cast<unsigned char>(r.colour);
    const auto width = static_cast<std::size_t>(size.width);
    const auto unit_at = [&](int row, int x) {
        return units + static_cast<std::size_t>(row - band_first) * width +
               static_cast<std::size_t>(x);
    };
    if (r.kind == record_kind::fill || r.kind == record_kind::solid) {
        const int from = std::max(r.x1, 0);
        const int to = std::min(r.x2, size.width);
        const int first = std::max(size.height - r.y1, band_first);
        const int end = std::min(size.height - r.y2, band_end);
        for (int row = first; row < end; ++row)
            std::memset(unit_at(row, from), colour, static_cast<std::size_t>(to - from));
        return;
    }
    if (r.y1 == r.y2) {
        // Every vector the converter writes: one span.
        const int row = size.height - 1 - r.y1;
        const int from = std::max(std::min(r.x1, r.x2), 0);
        const int to = std::min(std::max(r.x1, r.x2), size.width - 1);
        if (row < band_first || row >= band_end || from > to) return;
        std::memset(unit_at(row, from), colour, static_cast<std::size_t>(to - from + 1));
        return;
    }
    const line_walk w = walk_of(r);
    const auto row_of = [&](int i) { return size.height - 1 - walk_y(w, i); };
    int from = 0;
    int to = 0;
    const int first_unit_row = size.height - 1 - w.y1;
    const auto clamp_step = [&](int i) { return std::clamp(i, 0, w.steps + 1); };
    if (!w.x_major) {  // one unit a row: the steps in the band follow from its rows
        if (w.step_y < 0) {
            from = clamp_step(band_first - first_unit_row);
            to = clamp_step(band_end - first_unit_row);
        } else {
            from = clamp_step(first_unit_row - band_end + 1);
            to = clamp_step(first_unit_row - band_first + 1);
        }
    } else if (w.step_y < 0) {  // rows grow along the line
        from = first_step(w, [&](int i) { return row_of(i) >= band_first; });
        to = first_step(w, [&](int i) { return row_of(i) >= band_end; });
    } else {
        from = first_step(w, [&](int i) { return row_of(i) < band_end; });
        to = first_step(w, [&](int i) { return row_of(i) < band_first; });
    }
    if (w.x_major) {
        // One unit a column: only the steps inside the picture's columns are walked, so that a
        // long shallow line costs the picture's width in each band, not its own length.
        const int inside_from = w.step_x > 0 ? -w.x1 : w.x1 - size.width + 1;
        const int inside_to = w.step_x > 0 ? size.width - w.x1 : w.x1 + 1;
        from = std::max(from, inside_from);
        to = std::min(to, inside_to);
    }
    // From the first unit in the band, the shorter axis's moves are kept as a quotient and a
    // remainder, so that each further unit costs an addition, not a division.
    const long long major = w.x_major ? w.dx : w.dy;
    const long long minor = w.x_major ? w.dy : w.dx;
    const long long denominator = 2 * major;
    long long moved = 0;
    long long remainder = 0;
    if (major > 0) {
        const long long numerator = 2 * minor * from + major;
        moved = numerator / denominator;
        remainder = numerator % denominator;
    }
    for (int i = from; i < to; ++i) {
        const int x = w.x1 + w.step_x * (w.x_major ? i : static_cast<int>(moved));
        const int y = w.y1 + w.step_y * (w.x_major ? static_cast<int>(moved) : i);
        const int row = size.height - 1 - y;
        if (x >= 0 && x < size.width) *unit_at(row, x) = colour;
        remainder += 2 * minor;
        if (remainder >= denominator) {
            remainder -= denominator;
            ++moved;
        }
    }
}

// A shape as one word: an area flag and its four coordinates of 15 bits (0 to 32767).
constexpr int coordinate_bits = 15;
constexpr std::uint64_t coordinate_mask = (std::uint64_t{1} << coordinate_bits) - 1;

std::uint64_t packed(const drawing_record& r) {
    const std::uint64_t area = r.kind == record_kind::vector ? 0 : 1;
    std::uint64_t word = area;
    for (const int v : {r.x1, r.y1, r.x2, r.y2})
        word = word << coordinate_bits | (static_cast<std::uint64_t>(v) & coordinate_mask);
    return word;
}

drawing_record unpacked(std::uint64_t word) {
    drawing_record r;
    r.y2 = static_cast<int>(word & coordinate_mask);
    r.x2 = static_cast<int>(word >> coordinate_bits & coordinate_mask);
    r.y1 = static_cast<int>(word >> 2 * coordinate_bits & coordinate_mask);
    r.x1 = static_cast<int>(word >> 3 * coordinate_bits & coordinate_mask);
    r.kind = (word >> 4 * coordinate_bits) != 0 ? record_kind::fill : record_kind::vector;
    return r;
}

void print_colour(std::FILE* out, const palette_colour& p) {
    std::fprintf(out, "#%02x%02x%02x", p.red, p.green, p.blue);
}

// A rectangle of whole units as a subpath, clockwise on the screen.
void put_rect(std::FILE* out, int x, int row, int width, int height) {
    std::fprintf(out, "M%d %dh%dv%dh%dz", x, row, width, height, -width);
}

// A shape as rectangles in picture coordinates (y down from the top of a picture height high).
void put_shape(std::FILE* out, const drawing_record& r, int height) {
    if (r.kind == record_kind::fill || r.kind == record_kind::solid) {
        put_rect(out, r.x1, height - r.y1, r.x2 - r.x1, r.y1 - r.y2);
        return;
    }
    // A vector: its units in runs along the longer axis, one run for each unit of the shorter
    // axis; run m starts at the first step where the shorter axis has moved m units.
    const line_walk w = walk_of(r);
    const long long major = w.x_major ? w.dx : w.dy;
    const long long minor = w.x_major ? w.dy : w.dx;
    const auto run_start = [&](long long m) {
        if (m == 0) return 0LL;
        if (m > minor) return static_cast<long long>(w.steps) + 1;
        return ((2 * m - 1) * major + 2 * minor - 1) / (2 * minor);
    };
    for (long long m = 0; m <= minor; ++m) {
        const int from = static_cast<int>(run_start(m));
        const int to = static_cast<int>(run_start(m + 1)) - 1;  // the run's last step
        const int length = to - from + 1;
        const int x = std::min(walk_x(w, from), walk_x(w, to));
        const int top_y = std::max(walk_y(w, from), walk_y(w, to));
        if (w.x_major) {
            put_rect(out, x, height - 1 - top_y, length, 1);
        } else {
            put_rect(out, x, height - 1 - top_y, 1, length);
        }
    }
}

}  // namespace

void start_bands(band_renderer& bands, const drawing_file& drawing, picture_size size,
                 std::size_t units_per_band) {
    bands.drawing = &drawing;
    bands.size = size;
    const std::size_t rows = units_per_band / static_cast<std::size_t>(size.width);
    bands.band_rows = static_cast<int>(
        std::clamp<std::size_t>(rows, 1, static_cast<std::size_t>(size.height)));
    bands.bands = (size.height + bands.band_rows - 1) / bands.band_rows;
    bands.next = 0;
    bands.starts.assign(static_cast<std::size_t>(bands.bands) + 1, 0);
    bands.open.clear();
    bands.heap.clear();
    bands.open.reserve(static_cast<std::size_t>(bands.bands));
    bands.heap.reserve(static_cast<std::size_t>(bands.bands));
    bands.shapes_drawn = 0;
    bands.units_clear = true;
    bands.units.assign(static_cast<std::size_t>(bands.band_rows) *
                           static_cast<std::size_t>(size.width),
                       0);

    // Two walks: one counts the shapes of each band, the next puts them in their places.
    drawing_record r;
    int first = 0;
    int end = 0;
    record_cursor cursor = first_record(drawing);
    while (next_record(drawing, cursor, r))
        if (shape_rows(r, size, first, end))
            ++bands.starts[static_cast<std::size_t>(first / bands.band_rows) + 1];
    for (std::size_t b = 1; b < bands.starts.size(); ++b) bands.starts[b] += bands.starts[b - 1];
    bands.entries.assign(bands.starts.back(), 0);
    std::vector<std::uint64_t> place(bands.starts.begin(), bands.starts.end() - 1);
    cursor = first_record(drawing);
    while (next_record(drawing, cursor, r))
        if (shape_rows(r, size, first, end))
            bands.entries[place[static_cast<std::size_t>(first / bands.band_rows)]++] =
                r.offset << colour_bits | static_cast<std::uint64_t>(r.colour);
}

bool next_band(band_renderer& bands, int& first_row, int& rows,
               std::span<const unsigned char>& units) {
    if (bands.next >= bands.bands) return false;
    const picture_size size = bands.size;
    const int band_first = bands.next * bands.band_rows;
    const int band_end = std::min(size.height, band_first + bands.band_rows);
    const std::size_t band_size =
        static_cast<std::size_t>(band_end - band_first) * static_cast<std::size_t>(size.width);
    // A band is cleared only after one that had something drawn: the bands of an empty
    // stretch of the picture cost nothing.
    const auto b = static_cast<std::size_t>(bands.next);
    if (!bands.units_clear) std::memset(bands.units.data(), 0, band_size);
    bands.units_clear = bands.open.empty() && bands.starts[b] == bands.starts[b + 1];

    if (bands.starts[b] != bands.starts[b + 1])
        bands.open.push_back({bands.starts[b], bands.starts[b + 1], bands.starts[b],
                              bands.starts[b]});

    // Draws the group's next shape, and keeps it in the group when it reaches below the band.
    const auto draw_next = [&](band_group& g) {
        const std::uint64_t entry = bands.entries[g.read++];
        const drawing_record r = shape_at(*bands.drawing, entry >> colour_bits,
                                          static_cast<int>(entry & colour_mask));
        draw_in_band(bands.units.data(), size, band_first, band_end, r);
        ++bands.shapes_drawn;
        int first = 0;
        int last_end = 0;
        if (shape_rows(r, size, first, last_end) && last_end > band_end)
            bands.entries[g.kept++] = entry;
    };
    if (bands.open.size() == 1) {
        band_group& g = bands.open.front();
        while (g.read < g.end) draw_next(g);
    } else if (bands.open.size() > 1) {
        // The groups merged in file order: a heap of them by their next shape.
        const auto later = [&bands](std::uint32_t x, std::uint32_t y) {
            return bands.entries[bands.open[x].read] > bands.entries[bands.open[y].read];
        };
        bands.heap.clear();
        for (std::uint32_t i = 0; i < bands.open.size(); ++i) bands.heap.push_back(i);
        std::make_heap(bands.heap.begin(), bands.heap.end(), later);
        while (!bands.heap.empty()) {
            std::pop_heap(bands.heap.begin(), bands.heap.end(), later);
            band_group& g = bands.open[bands.heap.back()];
            draw_next(g);
            if (g.read < g.end) {
                std::push_heap(bands.heap.begin(), bands.heap.end(), later);
            } else {
                bands.heap.pop_back();
            }
        }
    }
    for (band_group& g : bands.open) {
        g.end = g.kept;
        g.read = g.first;
        g.kept = g.first;
    }
    std::erase_if(bands.open, [](const band_group& g) { return g.end == g.first; });

    first_row = band_first;
    rows = band_end - band_first;
    units = {bands.units.data(), band_size};
    ++bands.next;
    return true;
}

int write_ppm(const drawing_file& drawing, picture_size size, int scale,
              const palette_table& palette, std::FILE* out) {
    const std::size_t unit = static_cast<std::size_t>(scale);
    const std::size_t width = static_cast<std::size_t>(size.width);
    // Everything is allocated before the header goes out. A unit is stored as four bytes, the
    // fourth overwritten by the next unit, so the line has one byte to spare.
    std::vector<unsigned char> line(width * unit * 3 + 1);
    band_renderer bands;
    start_bands(bands, drawing, size);
    unsigned char pixel_of[palette_entries][4] = {};
    for (std::size_t c = 0; c < palette_entries; ++c) {
        pixel_of[c][0] = palette[c].red;
        pixel_of[c][1] = palette[c].green;
        pixel_of[c][2] = palette[c].blue;
    }
    std::fprintf(out, "P6\n%zu %zu\n255\n", width * unit,
                 static_cast<std::size_t>(size.height) * unit);
    int first_row = 0;
    int rows = 0;
    std::span<const unsigned char> units;
    while (next_band(bands, first_row, rows, units)) {
        for (std::size_t row = 0; row < static_cast<std::size_t>(rows); ++row) {
            const unsigned char* in = units.data() + row * width;
            unsigned char* p = line.data();
            for (std::size_t x = 0; x < width; ++x) {
                const unsigned char* pixel = pixel_of[in[x]];
                for (std::size_t k = 0; k < unit; ++k, p += 3) std::memcpy(p, pixel, 4);
            }
            for (std::size_t k = 0; k < unit; ++k)
                if (const int error = put(line.data(), line.size() - 1, out)) return error;
        }
    }
    return write_error(out);
}

int write_svg(const drawing_file& drawing, picture_size size, int scale,
              const palette_table& palette, std::FILE* out) {
    // The shapes grouped by colour, in file order within a colour.
    std::vector<std::uint64_t> starts(palette_entries + 1, 0);
    drawing_record r;
    record_cursor cursor = first_record(drawing);
    while (next_record(drawing, cursor, r))
        if (shape_units(r) > 0) ++starts[static_cast<std::size_t>(r.colour) + 1];
    for (std::size_t c = 1; c < starts.size(); ++c) starts[c] += starts[c - 1];
    std::vector<std::uint64_t> shapes(starts.back());
    std::vector<std::uint64_t> place(starts.begin(), starts.end() - 1);
    cursor = first_record(drawing);
    while (next_record(drawing, cursor, r))
        if (shape_units(r) > 0) shapes[place[static_cast<std::size_t>(r.colour)]++] = packed(r);

    std::fprintf(out,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%lld\" height=\"%lld\" "
                 "viewBox=\"0 0 %d %d\" shape-rendering=\"crispEdges\">\n",
                 static_cast<long long>(size.width) * scale,
                 static_cast<long long>(size.height) * scale, size.width, size.height);
    std::fprintf(out, "<rect width=\"%d\" height=\"%d\" fill=\"", size.width, size.height);
    print_colour(out, palette[0]);
    std::fputs("\"/>\n", out);
    for (std::size_t c = 0; c < palette_entries; ++c) {
        if (starts[c] == starts[c + 1]) continue;
        std::fputs("<path fill=\"", out);
        print_colour(out, palette[c]);
        std::fputs("\" d=\"", out);
        for (std::uint64_t k = starts[c]; k < starts[c + 1]; ++k)
            put_shape(out, unpacked(shapes[k]), size.height);
        std::fputs("\"/>\n", out);
        if (const int error = write_error(out)) return error;
    }
    std::fputs("</svg>\n", out);
    return write_error(out);
}

int write_dump(const drawing_file& drawing, std::FILE* out) {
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
    drawing_record r;
    record_cursor cursor = first_record(drawing);
    while (next_record(drawing, cursor, r)) {
        const auto at = static_cast<unsigned long long>(r.offset);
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
        if (const int error = write_error(out)) return error;
    }
    return write_error(out);
}

int write_palette_ppm(const palette_table& palette, int entries, int scale, std::FILE* out) {
    constexpr int side = 16;
    const int columns = entries >= side ? side : entries;
    const int rows = (entries + columns - 1) / columns;
    const auto unit = static_cast<std::size_t>(scale);
    std::fprintf(out, "P6\n%d %d\n255\n", columns * scale, rows * scale);
    std::vector<unsigned char> line(static_cast<std::size_t>(columns) * unit * 3);
    for (int row = 0; row < rows; ++row) {
        unsigned char* p = line.data();
        for (int column = 0; column < columns; ++column) {
            const palette_colour& colour = palette[static_cast<std::size_t>(row * columns + column)];
            for (std::size_t k = 0; k < unit; ++k) {
                *p++ = colour.red;
                *p++ = colour.green;
                *p++ = colour.blue;
            }
        }
        for (std::size_t k = 0; k < unit; ++k)
            if (const int error = put(line.data(), line.size(), out)) return error;
    }
    return write_error(out);
}

int write_palette_table(const palette_table& palette, int entries, std::FILE* out) {
    for (int i = 0; i < entries; ++i) {
        const palette_colour& c = palette[static_cast<std::size_t>(i)];
        std::fprintf(out, "%d %d %d %d\n", i, c.red, c.green, c.blue);
    }
    return write_error(out);
}
