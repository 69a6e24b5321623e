// Byte layout of the KVF drawing-interchange file, shared by its writer and reader.
//
// Bytes, with 16-bit values little-endian:
//   magic        19 bytes "Quorval KVF 1.0" 0D 0A 1A 00
//   number mode  87, then the value 0: coordinates that follow are 16-bit integers
//   then any number of items:
//     colour     88, then the colour number (1 to 255)
//     solid      0B, then left top right top left bottom right bottom (corners top left,
//                top right, bottom left, bottom right; x scaled by the aspect ratio)
//   end of file  00
#pragma once

#include <array>
#include <cstddef>

constexpr std::array<unsigned char, 19> kvf_magic = {'Q', 'u', 'o', 'r', 'v', 'a', 'l', ' ',
                                                      'K', 'V', 'F', ' ', '1', '.', '0',
                                                      0x0D, 0x0A, 0x1A, 0x00};
constexpr unsigned char kvf_number_mode_code = 0x87;
constexpr int kvf_number_mode_integer = 0;
constexpr unsigned char kvf_colour_code = 0x88;
constexpr unsigned char kvf_solid_code = 0x0B;
constexpr unsigned char kvf_end_code = 0x00;

constexpr std::size_t kvf_header_size = 22;
static_assert(kvf_magic.size() + 1 + 2 == kvf_header_size);
constexpr std::size_t kvf_solid_size = 17;
static_assert(1 + 8 * 2 == kvf_solid_size);

// Added before truncating a scaled x, so that an exact half rounds down.
constexpr double kvf_x_rounding = 0.4999;

// Coordinates are written as 16-bit values and must read back as non-negative values.
constexpr int kvf_max_coordinate = 32767;
