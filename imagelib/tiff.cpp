// The TIFF reader, through libtiff (optional at build time), decoding the first image of the
// file from the whole file held in memory.
//
// Layout: "II" (little-endian) or "MM" (big-endian), the number 42, the offset of the first
// image directory; libtiff parses the directories, strips and tiles. Read: bilevel images (one
// 1-bit sample, any compression, CCITT Group 4 included) as a bitmap; grey at 2, 4, 8 and 16
// bits at maxval 3, 15, 255 and 65535; RGB at 8 and 16 bits; palette images at 1 to 8 bits,
// expanded through their 16-bit colour map (to 8 bits when every entry is a multiple of
// 257); an extra alpha sample on 8- and 16-bit grey and RGB, unassociated or premultiplied
// (divided out, rounding halves up, before it is composited); YCbCr as 8-bit RGB. Samples
// interleaved or in separate planes, in strips or tiles. CMYK, LogLuv, floating-point samples
// and other photometric interpretations are refused.
//
// Which path takes which files:
// - rows (TIFFReadScanline, one row at a time): strips of interleaved samples, JPEG-compressed
//   YCbCr among them, which libjpeg converts to RGB (TIFFTAG_JPEGCOLORMODE);
// - blocks (TIFFReadEncodedTile or TIFFReadEncodedStrip): tiles, and strips of separate
//   planes, one row of tiles or strips at a time, each tile (of every plane) decoded and put
//   straight into the store's rows, so that memory is the store plus one tile a plane;
// - RGBA (TIFFReadRGBATile or TIFFReadRGBAStrip, 8 bits): YCbCr that is not JPEG-compressed
//   or is in separate planes, and old-style JPEG, converted by libtiff, a tile or strip at a
//   time as the blocks are.
// A read that libtiff fails having only warned (a fax strip cut short) has
// decoded what it could and is kept; one that it fails with an error is refused.
//
// Limits: width and height at least 1, at most INT_MAX pixels in all.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "image_store.h"

#ifdef QUORVEC_WITH_TIFF
#include <sys/mman.h>
#include <tiffio.h>
#endif

namespace {

using vorlix_detail::decoder_failure;
using vorlix_detail::image_store;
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
using vorlix_detail::checked_malloc;
using vorlix_detail::layout_row_bytes;
using vorlix_detail::pack_row;
using vorlix_detail::store_next_row;

constexpr char opened_name[] = "input";  // the name libtiff knows the file by

enum class tiff_kind { bilevel, grey, colour, palette };

// How the pixels are read (see the top of the file).
enum class tiff_path { rows, blocks, rgba };

struct tiff_decoder {
    std::FILE* file = nullptr;
    unsigned char* data = nullptr;
    std::size_t size = 0;
    toff_t position = 0;
    TIFF* tiff = nullptr;
    char message[140] = {};  // libtiff's first error
    unsigned long warnings = 0;  // libtiff's warnings so far
    tiff_kind kind = tiff_kind::grey;
    tiff_path path = tiff_path::rows;
    bool tiled = false;
    bool separate = false;  // each sample in a plane of its own
    bool black_is_zero = false;  // bilevel: photometric min-is-black, so bits are inverted
    int bits = 8;
    int samples = 1;      // per pixel in the file
    int alpha_index = -1;  // the sample that is alpha, or -1
    bool premultiplied = false;  // the colour samples are multiplied by alpha
    std::uint32_t block_cols = 0;  // of a tile, or of a strip (the image's width)
    std::uint32_t block_rows = 0;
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

// libtiff's text as a plain statement, in place: the module (the library's function, or the
// name the file was opened under) is left out, and the first letter is in lower case like ours.
void make_plain(char* out) {
    const std::size_t opened_as = std::strlen(opened_name);
    if (std::strncmp(out, opened_name, opened_as) == 0 && out[opened_as] == ':' &&
        out[opened_as + 1] == ' ')
        std::memmove(out, out + opened_as + 2, std::strlen(out + opened_as + 2) + 1);
    if (out[0] >= 'A' && out[0] <= 'Z' && !(out[1] >= 'A' && out[1] <= 'Z'))
        out[0] = static_cast<char>(out[0] - 'A' + 'a');
}

void plain_text(char* out, std::size_t size, const char* format, va_list args) {
    std::vsnprintf(out, size, format, args);
    make_plain(out);
}

int on_error(TIFF*, void* user, const char* /*module*/, const char* format, va_list args) {
    auto& d = *static_cast<tiff_decoder*>(user);
    if (d.message[0] != '\0') return 1;
    plain_text(d.message, sizeof d.message, format, args);
    return 1;
}

int on_warning(TIFF*, void* user, const char* /*module*/, const char* format, va_list args) {
    auto& d = *static_cast<tiff_decoder*>(user);
    ++d.warnings;
    char text[160];
    plain_text(text, sizeof text, format, args);
    char line[200];
    std::snprintf(line, sizeof line, "%s: warning: %s", format_name, text);
    vorlix_detail::input_warning(d.file, line);
    return 1;
}

read_outcome library_failure(const tiff_decoder& d, const char* otherwise) {
    return decoder_failure(format_name, "%s", d.message[0] != '\0' ? d.message : otherwise);
}

// A read that libtiff failed after warning, with no error, is kept: it decoded what it could.
bool kept_with_warnings(const tiff_decoder& d, unsigned long warnings_before) {
    return d.message[0] == '\0' && d.warnings > warnings_before;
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

// The path for the layout and compression, and the size of its tiles or strips.
read_outcome choose_path(tiff_decoder& d, std::uint16_t photometric, std::uint16_t compression,
                         std::uint32_t height) {
    TIFF* tiff = d.tiff;
    d.tiled = TIFFIsTiled(tiff) != 0;
    const bool ycbcr = photometric == PHOTOMETRIC_YCBCR;
    if (compression == COMPRESSION_OJPEG ||
        (ycbcr && (compression != COMPRESSION_JPEG || d.separate || d.samples != 3))) {
        d.path = tiff_path::rgba;
        if (d.alpha_index >= 0)
            return decoder_failure(format_name,
                                   "alpha is not read on YCbCr and old-style JPEG images");
        if (d.bits != 8)
            return decoder_failure(format_name, "%d-bit samples are not read for this image",
                                   d.bits);
        char why[1024] = {};
        if (TIFFRGBAImageOK(tiff, why) != 1) {
            make_plain(why);
            return decoder_failure(format_name, "%s", why);
        }
        d.kind = tiff_kind::colour;
    } else {
        // libjpeg converts YCbCr to RGB, upsampling the colour as it does for a JPEG file.
        if (ycbcr && TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB) != 1)
            return library_failure(d, "damaged image: its JPEG settings cannot be read");
        d.path = d.tiled || d.separate ? tiff_path::blocks : tiff_path::rows;
    }
    if (d.tiled) {
        if (!field(tiff, TIFFTAG_TILEWIDTH, d.block_cols) ||
            !field(tiff, TIFFTAG_TILELENGTH, d.block_rows) || d.block_cols == 0 ||
            d.block_rows == 0)
            return decoder_failure(format_name, "damaged image: no tile size");
    } else {
        field(tiff, TIFFTAG_IMAGEWIDTH, d.block_cols);
        field_defaulted(tiff, TIFFTAG_ROWSPERSTRIP, d.block_rows);
        if (d.block_rows == 0 || d.block_rows > height) d.block_rows = height;
    }
    read_outcome outcome;
    outcome.ok = true;
    return outcome;
}

read_outcome describe(reader_state& reader, tiff_decoder& d) {
    TIFF* tiff = d.tiff;
    std::uint32_t width = 0, height = 0;
    if (!field(tiff, TIFFTAG_IMAGEWIDTH, width) || !field(tiff, TIFFTAG_IMAGELENGTH, height))
        return decoder_failure(format_name, "damaged image: no width or height");
    read_outcome outcome;
    if (!vorlix_detail::image_size_ok(format_name, width, height, outcome)) return outcome;
    std::uint16_t bits = 1, samples = 1, planar = PLANARCONFIG_CONTIG, photometric = 0;
    std::uint16_t compression = COMPRESSION_NONE;
    field_defaulted(tiff, TIFFTAG_BITSPERSAMPLE, bits);
    field_defaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
    field_defaulted(tiff, TIFFTAG_PLANARCONFIG, planar);
    field_defaulted(tiff, TIFFTAG_COMPRESSION, compression);
    if (!field(tiff, TIFFTAG_PHOTOMETRIC, photometric))
        return decoder_failure(format_name, "damaged image: no photometric interpretation");
    if (photometric == PHOTOMETRIC_LOGL || photometric == PHOTOMETRIC_LOGLUV)
        return decoder_failure(format_name, "LogLuv images are not read");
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
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_YCBCR: colour_samples = 3; d.kind = tiff_kind::colour; break;
    case PHOTOMETRIC_PALETTE: colour_samples = 1; d.kind = tiff_kind::palette; break;
    case PHOTOMETRIC_SEPARATED: return decoder_failure(format_name, "CMYK images are not read");
    default:
        return decoder_failure(format_name,
                               "photometric interpretation %d is not read (bilevel, grey, RGB, "
                               "palette and YCbCr are)",
                               photometric);
    }
    if (samples < colour_samples || samples > colour_samples + 1)
        return decoder_failure(format_name, "%d samples a pixel are not read here", samples);
    if (samples > colour_samples) {
        std::uint16_t extra_count = 0;
        std::uint16_t* extra = nullptr;
        if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) == 1 &&
            extra_count >= 1 &&
            (extra[0] == EXTRASAMPLE_UNASSALPHA || extra[0] == EXTRASAMPLE_ASSOCALPHA)) {
            d.alpha_index = colour_samples;
            d.premultiplied = extra[0] == EXTRASAMPLE_ASSOCALPHA;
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
    d.separate = planar == PLANARCONFIG_SEPARATE && samples > 1;
    outcome = choose_path(d, photometric, compression, height);
    if (!outcome.ok) return outcome;

    pixval maxval = 0;
    image_layout layout = image_layout::bitmap;
    switch (d.kind) {
    case tiff_kind::bilevel: maxval = 1; break;
    case tiff_kind::grey:
    case tiff_kind::colour:
        maxval = static_cast<pixval>((1U << d.bits) - 1);
        layout = vorlix_detail::plain_layout(d.kind == tiff_kind::colour, maxval);
        break;
    case tiff_kind::palette: {
        if (TIFFGetField(tiff, TIFFTAG_COLORMAP, &d.map[0], &d.map[1], &d.map[2]) != 1)
            return decoder_failure(format_name, "damaged image: palette image without a colour map");
        d.eight_bit_map = true;
        for (std::size_t i = 0; i < (std::size_t{1} << d.bits); ++i)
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

// Where the samples of a run of pixels are: channel k of pixel x is the sample at
// step * x + first[k] of row[k] (one row for interleaved samples, a row a plane for planes).
struct sample_rows {
    const unsigned char* row[4] = {};
    std::size_t first[4] = {};
    std::size_t step = 1;
};

// What the store is filled with and how.
struct store_target {
    image_store* store = nullptr;
    image_layout layout = image_layout::bitmap;
    pixval maxval = 0;
    pixel background{};
    int channels = 1;                // samples for pack_row: colour, then alpha
    std::uint16_t* words = nullptr;  // room for a row of them
};

// Samples of interleaved rows: colour first, alpha at its place in the pixel.
sample_rows interleaved(const tiff_decoder& d, const unsigned char* row, int channels) {
    sample_rows s;
    s.step = static_cast<std::size_t>(d.samples);
    for (int k = 0; k < channels; ++k) {
        s.row[k] = row;
        s.first[k] = static_cast<std::size_t>(k);
    }
    if (d.alpha_index >= 0) s.first[channels - 1] = static_cast<std::size_t>(d.alpha_index);
    return s;
}

// An alpha-multiplied sample p divided out at opacity a: (p * maxval + a / 2) / a, halves
// rounded up, at most maxval; at opacity 0 it is 0 (the background, once composited).
std::uint16_t divided_out(std::uint32_t p, std::uint32_t a, std::uint32_t maxval) {
    if (a == 0) return 0;
    const std::uint64_t v = (std::uint64_t{p} * maxval + a / 2) / a;
    return static_cast<std::uint16_t>(v < maxval ? v : maxval);
}

// n pixels from their samples in the file's form into dst, in the store's layout (for a
// bitmap, dst and the samples start on a byte).
void store_pixels(const tiff_decoder& d, const sample_rows& s, std::size_t n,
                  const store_target& t, unsigned char* dst) {
    if (d.kind == tiff_kind::bilevel) {
        // The store's set bit is black, as is a set bit of min-is-white.
        const std::size_t bytes = (n + 7) / 8;
        std::memcpy(dst, s.row[0], bytes);
        if (d.black_is_zero)
            for (std::size_t i = 0; i < bytes; ++i) dst[i] = static_cast<unsigned char>(~dst[i]);
        return;
    }
    std::uint16_t* words = t.words;
    if (d.kind == tiff_kind::palette) {
        for (std::size_t x = 0; x < n; ++x) {
            const unsigned index = sample_at(s.row[0], x, d.bits);
            for (std::size_t k = 0; k < 3; ++k) {
                const std::uint16_t v = d.map[k][index];
                words[3 * x + k] = d.eight_bit_map ? static_cast<std::uint16_t>(v / 257) : v;
            }
        }
    } else {
        const auto out = static_cast<std::size_t>(t.channels);
        for (std::size_t k = 0; k < out; ++k) {
            const unsigned char* row = s.row[k];
            std::size_t i = s.first[k];
            for (std::size_t x = 0; x < n; ++x, i += s.step)
                words[out * x + k] = static_cast<std::uint16_t>(sample_at(row, i, d.bits));
        }
        if (d.premultiplied)
            for (std::size_t x = 0; x < n; ++x) {
                std::uint16_t* p = words + out * x;
                for (std::size_t k = 0; k + 1 < out; ++k)
                    p[k] = divided_out(p[k], p[out - 1], t.maxval);
            }
    }
    pack_row(words, t.channels, true, static_cast<int>(n), t.maxval, t.background, t.layout, dst);
}

// Strips of interleaved samples, a row at a time.
read_outcome read_rows(tiff_decoder& d, const image_header& header, const store_target& t) {
    image_store& store = *t.store;
    const tmsize_t line_size = TIFFScanlineSize(d.tiff);
    const auto cols = static_cast<std::size_t>(header.cols);
    const std::size_t needed =
        (cols * static_cast<std::size_t>(d.samples) * static_cast<std::size_t>(d.bits) + 7) / 8;
    if (line_size <= 0 || static_cast<std::size_t>(line_size) < needed)
        return library_failure(d, "damaged image: bad row size");
    // Zeroed, as a row that libtiff fails having only warned may not be filled.
    auto* line = static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(line_size), 1));
    const auto done = [&](const read_outcome& result) {
        std::free(line);
        return result;
    };
    if (line == nullptr) return done(decoder_failure(format_name, "out of memory"));
    const sample_rows s = interleaved(d, line, t.channels);
    for (std::uint32_t y = 0; y < static_cast<std::uint32_t>(header.rows); ++y) {
        const unsigned long warned = d.warnings;
        if (TIFFReadScanline(d.tiff, line, y, 0) < 0 && !kept_with_warnings(d, warned))
            return done(library_failure(d, "damaged image: cannot read a row"));
        unsigned char* dst = store_next_row(store);
        if (dst == nullptr) return done(decoder_failure(format_name, "out of memory"));
        store_pixels(d, s, cols, t, dst);
    }
    read_outcome outcome;
    outcome.ok = true;
    return done(outcome);
}

// The tile (or strip) of a plane that holds pixel (x, y), and the word for it in messages.
std::uint32_t block_at(const tiff_decoder& d, std::uint32_t x, std::uint32_t y,
                       std::uint16_t plane) {
    return d.tiled ? TIFFComputeTile(d.tiff, x, y, 0, plane) : TIFFComputeStrip(d.tiff, y, plane);
}

const char* block_word(const tiff_decoder& d) { return d.tiled ? "tile" : "strip"; }

// Reads block into buffer (block_size bytes, all 0 when fresh); false with outcome filled when
// it cannot be had.
bool read_block(tiff_decoder& d, std::uint32_t block, unsigned char* buffer, tmsize_t block_size,
                bool fresh, read_outcome& outcome) {
    const std::uint64_t offset = TIFFGetStrileOffset(d.tiff, block);
    const std::uint64_t count = TIFFGetStrileByteCount(d.tiff, block);
    if (count > d.size || offset > d.size - count) {
        outcome = decoder_failure(format_name,
                                  "truncated image: %s %u runs past the end of the file",
                                  block_word(d), block);
        return false;
    }
    // What a failing decoder leaves undecoded is white in a bilevel image, 0 in others. A fresh
    // buffer is untouched, so a huge tile claimed by a damaged file takes no memory until
    // decoded.
    if (!fresh) std::memset(buffer, 0, static_cast<std::size_t>(block_size));
    const unsigned long warned = d.warnings;
    const tmsize_t got = d.tiled ? TIFFReadEncodedTile(d.tiff, block, buffer, block_size)
                                 : TIFFReadEncodedStrip(d.tiff, block, buffer, block_size);
    if (got >= 0 || kept_with_warnings(d, warned)) return true;
    char otherwise[64];
    std::snprintf(otherwise, sizeof otherwise, "damaged image: cannot read %s %u", block_word(d),
                  block);
    outcome = library_failure(d, otherwise);
    return false;
}

// The store's rows from first on (count of them), taken once the first block of a row of
// blocks has been read, so that memory follows the data.
bool take_rows(image_store& store, unsigned char** rows, std::uint32_t count) {
    for (std::uint32_t r = 0; r < count; ++r) {
        rows[r] = store_next_row(store);
        if (rows[r] == nullptr) return false;
    }
    return true;
}

// Tiles, or strips of separate planes: each block (of every plane the image's channels come
// from) is decoded and its rows go straight to the store.
read_outcome read_blocks(tiff_decoder& d, const image_header& header, const store_target& t) {
    TIFF* tiff = d.tiff;
    const auto width = static_cast<std::uint32_t>(header.cols);
    const auto height = static_cast<std::uint32_t>(header.rows);
    const tmsize_t block_size = d.tiled ? TIFFTileSize(tiff) : TIFFStripSize(tiff);
    const tmsize_t stride = d.tiled ? TIFFTileRowSize(tiff) : TIFFScanlineSize(tiff);
    const std::size_t block_rows = d.block_rows < height ? d.block_rows : height;
    const std::size_t per_row = (static_cast<std::size_t>(d.block_cols) *
                                     static_cast<std::size_t>(d.separate ? 1 : d.samples) *
                                     static_cast<std::size_t>(d.bits) + 7) / 8;
    if (block_size <= 0 || stride <= 0 || static_cast<std::size_t>(stride) < per_row ||
        static_cast<std::size_t>(block_size) / static_cast<std::size_t>(stride) < block_rows)
        return library_failure(d, d.tiled ? "damaged image: bad tile size"
                                          : "damaged image: bad strip size");
    // Planes: one a channel, colour then alpha; interleaved samples are all in plane 0.
    const int planes = d.separate ? t.channels : 1;
    std::uint16_t plane_of[4] = {0, 1, 2, 3};
    if (d.alpha_index >= 0) plane_of[t.channels - 1] = static_cast<std::uint16_t>(d.alpha_index);
    // Fresh anonymous pages, so that a damaged file claiming one enormous tile takes memory
    // only for what its decoder writes, whatever the allocator's own settings (a perturbing
    // allocator would touch a calloc'd block whole).
    const std::size_t buffers_size =
        static_cast<std::size_t>(planes) * static_cast<std::size_t>(block_size);
    void* mapped = mmap(nullptr, buffers_size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    auto* buffers = mapped == MAP_FAILED ? nullptr : static_cast<unsigned char*>(mapped);
    auto** rows = static_cast<unsigned char**>(checked_malloc(block_rows, sizeof(unsigned char*)));
    const auto done = [&](const read_outcome& result) {
        if (buffers != nullptr) munmap(buffers, buffers_size);
        std::free(rows);
        return result;
    };
    if (buffers == nullptr || rows == nullptr)
        return done(decoder_failure(format_name, "out of memory"));
    read_outcome outcome;
    const auto row_stride = static_cast<std::size_t>(stride);
    for (std::uint32_t y0 = 0; y0 < height; y0 += d.block_rows) {
        const std::uint32_t band = height - y0 < d.block_rows ? height - y0 : d.block_rows;
        for (std::uint32_t x0 = 0; x0 < width; x0 += d.block_cols) {
            const std::size_t n = width - x0 < d.block_cols ? width - x0 : d.block_cols;
            for (int p = 0; p < planes; ++p) {
                unsigned char* buffer = buffers + static_cast<std::size_t>(p) *
                                                      static_cast<std::size_t>(block_size);
                if (!read_block(d, block_at(d, x0, y0, plane_of[p]), buffer, block_size,
                                x0 == 0 && y0 == 0, outcome))
                    return done(outcome);
            }
            if (x0 == 0 && !take_rows(*t.store, rows, band))
                return done(decoder_failure(format_name, "out of memory"));
            for (std::uint32_t r = 0; r < band; ++r) {
                const unsigned char* at = buffers + r * row_stride;
                sample_rows s = interleaved(d, at, t.channels);
                if (d.separate)
                    for (int k = 0; k < t.channels; ++k) {
                        s.row[k] = at + static_cast<std::size_t>(k) *
                                            static_cast<std::size_t>(block_size);
                        s.first[k] = 0;
                        s.step = 1;
                    }
                unsigned char* dst = rows[r] + layout_row_bytes(t.layout, static_cast<int>(x0));
                store_pixels(d, s, n, t, dst);
            }
        }
    }
    outcome.ok = true;
    return done(outcome);
}

// YCbCr and old-style JPEG: libtiff converts each tile or strip to 8-bit RGBA, its rows from
// the bottom up.
read_outcome read_rgba(tiff_decoder& d, const image_header& header, const store_target& t) {
    TIFF* tiff = d.tiff;
    const auto width = static_cast<std::uint32_t>(header.cols);
    const auto height = static_cast<std::uint32_t>(header.rows);
    const std::size_t block_cols = d.block_cols;
    const std::size_t block_rows = d.block_rows < height ? d.block_rows : height;
    auto* raster = static_cast<std::uint32_t*>(
        checked_malloc(block_cols * block_rows, sizeof(std::uint32_t)));
    auto** rows = static_cast<unsigned char**>(checked_malloc(block_rows, sizeof(unsigned char*)));
    const auto done = [&](const read_outcome& result) {
        std::free(raster);
        std::free(rows);
        return result;
    };
    if (raster == nullptr || rows == nullptr)
        return done(decoder_failure(format_name, "out of memory"));
    for (std::uint32_t y0 = 0; y0 < height; y0 += d.block_rows) {
        const std::uint32_t band = height - y0 < d.block_rows ? height - y0 : d.block_rows;
        for (std::uint32_t x0 = 0; x0 < width; x0 += d.block_cols) {
            const std::size_t n = width - x0 < d.block_cols ? width - x0 : d.block_cols;
            const int ok = d.tiled ? TIFFReadRGBATileExt(tiff, x0, y0, raster, 1)
                                   : TIFFReadRGBAStripExt(tiff, y0, raster, 1);
            if (ok != 1) {
                char otherwise[64];
                std::snprintf(otherwise, sizeof otherwise, "damaged image: cannot read %s %u",
                              block_word(d), block_at(d, x0, y0, 0));
                return done(library_failure(d, otherwise));
            }
            if (x0 == 0 && !take_rows(*t.store, rows, band))
                return done(decoder_failure(format_name, "out of memory"));
            // A tile's raster is whole, a strip's as tall as its rows.
            const std::size_t raster_rows = d.tiled ? block_rows : band;
            for (std::uint32_t r = 0; r < band; ++r) {
                const std::uint32_t* src = raster + (raster_rows - 1 - r) * block_cols;
                for (std::size_t x = 0; x < n; ++x) {
                    t.words[3 * x] = static_cast<std::uint16_t>(TIFFGetR(src[x]));
                    t.words[3 * x + 1] = static_cast<std::uint16_t>(TIFFGetG(src[x]));
                    t.words[3 * x + 2] = static_cast<std::uint16_t>(TIFFGetB(src[x]));
                }
                unsigned char* dst = rows[r] + layout_row_bytes(t.layout, static_cast<int>(x0));
                pack_row(t.words, 3, true, static_cast<int>(n), t.maxval, t.background, t.layout,
                         dst);
            }
        }
    }
    read_outcome outcome;
    outcome.ok = true;
    return done(outcome);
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
    store_target t;
    t.store = &store;
    t.layout = alpha ? composited_layout(colour, header.maxval, background) : header.layout;
    t.maxval = header.maxval;
    t.background = background;
    t.channels = (colour ? 3 : 1) + (alpha ? 1 : 0);
    if (!store_begin(store, header.cols, header.rows, header.maxval, t.layout))
        return decoder_failure(format_name, "out of memory");
    const auto cols = static_cast<std::size_t>(header.cols);
    t.words = static_cast<std::uint16_t*>(
        checked_malloc(cols * static_cast<std::size_t>(t.channels), sizeof(std::uint16_t)));
    if (t.words == nullptr) return decoder_failure(format_name, "out of memory");
    const read_outcome outcome = d.path == tiff_path::rows     ? read_rows(d, header, t)
                                 : d.path == tiff_path::blocks ? read_blocks(d, header, t)
                                                               : read_rgba(d, header, t);
    std::free(t.words);
    return outcome;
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
