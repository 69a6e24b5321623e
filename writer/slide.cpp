// Writers of the slide file's header and records, in the layout of slide_format.h.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>

#include "quorvec.h"
#include "records.h"
#include "slide_format.h"

namespace {

// One corner of a filled polygon: the polygon command, then x and y.
inline unsigned char* put_corner(unsigned char* at, int x, int y) {
    at = put_word(at, slide_polygon_command);
    at = put_word(at, x);
    return put_word(at, y);
}

}  // namespace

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

void write_slide_header(int highest_x, int highest_y) {
    unsigned char* at = record_start();
    at = std::copy(slide_magic.begin(), slide_magic.end(), at);
    *at++ = slide_file_type;
    *at++ = slide_format_level;
    at = put_word(at, highest_x);
    at = put_word(at, highest_y);
    const auto aspect = static_cast<std::uint32_t>(
        slide_aspect_field(highest_x, highest_y, conversion_settings.aspect));
    at = put_word(at, static_cast<int>(aspect & 0xFFFFU));
    at = put_word(at, static_cast<int>(aspect >> 16));
    at = put_word(at, slide_fill_capability);
    at = put_word(at, slide_byte_order_test);
    record_end(at);
}

void write_slide_colour(int colour) {
    record_end(put_word(record_start(), slide_colour_command + colour));
    ++drawing_counts.colour_changes;
    drawing_counts.colours.set(static_cast<std::size_t>(colour & 0xFF));
}

void write_slide_vector(int x1, int y1, int x2, int y2) {
    // The vectors of a drawing are single runs of a row.
    ++drawing_counts.shapes;
    drawing_counts.drawn_pixels += std::abs(x2 - x1) + 1;
    unsigned char* at = record_start();
    at = put_word(at, x1);
    at = put_word(at, y1);
    at = put_word(at, x2);
    record_end(put_word(at, y2));
}

void write_slide_fill(int left, int right, int top, int bottom) {
    ++drawing_counts.shapes;
    drawing_counts.drawn_pixels += static_cast<long long>(right - left) * (top - bottom);
    // Opening triple, the four corners walking round from the top left, closing triple.
    // Word by word: a table of the words on the stack, read back in wider loads than it was
    // stored in, stalls on every record.
    unsigned char* at = record_start();
    at = put_word(at, slide_polygon_command);
    at = put_word(at, slide_polygon_vertices);
    at = put_word(at, slide_polygon_open);
    at = put_corner(at, left, top);
    at = put_corner(at, right, top);
    at = put_corner(at, right, bottom);
    at = put_corner(at, left, bottom);
    at = put_word(at, slide_polygon_command);
    at = put_word(at, slide_polygon_vertices);
    record_end(put_word(at, slide_polygon_open));
}

void write_slide_end() { record_end(put_word(record_start(), slide_end_command)); }
