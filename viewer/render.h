// The three outputs of the viewer: a raw PPM picture, an SVG document and a text dump.
#pragma once

#include <cstdio>

#include "drawing_reader.h"
#include "palette.h"

// The picture covers drawing units 0 to width and 0 to height, y pointing up.
struct picture_size {
    int width = 0;
    int height = 0;
};

// The largest picture side: one more than the largest coordinate a drawing can hold.
constexpr int max_picture_side = 32768;

// The drawing's own extent. A slide holding any vector has pixel-centre coordinates, so its
// picture is one larger than its highest coordinates; one holding only filled areas has
// pixel-edge coordinates and its highest coordinates are the picture size; an empty slide is
// read as the converter's default, vector mode. A KVF file has no extent in its header: the
// picture reaches its rightmost and topmost coordinates.
picture_size drawing_extent(const drawing_file& drawing);

// P6 with maxval 255, every drawing unit scale x scale pixels, on the colour of entry 0.
// Throws std::bad_alloc when the picture does not fit in memory.
void write_ppm(const drawing_file& drawing, picture_size size, int scale,
               const palette_table& palette, std::FILE* out);

// One element per vector, quadrilateral or solid; scale multiplies the document's size only.
void write_svg(const drawing_file& drawing, picture_size size, int scale,
               const palette_table& palette, std::FILE* out);

// The header fields, then every record as "offset kind values", one a line.
void write_dump(const drawing_file& drawing, std::FILE* out);
