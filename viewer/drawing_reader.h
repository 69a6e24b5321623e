// Decoding of slide and KVF drawings into a list of records, reporting damage instead of exiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

enum class drawing_format { slide, kvf };

enum class record_kind : std::uint8_t { colour, vector, fill, solid, number_mode, end };

// Shapes drawn before the first colour change take the CAD system's default colour, white.
constexpr int default_drawing_colour = 7;

// One record of the file. Coordinates are checked to lie in 0..32767 before they are stored, so
// 16 bits hold them; a record stays small because a drawing can hold hundreds of millions.
struct drawing_record {
    std::uint64_t offset;  // where the record starts in the file
    std::int16_t x1;       // vector: first end; fill and solid: left
    std::int16_t y1;       //                    fill and solid: top
    std::int16_t x2;       // vector: second end; fill and solid: right
    std::int16_t y2;       //                     fill and solid: bottom
    record_kind kind;
    std::uint8_t colour;   // colour change: the new colour; shapes: the colour they are drawn in
};

// The slide header as stored; only highest_x, highest_y and aspect vary between valid files.
struct slide_header_fields {
    int file_type = 0;
    int format_level = 0;
    int highest_x = 0;
    int highest_y = 0;
    std::int32_t aspect = 0;
    int fill_capability = 0;
    int byte_order = 0;
};

struct drawing_file {
    drawing_format format = drawing_format::slide;
    slide_header_fields slide;  // slide files only
    int number_mode = 0;        // KVF files only
    std::vector<drawing_record> records;  // in file order, the end marker last
    bool has_vectors = false;
    bool has_areas = false;  // filled quadrilaterals or solids
};

struct read_result {
    bool ok = false;
    std::string message;  // why the data is not a drawing, naming the offset, when !ok
    drawing_file drawing;
};

// Decodes a whole slide or KVF file, told apart by its magic. Never reads outside data.
read_result read_drawing(std::span<const unsigned char> data);
