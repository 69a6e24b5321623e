// The drawing's two formats as back ends of the scan: the slide file (vectors, or filled
// quadrilaterals) and the KVF file (filled solids). Each writes its records into a
// record_block and knows the largest image it can hold.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quorvec.h"
#include "records.h"
#include "slide_format.h"

// The slide's colour change and vector, stored at at; each returns the position after it.
// Inline, for the scan that makes them in place.
inline unsigned char* put_slide_colour(unsigned char* at, int colour) {
    return put_word(at, slide_colour_command + colour);
}
inline unsigned char* put_slide_vector(unsigned char* at, int x1, int y1, int x2, int y2) {
    if constexpr (std::endian::native == std::endian::little) {
        // The four words low byte first are one 64-bit store on such a host.
        const auto word = [](int v) { return std::uint64_t{static_cast<std::uint16_t>(v)}; };
        const std::uint64_t v = word(x1) | word(y1) << 16 | word(x2) << 32 | word(y2) << 48;
        std::memcpy(at, &v, sizeof v);
        return at + sizeof v;
    }
    at = put_word(at, x1);
    at = put_word(at, y1);
    at = put_word(at, x2);
    return put_word(at, y2);
}
// The most a run of vector mode makes: a colour change and a vector.
constexpr std::size_t slide_vector_run_bytes = 2 + 8;

class slide_writer {
public:
    // Vectors, or filled quadrilaterals when the settings ask for filling.
    slide_writer(record_block& block, const settings_record& settings)
        : block_(block), aspect_(settings.aspect), filled_(settings.filled) {}

    // True, with the reason in message, when the image needs a coordinate above 15 bits.
    static bool size_problem(const settings_record& settings, int cols, int rows,
                             char* message, std::size_t size);

    // The header of a drawing of an image of cols x rows.
    void header(int cols, int rows);
    void colour(int colour);
    void vector(int x1, int y1, int x2, int y2);
    void fill(int left, int right, int top, int bottom);
    void end();

private:
    record_block& block_;
    double aspect_;
    bool filled_;
};

// The slide header's aspect field: (highest_x / highest_y) x aspect x 10,000,000, truncated,
// saturated to the signed 32-bit range. A single point counts as ratio 1, a zero-height
// line of some width as an infinite ratio, and an undefined product (0 x infinity) as 0.
std::int32_t slide_aspect_field(int highest_x, int highest_y, double aspect);

class kvf_writer {
public:
    kvf_writer(record_block& block, const settings_record& settings)
        : block_(block), aspect_(settings.aspect) {}

    // True, with the reason in message, when the scaled image needs a coordinate above 15 bits.
    static bool size_problem(const settings_record& settings, int cols, int rows,
                             char* message, std::size_t size);

    void header(int cols, int rows);
    void colour(int colour);
    // left_column and right_column are unscaled; the solid scales them by the aspect ratio.
    void fill(int left_column, int right_column, int top, int bottom);
    void end();

private:
    record_block& block_;
    double aspect_;
};

// The x coordinate of a KVF solid edge at column: column x aspect + 0.4999, truncated;
// 0 when the result does not fit a signed 32-bit integer.
std::int32_t kvf_scaled_x(int column, double aspect);
