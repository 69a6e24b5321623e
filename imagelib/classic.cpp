// The classic whole-array reading: an image as rows of colour pixels, expanded from the compact
// store that every decoder fills.
#include <cstdlib>

#include "internal.h"
#include "vorlix.h"

using vorlix_detail::checked_malloc;

// The whole pixel array, expanded from the compact store; every row in one block after the
// row pointers, so that ppm_freearray has a single block to free.
pixel** ppm_readppm(std::FILE* file, int* cols, int* rows, pixval* maxval) {
    image_header header;
    compact_image* image = pm_readimagepixels(pm_readimageheader(file, &header), 0, 0, 0);
    const auto width = static_cast<std::size_t>(image->cols);
    const auto height = static_cast<std::size_t>(image->rows);
    // Rows of pixels start at a multiple of the pixel alignment after the pointers.
    const std::size_t pointer_bytes = height * sizeof(pixel*);
    auto* block = static_cast<unsigned char*>(
        checked_malloc(pointer_bytes + width * height * sizeof(pixel) + 1, 1));
    if (block == nullptr) {
        pm_freeimage(image);
        pm_error("out of memory");
    }
    auto** pixels = reinterpret_cast<pixel**>(block);
    // cppcheck-suppress nullPointerArithmeticRedundantCheck ; pm_error above does not return
    auto* samples = reinterpret_cast<pixel*>(block + pointer_bytes);
    for (std::size_t y = 0; y < height; ++y) {
        pixels[y] = samples + y * width;
        const unsigned char* row = image->row[y];
        for (std::size_t x = 0; x < width; ++x)
            pixels[y][x] = compact_pixel(*image, row, static_cast<int>(x));
    }
    *cols = image->cols;
    *rows = image->rows;
    *maxval = image->maxval;
    pm_freeimage(image);
    return pixels;
}

void ppm_freearray(pixel** pixels, int /*rows*/) { std::free(pixels); }
