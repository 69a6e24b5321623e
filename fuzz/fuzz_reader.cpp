// Fuzz target for the PNM reader, and for the colour count and hash on what it reads.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "vorlix.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pm_error_throws(true);
    // A writable copy with one spare byte, so an empty input still has a buffer to point at.
    std::vector<char> bytes(data, data + size);
    bytes.push_back('\0');
    std::FILE* file = fmemopen(bytes.data(), size, "rb");
    if (file == nullptr) return 0;

    pixel** pixels = nullptr;
    int cols = 0;
    int rows = 0;
    try {
        pixval maxval = 0;
        pixels = ppm_readppm(file, &cols, &rows, &maxval);
        for (int row = 0; row < rows; ++row)
            for (int col = 0; col < cols; ++col) {
                const pixel& p = pixels[row][col];
                if (p.r > maxval || p.g > maxval || p.b > maxval) __builtin_trap();
            }
        int colours = 0;
        colorhist_vector hist = ppm_computecolorhist(pixels, cols, rows, 256, &colours);
        if (hist != nullptr) {
            colorhash_table hash = ppm_colorhisttocolorhash(hist, colours);
            for (int i = 0; i < colours; ++i)
                if (ppm_lookupcolor(hash, &hist[i].color) != i) __builtin_trap();
            ppm_freecolorhist(hist);
            for (int row = 0; row < rows; ++row)
                if (ppm_lookupcolor(hash, &pixels[row][0]) < 0) __builtin_trap();
            ppm_freecolorhash(hash);
        }
    } catch (const pm_failure&) {
    }
    if (pixels != nullptr) ppm_freearray(pixels, rows);
    std::fclose(file);
    return 0;
}
