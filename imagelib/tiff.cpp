// The TIFF reader, through libtiff (optional at build time), decoding the first image of the
// file from the whole file held in memory.
//
// Layout: "II" (little-endian) or "MM" (big-endian), the number 42, the offset of the first
// image directory; libtiff parses the directories and strips. Read: bilevel images (one 1-bit
// sample, any compression, CCITT Group 4 included) as a bitmap; grey at 2, 4, 8 and 16 bits
// at maxval 3, 15, 255 and 65535; RGB at 8 and 16 bits; palette images at 1 to 8 bits,
// expanded through their 16-bit colour map (to 8 bits when every entry is a multiple of
// 257); an extra unassociated alpha sample on 8- and 16-bit grey and RGB. Samples interleaved
// in strips only: tiled and planar images, premultiplied alpha and other photometric
// interpretations are refused, and so is old-style JPEG compression (6).
//
// Limits: width and height at least 1, at most INT_MAX pixels in all. Only the first directory
// is read, and a strip is decoded only as far as the image's rows take, however far it would
// inflate.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "image_store.h"

#ifdef QUORVEC_WITH_TIFF
#include <tiffio.h>
#endif

namespace {

using vorlix_detail::decoder_failure;
using vorlix_detail::read_outcome;
using vorlix_detail::reader_state;

constexpr char format_name[] = "TIFF";

// "II" then 42 or 43 (BigTIFF) as a little-endian word, or "MM" and the same big-endian;
// true when the file begins so, else false with outcome filled.
bool is_tiff(const unsigned char* p, std::size_t size, read_outcome& outcome) {
    if (size < 4) {
        outcome = decoder_failure(format_name, "truncated image: premature end of file");
        return false;
    }
    const bool little = p[0] == 'I';
    const unsigned version = little ? unsigned{p[2]} | unsigned{p[3]} << 8
                                    : unsigned{p[2]} << 8 | unsigned{p[3]};
    if (version == 42 || version == 43) return true;
    outcome = vorlix_detail::not_an_image(nullptr);
    return false;
}

#ifdef QUORVEC_WITH_TIFF
constexpr char opened_name[] = "input";  // the name libtiff knows the file by

enum class tiff_kind { bilevel, grey, colour, palette };

struct tiff_decoder {
    std::FILE* file = nullptr;
    unsigned char* data = nullptr;
    std::size_t size = 0;
    toff_t position = 0;
    TIFF* tiff = nullptr;
    char message[140] = {};  // libtiff's first error
    tiff_kind kind = tiff_kind::grey;
    bool black_is_zero = false;  // bilevel: photometric min-is-black, so bits are inverted
    int bits = 8;
    int samples = 1;      // per pixel in the file
    int alpha_index = -1;  // the sample that is alpha, or -1
    bool eight_bit_map = false;
    std::uint16_t* map[3] = {};
};

tsize_t on_read(thandle_t handle, tdata_t out, tsize_t length) {
    auto& d = *static_cast<tiff_decoder*>(handle);
    if (length < 0 || d.position >= d.size) return 0;
    std::size_t n = static_cast<std::size_t>(length);
    if (n > d.size - d.position) n = d.size - static_cast<std::size_t>(d.position);
    std::memcpy(out, d.data + d.position, n);
    d.position += n;
    return static_cast<tsize_t>(n);
}

tsize_t on_write(thandle_t, tdata_t, tsize_t) { return 0; }

toff_t on_seek(thandle_t handle, toff_t offset, int whence) {
    auto& d = *static_cast<tiff_decoder*>(handle);
    toff_t base = 0;
    if (whence == SEEK_CUR) base = d.position;
    if (whence == SEEK_END) base = d.size;
    // Offsets are unsigned: a move backwards arrives as its two's complement and wraps.
    d.position = base + offset;
    return d.position;
}

int on_close(thandle_t) { return 0; }

toff_t on_size(thandle_t handle) { return static_cast<tiff_decoder*>(handle)->size; }

int on_map(thandle_t handle, tdata_t* base, toff_t* size) {
    auto& d = *static_cast<tiff_decoder*>(handle);
    *base = d.data;
    *size = d.size;
    return 1;
}

void on_unmap(thandle_t, tdata_t, toff_t) {}

// libtiff's text as a plain statement: the module (the library's function, or the name the
// file was opened under) is left out, and the first letter is in lower case like ours.
void plain_text(char* out, std::size_t size, const char* format, va_list args) {
    std::vsnprintf(out, size, format, args);
    const std::size_t opened_as = std::strlen(opened_name);
    if (std::strncmp(out, opened_name, opened_as) == 0 && out[opened_as] == ':' &&
        out[opened_as + 1] == ' ')
        std::memmove(out, out + opened_as + 2, std::strlen(out + opened_as + 2) + 1);
    if (out[0] >= 'A' && out[0] <= 'Z' && !(out[1] >= 'A' && out[1] <= 'Z'))
        out[0] = static_cast<char>(out[0] - 'A' + 'a');
}

int on_error(TIFF*, void* user, const char* /*module*/, const char* format, va_list args) {
    auto& d = *static_cast<tiff_decoder*>(user);
    if (d.message[0] != '\0') return 1;
    plain_text(d.message, sizeof d.message, format, args);
    return 1;
}

int on_warning(TIFF*, void* user, const char* /*module*/, const char* format, va_list args) {
    char text[160];
    plain_text(text, sizeof text, format, args);
    char line[200];
    std::snprintf(line, sizeof line, "%s: warning: %s", format_name, text);
    vorlix_detail::input_warning(static_cast<tiff_decoder*>(user)->file, line);
    return 1;
}

read_outcome library_failure(const tiff_decoder& d, const char* otherwise) {
    return decoder_failure(format_name, "%s", d.message[0] != '\0' ? d.message : otherwise);
}

// libtiff reads a directory cut short at the end of the file as if it were whole; a file
// that ends inside its first directory is truncated all the same.
bool directory_complete(const tiff_decoder& d) {
    const std::uint64_t offset = TIFFCurrentDirOffset(d.tiff);
    const bool big = TIFFIsBigTIFF(d.tiff) != 0;
    const bool little = d.data[0] == 'I';
    const std::size_t count_bytes = big ? 8 : 2;
    if (offset > d.size || d.size - offset < count_bytes) return false;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < count_bytes; ++i) {
        const std::size_t at = static_cast<std::size_t>(offset) + (little ? count_bytes - 1 - i : i);
        count = count << 8 | d.data[at];
    }
    const std::uint64_t entry = big ? 20 : 12;
    const std::uint64_t next = big ? 8 : 4;
    return count <= (d.size - offset) / entry &&
           offset + count_bytes + count * entry + next <= d.size;
}

template <typename Tag>
bool field(TIFF* tiff, std::uint32_t tag, Tag& value) {
    return TIFFGetField(tiff, tag, &value) == 1;
}

template <typename Tag>
void field_defaulted(TIFF* tiff, std::uint32_t tag, Tag& value) {
    TIFFGetFieldDefaulted(tiff, tag, &value);
}

read_outcome describe(reader_state& reader, tiff_decoder& d) {
    TIFF* tiff = d.tiff;
    std::uint32_t width = 0, height = 0;
    if (!field(tiff, TIFFTAG_IMAGEWIDTH, width) || !field(tiff, TIFFTAG_IMAGELENGTH, height))
        return decoder_failure(format_name, "damaged image: no width or height");
    read_outcome outcome;
    if (!vorlix_detail::image_size_ok(format_name, width, height, outcome)) return outcome;
    if (TIFFIsTiled(tiff)) return decoder_failure(format_name, "tiled images are not read");
    // Old-style JPEG has no one reading that all its writers agree on.
    std::uint16_t compression = COMPRESSION_NONE;
    field_defaulted(tiff, TIFFTAG_COMPRESSION, compression);
    if (compression == COMPRESSION_OJPEG)
        return decoder_failure(format_name, "old-style JPEG compression is not read");
    std::uint16_t bits = 1, samples = 1, planar = PLANARCONFIG_CONTIG, photometric = 0;
    field_defaulted(tiff, TIFFTAG_BITSPERSAMPLE, bits);
    field_defaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
    field_defaulted(tiff, TIFFTAG_PLANARCONFIG, planar);
    if (!field(tiff, TIFFTAG_PHOTOMETRIC, photometric))
        return decoder_failure(format_name, "damaged image: no photometric interpretation");
    if (planar != PLANARCONFIG_CONTIG && samples > 1)
        return decoder_failure(format_name, "images with separate colour planes are not read");
    std::uint16_t sample_format = SAMPLEFORMAT_UINT;
    field_defaulted(tiff, TIFFTAG_SAMPLEFORMAT, sample_format);
    if (sample_format != SAMPLEFORMAT_UINT)
        return decoder_failure(format_name, "only unsigned integer samples are read");

    int colour_samples = 0;
    switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
        colour_samples = 1;
        d.kind = bits == 1 ? tiff_kind::bilevel : tiff_kind::grey;
        d.black_is_zero = photometric == PHOTOMETRIC_MINISBLACK;
        if (photometric == PHOTOMETRIC_MINISWHITE && bits != 1)
            return decoder_failure(format_name, "white-is-zero grey images are not read");
        break;
    case PHOTOMETRIC_RGB: colour_samples = 3; d.kind = tiff_kind::colour; break;
    case PHOTOMETRIC_PALETTE: colour_samples = 1; d.kind = tiff_kind::palette; break;
    case PHOTOMETRIC_SEPARATED: return decoder_failure(format_name, "CMYK images are not read");
    default:
        return decoder_failure(format_name,
                               "photometric interpretation %d is not read (bilevel, grey, RGB "
                               "and palette are)",
                               photometric);
    }
    if (samples < colour_samples || samples > colour_samples + 1)
        return decoder_failure(format_name, "%d samples a pixel are not read here", samples);
    if (samples > colour_samples) {
        std::uint16_t extra_count = 0;
        std::uint16_t* extra = nullptr;
        if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) == 1 &&
            extra_count >= 1) {
            if (extra[0] == EXTRASAMPLE_ASSOCALPHA)
                return decoder_failure(format_name, "premultiplied alpha is not read");
            if (extra[0] == EXTRASAMPLE_UNASSALPHA) d.alpha_index = colour_samples;
        }
        if (d.alpha_index >= 0 && d.kind != tiff_kind::grey && d.kind != tiff_kind::colour)
            return decoder_failure(format_name, "alpha is read on grey and RGB images only");
    }
    const bool bits_ok = d.kind == tiff_kind::bilevel   ? bits == 1
                         : d.kind == tiff_kind::palette ? bits >= 1 && bits <= 8
                         : d.kind == tiff_kind::grey    ? bits == 2 || bits == 4 || bits == 8 ||
                                                           bits == 16
                                                        : bits == 8 || bits == 16;
    if (!bits_ok || (d.alpha_index >= 0 && bits < 8))
        return decoder_failure(format_name, "%d-bit samples are not read for this image", bits);
    d.bits = bits;
    d.samples = samples;

    pixval maxval = 0;
    image_layout layout = image_layout::bitmap;
    switch (d.kind) {
    case tiff_kind::bilevel: maxval = 1; break;
    case tiff_kind::grey:
    case tiff_kind::colour:
        maxval = static_cast<pixval>((1U << bits) - 1);
        layout = vorlix_detail::plain_layout(d.kind == tiff_kind::colour, maxval);
        break;
    case tiff_kind::palette: {
        if (TIFFGetField(tiff, TIFFTAG_COLORMAP, &d.map[0], &d.map[1], &d.map[2]) != 1)
            return decoder_failure(format_name, "damaged image: palette image without a colour map");
        d.eight_bit_map = true;
        for (std::size_t i = 0; i < (std::size_t{1} << bits); ++i)
            for (const std::uint16_t* m : d.map)
                if (m[i] % 257 != 0) d.eight_bit_map = false;
        maxval = d.eight_bit_map ? 255 : 65535;
        layout = vorlix_detail::plain_layout(true, maxval);
        break;
    }
    }
    image_header& header = reader.header;
    header.cols = static_cast<int>(width);
    header.rows = static_cast<int>(height);
    header.maxval = maxval;
    header.layout = layout;
    header.alpha = d.alpha_index >= 0;
    header.format = format_name;
    outcome.ok = true;
    return outcome;
}

// The sample at index i of a row of samples of the given bits (1 to 8 packed high first, or
// 16-bit words).
unsigned sample_at(const unsigned char* row, std::size_t i, int bits) {
    if (bits == 16) {
        std::uint16_t v;
        std::memcpy(&v, row + 2 * i, 2);
        return v;
    }
    if (bits == 8) return row[i];
    const std::size_t bit = i * static_cast<std::size_t>(bits);
    const unsigned shift = 8U - static_cast<unsigned>(bits) - static_cast<unsigned>(bit & 7);
    return (row[bit >> 3] >> shift) & ((1U << bits) - 1);
}

#endif

}  // namespace

namespace vorlix_detail {

#ifdef QUORVEC_WITH_TIFF

read_outcome tiff_open(reader_state& reader) noexcept {
    auto* d = new (std::nothrow) tiff_decoder;
    if (d == nullptr) return decoder_failure(format_name, "out of memory");
    reader.decoder = d;
    d->file = reader.file;
    read_outcome outcome;
    if (!read_whole_input(reader, &d->data, &d->size, outcome)) return outcome;
    if (!is_tiff(d->data, d->size, outcome)) return outcome;
    // Nothing of libtiff's may reach standard error on its own, not even before a file opens.
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return decoder_failure(format_name, "out of memory");
    TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, d);
    TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, d);
    d->tiff = TIFFClientOpenExt(opened_name, "r", d, on_read, on_write, on_seek, on_close, on_size,
                                on_map, on_unmap, options);
    TIFFOpenOptionsFree(options);
    if (d->tiff == nullptr) return library_failure(*d, "damaged image: cannot read its header");
    if (!directory_complete(*d))
        return decoder_failure(format_name, "truncated image: its directory runs past the end");
    return describe(reader, *d);
}

read_outcome tiff_read(reader_state& reader, image_store& store, const pixel& background) noexcept {
    tiff_decoder& d = *static_cast<tiff_decoder*>(reader.decoder);
    const image_header& header = reader.header;
    const bool alpha = d.alpha_index >= 0;
    const bool colour = d.kind != tiff_kind::grey;
    const image_layout layout =
        alpha ? composited_layout(colour, header.maxval, background) : header.layout;
    if (!store_begin(store, header.cols, header.rows, header.maxval, layout))
        return decoder_failure(format_name, "out of memory");
    const tmsize_t line_size = TIFFScanlineSize(d.tiff);
    const auto cols = static_cast<std::size_t>(header.cols);
    const std::size_t needed =
        (cols * static_cast<std::size_t>(d.samples) * static_cast<std::size_t>(d.bits) + 7) / 8;
    if (line_size <= 0 || static_cast<std::size_t>(line_size) < needed)
        return library_failure(d, "damaged image: bad row size");
    auto* line = static_cast<unsigned char*>(checked_malloc(static_cast<std::size_t>(line_size), 1));
    // Samples for pack_row: colour samples plus alpha, as 16-bit words.
    const int channels = (colour ? 3 : 1) + (alpha ? 1 : 0);
    auto* words = static_cast<std::uint16_t*>(
        checked_malloc(cols * static_cast<std::size_t>(channels), sizeof(std::uint16_t)));
    const auto done = [&](const read_outcome& result) {
        std::free(line);
        std::free(words);
        return result;
    };
    if (line == nullptr || words == nullptr)
        return done(decoder_failure(format_name, "out of memory"));

    for (std::uint32_t y = 0; y < static_cast<std::uint32_t>(header.rows); ++y) {
        if (TIFFReadScanline(d.tiff, line, y, 0) < 0)
            return done(library_failure(d, "damaged image: cannot read a row"));
        unsigned char* dst = store_next_row(store);
        if (dst == nullptr) return done(decoder_failure(format_name, "out of memory"));
        if (d.kind == tiff_kind::bilevel) {
            // The store's set bit is black, as is a set bit of min-is-white.
            const std::size_t bytes = store.image->row_bytes;
            std::memcpy(dst, line, bytes);
            if (d.black_is_zero)
                for (std::size_t i = 0; i < bytes; ++i) dst[i] = static_cast<unsigned char>(~dst[i]);
            continue;
        }
        if (d.kind == tiff_kind::palette) {
            for (std::size_t x = 0; x < cols; ++x) {
                const unsigned index = sample_at(line, x, d.bits);
                for (std::size_t k = 0; k < 3; ++k) {
                    const std::uint16_t v = d.map[k][index];
                    words[3 * x + k] = d.eight_bit_map ? static_cast<std::uint16_t>(v / 257) : v;
                }
            }
        } else {
            const auto colour_samples = static_cast<std::size_t>(colour ? 3 : 1);
            const auto file_samples = static_cast<std::size_t>(d.samples);
            const auto out = static_cast<std::size_t>(channels);
            for (std::size_t x = 0; x < cols; ++x) {
                for (std::size_t k = 0; k < colour_samples; ++k)
                    words[out * x + k] =
                        static_cast<std::uint16_t>(sample_at(line, file_samples * x + k, d.bits));
                if (alpha)
                    words[out * x + colour_samples] = static_cast<std::uint16_t>(sample_at(
                        line, file_samples * x + static_cast<std::size_t>(d.alpha_index), d.bits));
            }
        }
        pack_row(words, channels, true, header.cols, header.maxval, background, layout, dst);
    }
    read_outcome outcome;
    outcome.ok = true;
    return done(outcome);
}

void tiff_close(reader_state& reader) noexcept {
    auto* d = static_cast<tiff_decoder*>(reader.decoder);
    if (d == nullptr) return;
    if (d->tiff != nullptr) TIFFClose(d->tiff);
    std::free(d->data);
    delete d;
}

#else

// Only a file that is TIFF gets the message that its library is missing.
read_outcome tiff_open(reader_state& reader) noexcept {
    read_outcome outcome;
    unsigned char* data = nullptr;
    std::size_t size = 0;
    if (!read_whole_input(reader, &data, &size, outcome)) return outcome;
    const bool tiff = is_tiff(data, size, outcome);
    std::free(data);
    if (tiff)
        std::snprintf(outcome.message, sizeof outcome.message,
                      "TIFF input needs %s built with libtiff", pm_progname());
    return outcome;
}

// Never reached: open has refused the input.
read_outcome tiff_read(reader_state&, image_store&, const pixel&) noexcept {
    return decoder_failure(format_name, "not built in");
}

void tiff_close(reader_state& /*reader*/) noexcept {}

#endif

}  // namespace vorlix_detail
