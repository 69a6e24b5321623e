// Helpers shared by the decoders: their failure messages, the size check, whole-input reading,
// the layouts of decoded images, and the packing of decoded rows into the store's layouts.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image_store.h"
#include "internal.h"

namespace vorlix_detail {

// Failures here are text in a read_outcome, and the functions that can fail return false beside
// it, so nothing throws or exits. A decoder's dimensions are checked against int limits, and its
// input can be gathered into one growing heap buffer. For output, a layout is chosen from colour,
// maxval and background, and pack_row then writes one row at a time in that layout. The two steps
// depend on each other: packing trusts the layout to be wide enough for the samples and to have
// colour where compositing can produce it.
read_outcome decoder_failure(const char* format_name, const char* text, ...) noexcept {
    read_outcome outcome;
    const int prefix =
        std::snprintf(outcome.message, sizeof outcome.message, "%s: ", format_name);
    std::va_list args;
    va_start(args, text);
    // snprintf returns the length it wanted, not what it stored, so a long format name could put
    // the offset past the buffer; the message is then just the cut-off prefix.
    if (prefix > 0 && static_cast<std::size_t>(prefix) < sizeof outcome.message)
        std::vsnprintf(outcome.message + prefix, sizeof outcome.message - prefix, text, args);
    va_end(args);
    return outcome;
}

bool image_size_ok(const char* format_name, unsigned long cols, unsigned long rows,
                   read_outcome& outcome) noexcept {
    if (cols == 0 || rows == 0) {
        outcome = decoder_failure(format_name, "width and height must be at least 1");
        return false;
    }
    // The pixel count must fit an int as well as each side: 50000 x 50000 is refused because
    // 2500000000 exceeds 2147483647. Testing the sides first keeps the factors of the product
    // small.
    if (cols > static_cast<unsigned long>(INT_MAX) || rows > static_cast<unsigned long>(INT_MAX) ||
        cols * rows > static_cast<unsigned long>(INT_MAX)) {
        outcome = decoder_failure(format_name, "image too large: %lu x %lu pixels", cols, rows);
        return false;
    }
    return true;
}

// On success the caller owns *data and releases it with std::free; on failure the buffer is
// already freed and *data and *size are untouched.
bool read_whole_input(reader_state& reader, unsigned char** data, std::size_t* size,
                      read_outcome& outcome) noexcept {
    std::size_t capacity = std::size_t{64} << 10;
    auto* buffer = static_cast<unsigned char*>(std::malloc(capacity));
    if (buffer == nullptr) {
        std::snprintf(outcome.message, sizeof outcome.message, "out of memory");
        return false;
    }
    buffer[0] = reader.magic[0];
    buffer[1] = reader.magic[1];
    std::size_t length = 2;
    for (;;) {
        if (length == capacity) {
            void* grown = checked_realloc(buffer, capacity, 2);
            if (grown == nullptr) {
                std::free(buffer);
                std::snprintf(outcome.message, sizeof outcome.message, "out of memory");
                return false;
            }
            buffer = static_cast<unsigned char*>(grown);
            capacity *= 2;
        }
        const std::size_t got = std::fread(buffer + length, 1, capacity - length, reader.file);
        length += got;
        // A full buffer says nothing about the end of the input, so the loop grows it and reads
        // again. An input of exactly 65536 bytes, magic included, fills the first buffer, doubles
        // it, then gets 0 bytes and stops at feof.
        if (got == 0 || length < capacity) {
            if (std::ferror(reader.file)) {
                std::snprintf(outcome.message, sizeof outcome.message, "error reading input: %s",
                              std::strerror(errno));
                std::free(buffer);
                return false;
            }
            if (std::feof(reader.file)) break;
        }
    }
    *data = buffer;
    *size = length;
    return true;
}

image_layout plain_layout(bool colour, pixval maxval) noexcept {
    if (colour) return maxval > 255 ? image_layout::rgb16 : image_layout::rgb8;
    return maxval > 255 ? image_layout::grey16 : image_layout::grey8;
}

// Blending grey samples with a background such as {255, 0, 0} yields colour, so even a grey image
// then needs an rgb layout.
image_layout composited_layout(bool colour, pixval maxval, const pixel& background) noexcept {
    const bool grey_background = background.r == background.g && background.g == background.b;
    return plain_layout(colour || !grey_background, maxval);
}

namespace {

template <typename Sample>
void pack_samples(const Sample* src, int channels, int cols, pixval maxval,
                  const pixel& background, image_layout layout, unsigned char* dst) {
    const auto n = static_cast<std::size_t>(cols);
    const auto k = static_cast<std::size_t>(channels);
    const bool alpha = channels == 2 || channels == 4;
    const bool colour = channels >= 3;
    const bool wide = layout == image_layout::grey16 || layout == image_layout::rgb16;
    const bool grey_out = layout == image_layout::grey8 || layout == image_layout::grey16;
    for (std::size_t x = 0; x < n; ++x) {
        const Sample* s = src + k * x;
        pixval r = s[0];
        pixval g = colour ? s[1] : s[0];
        pixval b = colour ? s[2] : s[0];
        if (alpha) {
            const pixval a = s[k - 1];
            r = composite(r, a, maxval, background.r);
            g = composite(g, a, maxval, background.g);
            b = composite(b, a, maxval, background.b);
        }
        // Only r is stored for grey, which loses nothing as long as the source and the background
        // are both grey.
        if (grey_out) {
            if (wide)
                std::memcpy(dst + 2 * x, &r, 2);
            else
                dst[x] = static_cast<unsigned char>(r);
        } else if (wide) {
            const pixel p{r, g, b};
            std::memcpy(dst + 6 * x, &p, 6);
        } else {
            dst[3 * x] = static_cast<unsigned char>(r);
            dst[3 * x + 1] = static_cast<unsigned char>(g);
            dst[3 * x + 2] = static_cast<unsigned char>(b);
        }
    }
}

}  // namespace

// Here wide describes the samples in src, which must then be aligned native-order 16-bit words;
// the width written to dst follows from layout alone.
void pack_row(const void* src, int channels, bool wide, int cols, pixval maxval,
              const pixel& background, image_layout layout, unsigned char* dst) noexcept {
    if (wide)
        pack_samples(static_cast<const std::uint16_t*>(src), channels, cols, maxval, background,
                     layout, dst);
    else
        pack_samples(static_cast<const unsigned char*>(src), channels, cols, maxval, background,
                     layout, dst);
}

}  // namespace vorlix_detail
