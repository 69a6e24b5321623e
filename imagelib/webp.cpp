// The WebP reader, through libwebp (optional at build time), decoding from the whole file held
// in memory.
//
// Layout: "RIFF", the little-endian size of what follows it, "WEBP", then chunks: "VP8 "
// (lossy), "VP8L" (lossless), or "VP8X" with "ALPH", "ANIM", "ICCP" and others; libwebp
// parses them. Lossy and lossless still images are read, with alpha, as rgb8 at maxval 255;
// animations are refused.
//
// Limits: the format's own, 16383 pixels a side. A file shorter than its RIFF size is refused
// as truncated before anything is decoded; the decoded image is held whole (4 bytes a pixel
// with alpha, 3 without) while it goes into the store. libwebp takes that memory, and for a
// lossless image 4 bytes a pixel more, before it decodes the pixels, and checks the headers
// only (WebPGetFeatures) before: a bitstream fault in the pixels shows only once the memory
// is had. When it cannot be had, the message says how much the claimed size takes, so that a
// damaged file's claim is seen for what it is.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "image_store.h"

#ifdef QUORVEC_WITH_WEBP
#include <webp/decode.h>
#endif

namespace {

using vorlix_detail::decoder_failure;
using vorlix_detail::read_outcome;
using vorlix_detail::reader_state;

constexpr char format_name[] = "WebP";
constexpr std::size_t riff_header = 12;  // "RIFF", size, "WEBP"

// Tells a WebP file from other RIFF files and from input that only begins with "RI"; true
// when the file is WebP, else false with outcome filled.
bool is_webp(const unsigned char* p, std::size_t size, read_outcome& outcome) {
    const std::size_t prefix = size < 4 ? size : 4;
    if (std::memcmp(p, "RIFF", prefix) != 0) {
        outcome = vorlix_detail::not_an_image(nullptr);
        return false;
    }
    if (size < riff_header) {
        outcome = decoder_failure(format_name, "truncated image: premature end of file");
        return false;
    }
    if (std::memcmp(p + 8, "WEBP", 4) != 0) {
        outcome = vorlix_detail::not_an_image("a RIFF file but not WebP");
        return false;
    }
    return true;
}

#ifdef QUORVEC_WITH_WEBP

constexpr int lossless_format = 2;  // WebPBitstreamFeatures::format
constexpr unsigned long long lossless_bytes_a_pixel = 4;  // libwebp's own copy of the picture

struct webp_decoder {
    unsigned char* data = nullptr;
    std::size_t size = 0;
    bool alpha = false;
    bool lossless = false;
};

const char* status_text(VP8StatusCode status) {
    switch (status) {
    case VP8_STATUS_OK: return "no error";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "damaged image: bad bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "the image uses a feature that is not read";
    case VP8_STATUS_SUSPENDED: return "decoding suspended";
    case VP8_STATUS_USER_ABORT: return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "truncated image: premature end of file";
    }
    return "unknown error";
}

std::uint32_t le32_at(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

#endif

}  // namespace

namespace vorlix_detail {

#ifdef QUORVEC_WITH_WEBP

read_outcome webp_open(reader_state& reader) noexcept {
    auto* d = new (std::nothrow) webp_decoder;
    if (d == nullptr) return decoder_failure(format_name, "out of memory");
    reader.decoder = d;
    read_outcome outcome;
    if (!read_whole_input(reader, &d->data, &d->size, outcome)) return outcome;
    const unsigned char* p = d->data;
    if (!is_webp(p, d->size, outcome)) return outcome;
    const std::uint64_t riff_size = std::uint64_t{le32_at(p + 4)} + 8;
    if (d->size < riff_size)
        return decoder_failure(format_name,
                               "truncated image: premature end of file (%zu of %llu bytes)",
                               d->size, static_cast<unsigned long long>(riff_size));
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(d->data, d->size, &features);
    if (status != VP8_STATUS_OK) return decoder_failure(format_name, "%s", status_text(status));
    if (features.has_animation) return decoder_failure(format_name, "animated images are not read");
    if (!image_size_ok(format_name, static_cast<unsigned long>(features.width > 0 ? features.width : 0),
                       static_cast<unsigned long>(features.height > 0 ? features.height : 0),
                       outcome))
        return outcome;
    d->alpha = features.has_alpha != 0;
    d->lossless = features.format == lossless_format;
    image_header& header = reader.header;
    header.cols = features.width;
    header.rows = features.height;
    header.maxval = 255;
    header.layout = image_layout::rgb8;
    header.alpha = d->alpha;
    header.format = format_name;
    outcome.ok = true;
    return outcome;
}

read_outcome webp_read(reader_state& reader, image_store& store, const pixel& background) noexcept {
    webp_decoder& d = *static_cast<webp_decoder*>(reader.decoder);
    const image_header& header = reader.header;
    const image_layout layout =
        d.alpha ? composited_layout(true, header.maxval, background) : header.layout;
    if (!store_begin(store, header.cols, header.rows, header.maxval, layout))
        return decoder_failure(format_name, "out of memory");

    WebPDecoderConfig config;
    if (WebPInitDecoderConfig(&config) == 0)
        return decoder_failure(format_name, "library version mismatch");
    config.output.colorspace = d.alpha ? MODE_RGBA : MODE_RGB;
    const VP8StatusCode status = WebPDecode(d.data, d.size, &config);
    if (status != VP8_STATUS_OK) {
        WebPFreeDecBuffer(&config.output);
        if (status == VP8_STATUS_OUT_OF_MEMORY) {
            const unsigned long long pixels =
                static_cast<unsigned long long>(header.cols) * static_cast<unsigned long long>(header.rows);
            const unsigned long long bytes =
                pixels * ((d.alpha ? 4 : 3) + (d.lossless ? lossless_bytes_a_pixel : 0));
            return decoder_failure(format_name,
                                   "out of memory: decoding a %d x %d image takes %llu MB at once",
                                   header.cols, header.rows, (bytes + (1 << 20) - 1) >> 20);
        }
        return decoder_failure(format_name, "%s", status_text(status));
    }
    const WebPRGBABuffer& rgba = config.output.u.RGBA;
    read_outcome outcome;
    outcome.ok = true;
    for (int y = 0; y < header.rows; ++y) {
        unsigned char* dst = store_next_row(store);
        if (dst == nullptr) {
            outcome = decoder_failure(format_name, "out of memory");
            break;
        }
        const unsigned char* src = rgba.rgba + static_cast<std::size_t>(y) * static_cast<std::size_t>(rgba.stride);
        if (d.alpha)
            pack_row(src, 4, false, header.cols, header.maxval, background, layout, dst);
        else
            std::memcpy(dst, src, store.image->row_bytes);
    }
    WebPFreeDecBuffer(&config.output);
    return outcome;
}

void webp_close(reader_state& reader) noexcept {
    auto* d = static_cast<webp_decoder*>(reader.decoder);
    if (d == nullptr) return;
    std::free(d->data);
    delete d;
}

#else

// Only a file that is WebP gets the message that its library is missing.
read_outcome webp_open(reader_state& reader) noexcept {
    read_outcome outcome;
    unsigned char* data = nullptr;
    std::size_t size = 0;
    if (!read_whole_input(reader, &data, &size, outcome)) return outcome;
    const bool webp = is_webp(data, size, outcome);
    std::free(data);
    if (webp)
        std::snprintf(outcome.message, sizeof outcome.message,
                      "WebP input needs %s built with libwebp", pm_progname());
    return outcome;
}

// Never reached: open has refused the input.
read_outcome webp_read(reader_state&, image_store&, const pixel&) noexcept {
    return decoder_failure(format_name, "not built in");
}

void webp_close(reader_state& /*reader*/) noexcept {}

#endif

}  // namespace vorlix_detail
