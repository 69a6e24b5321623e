// Writers of the KVF interchange file's header and items, in the layout of kvf_format.h.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kvf_format.h"
#include "quorvec.h"
#include "records.h"

std::int32_t kvf_scaled_x(int column, double aspect) {
    const double x = static_cast<double>(column) * aspect + kvf_x_rounding;
    // Only reachable through a direct call: write_drawing refuses drawings this wide. The
    // range test keeps the conversion defined (a NaN fails it too).
    constexpr double limit = 2147483648.0;
    if (!(x > -limit && x < limit)) return 0;
    return static_cast<std::int32_t>(x);
}

void write_kvf_header() {
    unsigned char* at = std::copy(kvf_magic.begin(), kvf_magic.end(), record_start());
    *at++ = kvf_number_mode_code;
    record_end(put_word(at, kvf_number_mode_integer));
}

void write_kvf_colour(int colour) {
    unsigned char* at = record_start();
    *at++ = kvf_colour_code;
    record_end(put_word(at, colour));
    ++drawing_counts.colour_changes;
    drawing_counts.colours.set(static_cast<std::size_t>(colour & 0xFF));
}

void write_kvf_solid(int left_column, int right_column, int top, int bottom) {
    const double aspect = conversion_settings.aspect;
    const std::int32_t left = kvf_scaled_x(left_column, aspect);
    const std::int32_t right = kvf_scaled_x(right_column, aspect);
    ++drawing_counts.shapes;
    drawing_counts.drawn_pixels +=
        static_cast<long long>(right_column - left_column) * (top - bottom);
    // Corners top left, top right, bottom left, bottom right: not a walk round the solid.
    unsigned char* at = record_start();
    *at++ = kvf_solid_code;
    at = put_word(at, left);
    at = put_word(at, top);
    at = put_word(at, right);
    at = put_word(at, top);
    at = put_word(at, left);
    at = put_word(at, bottom);
    at = put_word(at, right);
    record_end(put_word(at, bottom));
}

void write_kvf_end() {
    unsigned char* at = record_start();
    *at++ = kvf_end_code;
    record_end(at);
}
