// Byte layout of the slide file, the CAD system's display snapshot, shared by its writer and
// reader.
//
// All words are little-endian. Header, 31 bytes:
//   0  17  magic "Quorval Slide" 0D 0A 1A 00
//  17   1  file type 'V'
//  18   1  format level 2
//  19   2  highest x
//  21   2  highest y
//  23   4  aspect ratio of the drawing area x 10,000,000, signed
//  27   2  fill capability 2
//  29   2  byte-order test 0x1234 (bytes 34 12)
// Records follow without a gap, as 16-bit words:
//   colour change         FF00 + colour (1 to 255)
//   vector                x1 y1 x2 y2 (no command word: a first word below 0x8000)
//   filled quadrilateral  six triples (FD00, a, b): (4, -2) opens, four vertices from the
//                         top left around the rectangle, (4, -2) closes
//   end of file           FC00
#pragma once

#include <array>
#include <cstddef>

constexpr std::array<unsigned char, 17> slide_magic = {
    'Q', 'u', 'o', 'r', 'v', 'a', 'l', ' ', 'S', 'l', 'i', 'd', 'e', 0x0D, 0x0A, 0x1A, 0x00};
constexpr unsigned char slide_file_type = 0x56;
constexpr unsigned char slide_format_level = 2;
constexpr int slide_fill_capability = 2;
constexpr int slide_byte_order_test = 0x1234;
constexpr double slide_aspect_scale = 10000000.0;

constexpr std::size_t slide_header_size = 31;
static_assert(slide_magic.size() + 1 + 1 + 2 + 2 + 4 + 2 + 2 == slide_header_size);

// Command words: the high byte names the command.
constexpr int slide_command_mask = 0xFF00;
constexpr int slide_colour_command = 0xFF00;
constexpr int slide_polygon_command = 0xFD00;
constexpr int slide_end_command = 0xFC00;
// Words from 0x8000 up are commands; a vector's first coordinate must stay below.
constexpr int slide_first_command = 0x8000;

// The opening and closing triple of a filled quadrilateral: vertex count, then -2.
constexpr int slide_polygon_vertices = 4;
constexpr int slide_polygon_open = -2;
constexpr std::size_t slide_fill_words = 18;
static_assert(slide_fill_words == 3 * (slide_polygon_vertices + 2));

// Coordinates are written as 16-bit words and must read back as non-negative values.
constexpr int slide_max_coordinate = 32767;
