// Writers of the KVF interchange file's header and items, in the layout of kvf_format.h.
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
    std::fwrite(kvf_magic.data(), 1, kvf_magic.size(), drawing_output);
    std::putc(kvf_number_mode_code, drawing_output);
    pm_writelittleshort(drawing_output, kvf_number_mode_integer);
}

void write_kvf_colour(int colour) {
    std::putc(kvf_colour_code, drawing_output);
    pm_writelittleshort(drawing_output, colour);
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
    std::putc(kvf_solid_code, drawing_output);
    const int words[] = {left, top, right, top, left, bottom, right, bottom};
    pm_writelittleshorts(drawing_output, words, 8);
}

void write_kvf_end() {
    std::putc(kvf_end_code, drawing_output);
}
