// The picture of a drawing as a palette PNG, written through libpng a band of rows at a time.
#pragma once

#include <cstdio>

#include "drawing_reader.h"
#include "palette.h"

// A palette PNG, each pixel the colour number drawn there, of as few bits a pixel (1, 2, 4 or 8)
// as the highest colour number drawn needs, with that many palette colours: decoded, the
// pixels of write_ppm's picture. Every drawing unit is scale x scale pixels; the
// scaled size must be at most max_scaled_side a side. Deflate at its fastest level, as befits
// a preview. Returns 0, or the errno of the first failed write (writing stops there).
int write_png(const drawing_file& drawing, picture_size size, int scale,
              const palette_table& palette, std::FILE* out);
