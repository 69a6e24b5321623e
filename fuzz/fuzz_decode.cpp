// Fuzz target for the image decoders behind the header-first interface: one binary per format,
// each with its own seed corpus; the format is told by the input's first bytes as always.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "vorlix.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pm_error_throws(true);
    std::vector<char> bytes(data, data + size);
    bytes.push_back('\0');
    std::FILE* file = fmemopen(bytes.data(), size, "rb");
    if (file == nullptr) return 0;
    image_reader* reader = nullptr;
    compact_image* image = nullptr;
    try {
        image_header header;
        reader = pm_readimageheader(file, &header);
        if (header.cols < 1 || header.rows < 1 || header.maxval < 1) __builtin_trap();
        // Huge claims are the driver's to refuse before the pixels; keep runs short here.
        if (static_cast<long>(header.cols) * header.rows > (1L << 22)) {
            pm_closeimagereader(reader);
            reader = nullptr;
        } else {
            image_reader* reading = reader;
            reader = nullptr;
            // A coloured background, so that grey images with alpha become colour.
            image = pm_readimagepixels(reading, 30, 60, 90);
            for (int y = 0; y < image->rows; ++y)
                for (int x = 0; x < image->cols; ++x) {
                    const pixel p = compact_pixel(*image, image->row[y], x);
                    if (p.r > image->maxval || p.g > image->maxval || p.b > image->maxval)
                        __builtin_trap();
                }
        }
    } catch (const pm_failure&) {
    }
    pm_closeimagereader(reader);
    pm_freeimage(image);
    std::fclose(file);
    return 0;
}
