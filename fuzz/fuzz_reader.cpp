// Fuzz target for the PNM decoder as the converter runs it (header, then pixels into the
// compact store), and for the colour list and hash on what it reads.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "vorlix.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pm_error_throws(true);
    // A writable copy with one spare byte, so an empty input still has a buffer to point at.
    std::vector<char> bytes(data, data + size);
    bytes.push_back('\0');
    std::FILE* file = fmemopen(bytes.data(), size, "rb");
    if (file == nullptr) return 0;

    image_reader* reader = nullptr;
    compact_image* image = nullptr;
    pixel* colours = nullptr;
    colorhash_table hash = nullptr;
    try {
        image_header header;
        reader = pm_readimageheader(file, &header);
        // The pixels' reading frees the reader, also when it fails.
        image = pm_readimagepixels(std::exchange(reader, nullptr), 0, 0, 0);
        const pixval maxval = image->maxval;
        for (int row = 0; row < image->rows; ++row)
            for (int col = 0; col < image->cols; ++col) {
                const pixel p = compact_pixel(*image, image->row[row], col);
                if (p.r > maxval || p.g > maxval || p.b > maxval) __builtin_trap();
            }
        int count = 0;
        colours = pm_computeimagecolours(image, 256, nullptr, &count);
        if (colours != nullptr) {
            std::vector<colorhist_item> list;
            for (int i = 0; i < count; ++i) list.push_back({colours[i], 0});
            hash = ppm_colorhisttocolorhash(list.data(), count);
            for (int i = 0; i < count; ++i)
                if (ppm_lookupcolor(hash, &colours[i]) != i) __builtin_trap();
            for (int row = 0; row < image->rows && image->cols > 0; ++row) {
                const pixel p = compact_pixel(*image, image->row[row], 0);
                if (ppm_lookupcolor(hash, &p) < 0) __builtin_trap();
            }
        }
    } catch (const pm_failure&) {
    }
    ppm_freecolorhash(hash);
    if (colours != nullptr) pm_freerow(colours);
    pm_freeimage(image);
    pm_closeimagereader(reader);
    std::fclose(file);
    return 0;
}
