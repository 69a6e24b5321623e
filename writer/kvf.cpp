// The KVF back end: its size rule, header and items, in the layout of kvf_format.h.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "back_ends.h"
#include "kvf_format.h"
#include "records.h"

static_assert(kvf_header_size <= record_block::largest_record);
static_assert(kvf_solid_size <= record_block::largest_record);

bool kvf_writer::size_problem(const settings_record& settings, int cols, int rows,
                              char* message, std::size_t size) {
    // The widest solid's right edge, scaled as fill scales it; kept in double so that no
    // width or aspect can make the conversion overflow.
    const double right =
        std::trunc(static_cast<double>(cols) * settings.aspect + kvf_x_rounding);
    if (!(right <= kvf_max_coordinate)) {
        std::snprintf(
            message, size,
            "image too large for a KVF file: scaled highest x coordinate %.15g is above %d",
            right, kvf_max_coordinate);
        return true;
    }
    if (rows > kvf_max_coordinate) {
        std::snprintf(message, size,
                      "image too large for a KVF file: highest y coordinate %d is above %d",
                      rows, kvf_max_coordinate);
        return true;
    }
    return false;
}

std::int32_t kvf_scaled_x(int column, double aspect) {
    const double x = static_cast<double>(column) * aspect + kvf_x_rounding;
    // Only reachable through a direct call: write_drawing refuses drawings this wide. The
    // range test keeps the conversion defined (a NaN fails it too).
    constexpr double limit = 2147483648.0;
    if (!(x > -limit && x < limit)) return 0;
    return static_cast<std::int32_t>(x);
}

void kvf_writer::header(int /*cols*/, int /*rows*/) {
    unsigned char* at = std::copy(kvf_magic.begin(), kvf_magic.end(), block_.start());
    *at++ = kvf_number_mode_code;
    block_.end(put_word(at, kvf_number_mode_integer));
}

void kvf_writer::colour(int colour) {
    unsigned char* at = block_.start();
    *at++ = kvf_colour_code;
    block_.end(put_word(at, colour));
}

void kvf_writer::fill(int left_column, int right_column, int top, int bottom) {
    const std::int32_t left = kvf_scaled_x(left_column, aspect_);
    const std::int32_t right = kvf_scaled_x(right_column, aspect_);
    // Corners top left, top right, bottom left, bottom right: not a walk round the solid.
    unsigned char* at = block_.start();
    *at++ = kvf_solid_code;
    at = put_word(at, left);
    at = put_word(at, top);
    at = put_word(at, right);
    at = put_word(at, top);
    at = put_word(at, left);
    at = put_word(at, bottom);
    at = put_word(at, right);
    block_.end(put_word(at, bottom));
}

void kvf_writer::end() {
    unsigned char* at = block_.start();
    *at++ = kvf_end_code;
    block_.end(at);
}
