// The picture of a drawing as a palette PNG, written through libpng a band of rows at a time.
#pragma once

#include <cstdio>

#include "drawing_reader.h"
#include "palette.h"

// An 8-bit palette PNG of the 256 palette colours, each pixel the colour number drawn there:
// decoded, the pixels of write_ppm's picture. Every drawing unit is scale x scale pixels; the
// scaled size must be at most max_scaled_side a side. Deflate at its fastest level, as befits
// a preview. Returns 0, or the errno of the first failed write (writing stops there).
int write_png(const drawing_file& drawing, picture_size size, int scale,
              const palette_table& palette, std::FILE* out);
