// The slide back end: its size rule, header and records, in the layout of slide_format.h.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "back_ends.h"
#include "records.h"
#include "slide_format.h"

static_assert(slide_header_size <= record_block::largest_record);
static_assert(2 * slide_fill_words <= record_block::largest_record);

namespace {

struct extent {
    int highest_x;
    int highest_y;
};

// The header's highest coordinates: pixel centres in vector mode, pixel corners when filled.
extent slide_extent(bool filled, int cols, int rows) {
    if (filled) return {cols, rows};
    return {cols - 1, rows - 1};
}

// One corner of a filled polygon: the polygon command, then x and y.
inline unsigned char* put_corner(unsigned char* at, int x, int y) {
    at = put_word(at, slide_polygon_command);
    at = put_word(at, x);
    return put_word(at, y);
}

}  // namespace

// Coordinates go out as 16-bit words that readers take as signed, and a first vector word of
// 0x8000 or more reads as a command: such drawings are refused before any output.
bool slide_writer::size_problem(const settings_record& settings, int cols, int rows,
                                char* message, std::size_t size) {
    const extent e = slide_extent(settings.filled, cols, rows);
    if (e.highest_x > slide_max_coordinate) {
        std::snprintf(message, size,
                      "image too large for a slide file: highest x coordinate %d is above %d",
                      e.highest_x, slide_max_coordinate);
        return true;
    }
    if (e.highest_y > slide_max_coordinate) {
        std::snprintf(message, size,
                      "image too large for a slide file: highest y coordinate %d is above %d",
                      e.highest_y, slide_max_coordinate);
        return true;
    }
    return false;
}

std::int32_t slide_aspect_field(int highest_x, int highest_y, double aspect) {
    // A drawing of no height has no ratio of its own: a single point is taken as square,
    // and a line of some width as infinitely wide (which saturates below).
    double ratio = 1.0;
    if (highest_y != 0) {
        ratio = static_cast<double>(highest_x) / static_cast<double>(highest_y);
    } else if (highest_x != 0) {
        ratio = std::numeric_limits<double>::infinity();
    }
    const double field = ratio * aspect * slide_aspect_scale;
    // Converting a NaN or an out-of-range double to an integer is undefined, so those
    // values are settled here; everything else truncates toward zero.
    constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
    constexpr auto highest = std::numeric_limits<std::int32_t>::max();
    if (std::isnan(field)) return 0;
    if (field >= static_cast<double>(highest)) return highest;
    if (field <= static_cast<double>(lowest)) return lowest;
    return static_cast<std::int32_t>(field);
}

void slide_writer::header(int cols, int rows) {
    const extent e = slide_extent(filled_, cols, rows);
    unsigned char* at = block_.start();
    at = std::copy(slide_magic.begin(), slide_magic.end(), at);
    *at++ = slide_file_type;
    *at++ = slide_format_level;
    at = put_word(at, e.highest_x);
    at = put_word(at, e.highest_y);
    const auto aspect =
        static_cast<std::uint32_t>(slide_aspect_field(e.highest_x, e.highest_y, aspect_));
    at = put_word(at, static_cast<int>(aspect & 0xFFFFU));
    at = put_word(at, static_cast<int>(aspect >> 16));
    at = put_word(at, slide_fill_capability);
    at = put_word(at, slide_byte_order_test);
    block_.end(at);
}

void slide_writer::colour(int colour) { block_.end(put_slide_colour(block_.start(), colour)); }

void slide_writer::vector(int x1, int y1, int x2, int y2) {
    block_.end(put_slide_vector(block_.start(), x1, y1, x2, y2));
}

void slide_writer::fill(int left, int right, int top, int bottom) {
    // Opening triple, the four corners walking round from the top left, closing triple.
    // Word by word: a table of the words on the stack, read back in wider loads than it was
    // stored in, stalls on every record.
    unsigned char* at = block_.start();
    at = put_word(at, slide_polygon_command);
    at = put_word(at, slide_polygon_vertices);
    at = put_word(at, slide_polygon_open);
    at = put_corner(at, left, top);
    at = put_corner(at, right, top);
    at = put_corner(at, right, bottom);
    at = put_corner(at, left, bottom);
    at = put_word(at, slide_polygon_command);
    at = put_word(at, slide_polygon_vertices);
    block_.end(put_word(at, slide_polygon_open));
}

void slide_writer::end() { block_.end(put_word(block_.start(), slide_end_command)); }
