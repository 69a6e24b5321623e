// The drawing writer's internal interface: run emission and one writer per output record.
#pragma once

#include <cstddef>
#include <cstdint>

struct depth_plane;

// Records are made in this block. While a drawing is written (hold_records) it goes to
// drawing_output in large writes; otherwise each record goes out as soon as it is made. A byte
// at a time through the stream costs a store and a reload of its buffer pointer per byte.
struct record_buffer {
    static constexpr std::size_t capacity = std::size_t{1} << 16;
    static constexpr std::size_t largest_record = 64;
    unsigned char bytes[capacity];
    std::size_t used = 0;
    bool holding = false;
    int failure = 0;  // errno of the first write that failed, 0 for none
};
extern record_buffer drawing_records;

// Hands what the buffer holds to drawing_output.
void pass_records();

// Where the next record starts.
inline unsigned char* record_start() { return drawing_records.bytes + drawing_records.used; }

// The record made up to end is complete.
inline void record_end(unsigned char* end) {
    drawing_records.used = static_cast<std::size_t>(end - drawing_records.bytes);
    if (!drawing_records.holding ||
        drawing_records.used > record_buffer::capacity - record_buffer::largest_record)
        pass_records();
}

// Stores the low 16 bits of value, low byte first; returns the position after them.
inline unsigned char* put_word(unsigned char* at, int value) {
    const auto v = static_cast<std::uint32_t>(value);
    at[0] = static_cast<unsigned char>(v & 0xFFU);
    at[1] = static_cast<unsigned char>((v >> 8) & 0xFFU);
    return at + 2;
}

// Holds records in the buffer for its lifetime and passes them on when it ends.
class hold_records {
public:
    hold_records() {
        drawing_records.holding = true;
        drawing_records.failure = 0;
    }
    ~hold_records() {
        pass_records();
        drawing_records.holding = false;
    }
    hold_records(const hold_records&) = delete;
    hold_records& operator=(const hold_records&) = delete;
};

// What filled mode grows rectangles on: how far each pixel's label continues downward, and per
// column the last row that a rectangle has taken there (-1 for none).
struct fill_area {
    const depth_plane* depths;
    int* taken_through;
};

// Colour of the last colour change written; -1 before the first one of a drawing.
extern int current_colour;

// Writes the run of colour from column first to last (both included) in image row row:
// a colour change when needed, then a vector, or a rectangle grown over the rows below in
// area (which records what it takes, so that the scan of those rows sees background there;
// null in vector mode). last_row is rows - 1.
void emit_run(fill_area* area, int colour, int last_row, int row, int first, int last);

// Slide file records. Every word goes out as its low 16 bits.
void write_slide_header(int highest_x, int highest_y);
void write_slide_colour(int colour);
void write_slide_vector(int x1, int y1, int x2, int y2);
void write_slide_fill(int left, int right, int top, int bottom);
void write_slide_end();

// The slide header's aspect field: (highest_x / highest_y) x aspect x 10,000,000, truncated,
// saturated to the signed 32-bit range. A single point counts as ratio 1, a zero-height
// line of some width as an infinite ratio, and an undefined product (0 x infinity) as 0.
std::int32_t slide_aspect_field(int highest_x, int highest_y, double aspect);

// KVF file records. left_column and right_column are unscaled; the solid scales them by
// the aspect ratio of the conversion settings.
void write_kvf_header();
void write_kvf_colour(int colour);
void write_kvf_solid(int left_column, int right_column, int top, int bottom);
void write_kvf_end();

// The x coordinate of a KVF solid edge at column: column x aspect + 0.4999, truncated;
// 0 when the result does not fit a signed 32-bit integer.
std::int32_t kvf_scaled_x(int column, double aspect);
