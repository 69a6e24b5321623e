// The PNG reader, through libpng, decoding straight from the input stream.
//
// Layout: the 8-byte signature 89 50 4E 47 0D 0A 1A 0A, then chunks (length, type, data,
// CRC); libpng parses them. Every colour type and bit depth is read: palette images and grey
// below 8 bits are expanded to 8-bit samples, except 1-bit grey without transparency, which
// is kept as a bitmap (maxval 1); 8-bit samples give maxval 255, 16-bit ones maxval 65535,
// kept exact. A tRNS chunk (one transparent colour, or palette alpha) counts as alpha.
// Reading stops at the end of the image (IEND): whatever follows is never read.
//
// Limits: width and height at least 1, at most INT_MAX pixels in all; a chunk other than the
// image data at most libpng's allocation limit (8,000,000 bytes as Debian builds it), since
// libpng takes memory for the whole claimed length before reading the data. An interlaced image
// needs all its rows before the last pass, so its claimed size must fit what its image data
// (the IDAT chunks, and nothing else) can hold, deflate expanding at most 1032 to 1, and so
// must one row of any image (libpng takes two rows' memory at once): the reader reads ahead of
// libpng, at most as far as the least data that takes, and refuses the image when the image
// data ends before. The passes of an interlaced image are kept as the file codes them (at its
// own bit depth) in memory that grows with the rows decoded, and expanded into the store only
// once the last pass is complete. A file or a pipe alike, the data read bounds the memory.
//
// Text, ICC profiles and suggested palettes are not used: tEXt, zTXt, iTXt, iCCP and sPLT
// chunks, and ancillary chunks libpng does not know, are skipped unread (their checksums
// still checked), neither decompressed nor kept, before the image data and after it. So their
// number and what they would inflate to cost neither memory nor time.
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "image_store.h"

namespace {

using vorlix_detail::decoder_failure;
using vorlix_detail::read_outcome;
using vorlix_detail::reader_state;

constexpr char format_name[] = "PNG";
constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t deflate_max_ratio = 1032;
// The known chunks that are skipped unread, as libpng lists them: four letters and a zero each.
constexpr png_byte unused_chunks[] = "tEXt\0zTXt\0iTXt\0iCCP\0sPLT";

struct png_decoder {
    std::FILE* file = nullptr;
    unsigned char* ahead = nullptr;  // read ahead of libpng, for the size rule
    std::size_t ahead_capacity = 0;
    std::size_t ahead_size = 0;
    std::size_t ahead_position = 0;
    unsigned char last_header[8] = {};  // of the chunk libpng read last: the first IDAT's
    std::size_t read_total = 0;  // bytes taken from the stream, the signature's included
    bool read_failed = false;    // message is a reading error, not the decoder's
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::jmp_buf jump;
    char message[120] = {};  // libpng's error, for the outcome
    bool bitmap = false;     // 1-bit grey kept packed (inverted into the store's sense)
    int channels = 0;
    bool wide = false;
    bool interlaced = false;
    bool colour = false;
    bool alpha = false;
    std::size_t file_row_bytes = 0;  // a row as the file codes it, before expansion
};

png_decoder& decoder_of(png_structp png) {
    return *static_cast<png_decoder*>(png_get_error_ptr(png));
}

[[noreturn]] void on_error(png_structp png, png_const_charp text) {
    png_decoder& d = decoder_of(png);
    std::snprintf(d.message, sizeof d.message, "%s", text);
    std::longjmp(d.jump, 1);
}

// libpng lets a chunk longer than its allocation limit through with a warning, then takes and
// clears a buffer of the length claimed before it finds the data missing; such a chunk is
// refused instead. Image data is streamed through the inflater, never buffered whole.
bool chunk_over_limit(png_structp png, png_const_charp text) {
    constexpr png_uint_32 idat = 0x49444154;  // "IDAT"
    return png_get_io_chunk_type(png) != idat && std::strstr(text, "chunk data is too large");
}

void on_warning(png_structp png, png_const_charp text) {
    if (chunk_over_limit(png, text)) on_error(png, text);
    char line[200];
    std::snprintf(line, sizeof line, "%s: warning: %s", format_name, text);
    vorlix_detail::input_warning(decoder_of(png).file, line);
}

// Up to length bytes from the stream into out; false on a reading error, with the message set.
bool read_stream(png_decoder& d, unsigned char* out, std::size_t length, std::size_t& got) {
    got = std::fread(out, 1, length, d.file);
    d.read_total += got;
    if (got == length || !std::ferror(d.file)) return true;
    std::snprintf(d.message, sizeof d.message, "error reading input: %s", std::strerror(errno));
    d.read_failed = true;
    return false;
}

void on_read(png_structp png, png_bytep out, png_size_t length) {
    auto& d = *static_cast<png_decoder*>(png_get_io_ptr(png));
    std::size_t n = d.ahead_size - d.ahead_position;
    if (n > length) n = length;
    if (n > 0) std::memcpy(out, d.ahead + d.ahead_position, n);
    d.ahead_position += n;
    std::size_t got = 0;
    if (n < length && !read_stream(d, out + n, length - n, got)) std::longjmp(d.jump, 1);
    if (n + got < length) png_error(png, "truncated image: premature end of file");
    if (length == sizeof d.last_header) std::memcpy(d.last_header, out, length);
}

// Reads ahead until the stream has given at least total bytes or ends; false on a reading
// error or when memory runs out (message set).
// The buffer at least doubles when it grows, so that reading ahead chunk by chunk stays linear.
bool read_ahead(png_decoder& d, std::size_t total) {
    if (d.read_total >= total) return true;
    const std::size_t unread = d.ahead_size - d.ahead_position;
    const std::size_t missing = total - d.read_total;
    if (d.ahead_position > 0 && unread > 0)
        std::memmove(d.ahead, d.ahead + d.ahead_position, unread);
    d.ahead_position = 0;
    d.ahead_size = unread;
    if (unread + missing > d.ahead_capacity) {
        std::size_t capacity = 2 * d.ahead_capacity;
        if (capacity < unread + missing) capacity = unread + missing;
        auto* grown = static_cast<unsigned char*>(vorlix_detail::checked_realloc(d.ahead, capacity, 1));
        if (grown == nullptr) {
            std::snprintf(d.message, sizeof d.message, "out of memory");
            return false;
        }
        d.ahead = grown;
        d.ahead_capacity = capacity;
    }
    std::size_t got = 0;
    const bool ok = read_stream(d, d.ahead + unread, missing, got);
    d.ahead_size = unread + got;
    return ok;
}

std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

constexpr std::uint32_t idat_type = 0x49444154;  // "IDAT"

// Image data bytes the input holds from libpng's position on (the first IDAT chunk's header
// read), reading ahead as far as wanted of them, chunk by chunk; false on a reading error or
// when memory runs out.
bool image_data_ahead(png_decoder& d, std::size_t wanted, std::size_t& found) {
    found = 0;
    if (be32(d.last_header + 4) != idat_type) return true;
    const std::size_t start = d.read_total - (d.ahead_size - d.ahead_position);
    std::size_t at = 0;  // from start, the next byte of image data
    std::size_t chunk_left = be32(d.last_header);
    for (;;) {
        const std::size_t take = chunk_left < wanted - found ? chunk_left : wanted - found;
        if (!read_ahead(d, start + at + take)) return false;
        const std::size_t present = d.read_total - start - at;
        if (present < take) {
            found += present;
            return true;
        }
        found += take;
        at += take;
        if (found == wanted) return true;
        // The chunk's CRC, then the next chunk's header.
        if (!read_ahead(d, start + at + 12)) return false;
        if (d.read_total - start < at + 12) return true;
        const unsigned char* header = d.ahead + d.ahead_position + at + 4;
        if (be32(header + 4) != idat_type) return true;
        chunk_left = be32(header);
        at += 12;
    }
}

// libpng's messages begin in upper case; ours do not.
read_outcome library_failure(png_decoder& d) {
    if (d.read_failed) {
        read_outcome outcome;
        std::snprintf(outcome.message, sizeof outcome.message, "%.150s", d.message);
        return outcome;
    }
    if (d.message[0] >= 'A' && d.message[0] <= 'Z' && !(d.message[1] >= 'A' && d.message[1] <= 'Z'))
        d.message[0] = static_cast<char>(d.message[0] - 'A' + 'a');
    return decoder_failure(format_name, "%s", d.message);
}

// Whether the input holds enough compressed data for raw_bytes of decoded rows (deflate
// expands at most 1032 to 1), reading ahead of libpng as far as that takes; false with
// outcome filled when it ends before.
bool data_can_hold(png_decoder& d, std::size_t raw_bytes, read_outcome& outcome) {
    const std::size_t least = raw_bytes / deflate_max_ratio;
    if (least <= 4096) return true;
    std::size_t found = 0;
    if (!image_data_ahead(d, least - 4096, found)) {
        outcome = library_failure(d);
        return false;
    }
    if (least <= found + 4096) return true;
    outcome = decoder_failure(format_name, "truncated image: %lu x %lu pixels cannot fit %zu bytes",
                              static_cast<unsigned long>(png_get_image_width(d.png, d.info)),
                              static_cast<unsigned long>(png_get_image_height(d.png, d.info)),
                              found);
    return false;
}

// The signature and the chunks before the image data; false after a libpng error. What the
// rows will be is worked out from the header alone: libpng takes its row buffers (as wide as
// the header claims) when the transformations are set, which waits until the size has been
// checked. Kept free of objects with destructors, which the long jump would skip.
bool read_info(png_decoder& d) {
    if (setjmp(d.jump) != 0) return false;
    png_set_read_fn(d.png, &d, on_read);
    png_set_sig_bytes(d.png, sizeof signature);
    png_set_user_limits(d.png, 0x7fffffff, 0x7fffffff);
    png_set_keep_unknown_chunks(d.png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(d.png, PNG_HANDLE_CHUNK_NEVER, unused_chunks,
                                sizeof unused_chunks / 5);
    png_read_info(d.png, d.info);
    const int depth = png_get_bit_depth(d.png, d.info);
    const int colour_type = png_get_color_type(d.png, d.info);
    const bool transparent = png_get_valid(d.png, d.info, PNG_INFO_tRNS) != 0;
    d.bitmap = colour_type == PNG_COLOR_TYPE_GRAY && depth == 1 && !transparent;
    d.colour = (colour_type & PNG_COLOR_MASK_COLOR) != 0;
    d.alpha = (colour_type & PNG_COLOR_MASK_ALPHA) != 0 || transparent;
    d.channels = (d.colour ? 3 : 1) + (d.alpha ? 1 : 0);
    d.wide = depth == 16;
    d.file_row_bytes = png_get_rowbytes(d.png, d.info);
    d.interlaced = png_get_interlace_type(d.png, d.info) != PNG_INTERLACE_NONE;
    return true;
}

// The transformations that turn every kind of PNG into the rows worked out by read_info;
// false after a libpng error, or if libpng would deliver other rows.
bool start_rows(png_decoder& d) {
    if (setjmp(d.jump) != 0) return false;
    if (d.interlaced) {
        // The passes are kept as the file codes them, and expanded by expand_row.
        png_read_update_info(d.png, d.info);
        return true;
    }
    const int depth = png_get_bit_depth(d.png, d.info);
    const int colour_type = png_get_color_type(d.png, d.info);
    if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(d.png);
    if (colour_type == PNG_COLOR_TYPE_GRAY && depth < 8 && !d.bitmap)
        png_set_expand_gray_1_2_4_to_8(d.png);
    if (png_get_valid(d.png, d.info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(d.png);
    if (d.wide) png_set_swap(d.png);  // native order on this little-endian host
    png_read_update_info(d.png, d.info);
    if (png_get_channels(d.png, d.info) != d.channels ||
        (png_get_bit_depth(d.png, d.info) == 16) != d.wide) {
        std::snprintf(d.message, sizeof d.message, "unsupported colour type %d at depth %d",
                      colour_type, depth);
        return false;
    }
    return true;
}

// The seven passes of an interlaced image, each a smaller image whose rows are kept as the file
// codes them, one after another; libpng skips the passes that hold no pixels.
struct pass_rows {
    unsigned char* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
    std::size_t total = 0;  // of all passes
    std::size_t start[7] = {};
    std::size_t row_bytes[7] = {};
    png_uint_32 cols[7] = {};
    png_uint_32 rows[7] = {};
};

void plan_passes(pass_rows& p, png_uint_32 width, png_uint_32 height, int pixel_bits) {
    for (int pass = 0; pass < 7; ++pass) {
        p.cols[pass] = PNG_PASS_COLS(width, pass);
        p.rows[pass] = PNG_PASS_ROWS(height, pass);
        if (p.cols[pass] == 0) p.rows[pass] = 0;
        p.row_bytes[pass] =
            (static_cast<std::size_t>(p.cols[pass]) * static_cast<std::size_t>(pixel_bits) + 7) / 8;
        p.start[pass] = p.total;
        p.total += p.row_bytes[pass] * p.rows[pass];
    }
}

// Every pass, its memory growing (at least doubling) with the rows decoded; false after a
// libpng error or when memory runs out. libpng copies a row as wide as the image's whatever the
// pass, so each row arrives in line (file_row_bytes) first.
bool read_passes(png_decoder& d, pass_rows& p, unsigned char* line) {
    if (setjmp(d.jump) != 0) return false;
    for (int pass = 0; pass < 7; ++pass) {
        for (png_uint_32 r = 0; r < p.rows[pass]; ++r) {
            if (p.size + p.row_bytes[pass] > p.capacity) {
                std::size_t capacity = p.capacity < vorlix_detail::min_block / 2
                                           ? vorlix_detail::min_block
                                           : 2 * p.capacity;
                if (capacity > p.total) capacity = p.total;
                void* grown = vorlix_detail::checked_realloc(p.data, capacity, 1);
                if (grown == nullptr) png_error(d.png, "out of memory");
                p.data = static_cast<unsigned char*>(grown);
                p.capacity = capacity;
            }
            png_read_row(d.png, line, nullptr);
            std::memcpy(p.data + p.size, line, p.row_bytes[pass]);
            p.size += p.row_bytes[pass];
        }
    }
    png_read_end(d.png, nullptr);
    return true;
}

template <std::size_t pixel_bytes>
void scatter_bytes(const unsigned char* src, png_uint_32 count, std::size_t x0, unsigned shift,
                   unsigned char* line) {
    for (std::size_t c = 0; c < count; ++c)
        std::memcpy(line + (x0 + (c << shift)) * pixel_bytes, src + c * pixel_bytes, pixel_bytes);
}

// Row y of the whole image, as the file codes a row, from the passes that hold its pixels.
void gather_row(const pass_rows& p, png_uint_32 y, int pixel_bits, unsigned char* line,
                std::size_t line_bytes) {
    if (pixel_bits < 8) std::memset(line, 0, line_bytes);
    for (int pass = 0; pass < 7; ++pass) {
        const png_uint_32 first_row = PNG_PASS_START_ROW(pass);
        const unsigned row_shift = PNG_PASS_ROW_SHIFT(pass);
        if (p.rows[pass] == 0 || y < first_row || ((y - first_row) & ((1U << row_shift) - 1)) != 0)
            continue;
        const unsigned char* src =
            p.data + p.start[pass] + std::size_t{(y - first_row) >> row_shift} * p.row_bytes[pass];
        const std::size_t x0 = PNG_PASS_START_COL(pass);
        const unsigned shift = PNG_PASS_COL_SHIFT(pass);
        switch (pixel_bits) {
        case 8: scatter_bytes<1>(src, p.cols[pass], x0, shift, line); break;
        case 16: scatter_bytes<2>(src, p.cols[pass], x0, shift, line); break;
        case 24: scatter_bytes<3>(src, p.cols[pass], x0, shift, line); break;
        case 32: scatter_bytes<4>(src, p.cols[pass], x0, shift, line); break;
        case 48: scatter_bytes<6>(src, p.cols[pass], x0, shift, line); break;
        case 64: scatter_bytes<8>(src, p.cols[pass], x0, shift, line); break;
        default: {
            const auto bits = static_cast<unsigned>(pixel_bits);
            const unsigned mask = (1U << bits) - 1;
            for (std::size_t c = 0; c < p.cols[pass]; ++c) {
                const std::size_t from = c * bits;
                const unsigned v = (src[from >> 3] >> (8 - bits - (from & 7))) & mask;
                const std::size_t to = (x0 + (c << shift)) * bits;
                line[to >> 3] = static_cast<unsigned char>(line[to >> 3] | v << (8 - bits - (to & 7)));
            }
        }
        }
    }
}

// What libpng's transformations make of a row for the other images: palette indices into
// colours (beyond the palette black, beyond the tRNS entries opaque), grey below 8 bits
// scaled to 8, a tRNS colour into alpha, 16-bit samples in native order.
struct row_expansion {
    int colour_type = 0;
    int depth = 8;
    bool transparent = false;
    png_color colours[256] = {};
    png_byte opacity[256] = {};
    png_color_16 key = {};  // the transparent colour or grey
};

void plan_expansion(const png_decoder& d, row_expansion& e) {
    e.colour_type = png_get_color_type(d.png, d.info);
    e.depth = png_get_bit_depth(d.png, d.info);
    e.transparent = png_get_valid(d.png, d.info, PNG_INFO_tRNS) != 0;
    std::memset(e.opacity, 0xFF, sizeof e.opacity);
    png_colorp colours = nullptr;
    int colour_count = 0;
    if (png_get_PLTE(d.png, d.info, &colours, &colour_count) != 0 && colours != nullptr)
        std::memcpy(e.colours, colours, sizeof(png_color) * static_cast<std::size_t>(colour_count));
    png_bytep opacity = nullptr;
    int opacity_count = 0;
    png_color_16p key = nullptr;
    if (e.transparent && png_get_tRNS(d.png, d.info, &opacity, &opacity_count, &key) != 0) {
        if (opacity != nullptr && opacity_count > 0)
            std::memcpy(e.opacity, opacity, static_cast<std::size_t>(opacity_count));
        if (key != nullptr) e.key = *key;
    }
}

void put16(unsigned char* out, unsigned v) {
    const auto word = static_cast<std::uint16_t>(v);
    std::memcpy(out, &word, 2);
}

void expand_row(const row_expansion& e, const unsigned char* line, png_uint_32 cols,
                unsigned char* out) {
    const auto bits = static_cast<unsigned>(e.depth);
    const unsigned mask = (1U << (bits < 16 ? bits : 0)) - 1;
    const auto sample = [&](std::size_t x) {
        const std::size_t at = x * bits;
        return (line[at >> 3] >> (8 - bits - (at & 7))) & mask;
    };
    if (e.colour_type == PNG_COLOR_TYPE_PALETTE) {
        for (std::size_t x = 0; x < cols; ++x) {
            const unsigned i = bits == 8 ? line[x] : sample(x);
            *out++ = e.colours[i].red;
            *out++ = e.colours[i].green;
            *out++ = e.colours[i].blue;
            if (e.transparent) *out++ = e.opacity[i];
        }
    } else if (e.colour_type == PNG_COLOR_TYPE_GRAY && bits < 16) {
        const unsigned scale = 255 / mask;
        const unsigned key = e.key.gray & mask;
        for (std::size_t x = 0; x < cols; ++x) {
            const unsigned v = bits == 8 ? line[x] : sample(x);
            *out++ = static_cast<unsigned char>(v * scale);
            if (e.transparent) *out++ = v == key ? 0 : 0xFF;
        }
    } else if (e.colour_type == PNG_COLOR_TYPE_GRAY) {
        for (std::size_t x = 0; x < cols; ++x, line += 2) {
            const unsigned v = unsigned{line[0]} << 8 | line[1];
            put16(out, v);
            out += 2;
            if (e.transparent) {
                put16(out, v == e.key.gray ? 0 : 0xFFFF);
                out += 2;
            }
        }
    } else if (bits == 8) {  // RGB with a transparent colour
        for (std::size_t x = 0; x < cols; ++x, line += 3) {
            std::memcpy(out, line, 3);
            out[3] = line[0] == (e.key.red & 0xFF) && line[1] == (e.key.green & 0xFF) &&
                             line[2] == (e.key.blue & 0xFF)
                         ? 0
                         : 0xFF;
            out += 4;
        }
    } else {  // 16-bit RGB with a transparent colour
        for (std::size_t x = 0; x < cols; ++x, line += 6) {
            const unsigned r = unsigned{line[0]} << 8 | line[1];
            const unsigned g = unsigned{line[2]} << 8 | line[3];
            const unsigned b = unsigned{line[4]} << 8 | line[5];
            put16(out, r);
            put16(out + 2, g);
            put16(out + 4, b);
            put16(out + 6, r == e.key.red && g == e.key.green && b == e.key.blue ? 0 : 0xFFFF);
            out += 8;
        }
    }
}

void swap_words(unsigned char* row, std::size_t bytes) {
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        const unsigned char high = row[i];
        row[i] = row[i + 1];
        row[i + 1] = high;
    }
}

bool read_row(png_decoder& d, unsigned char* row) {
    if (setjmp(d.jump) != 0) return false;
    png_read_row(d.png, row, nullptr);
    return true;
}

bool read_end(png_decoder& d) {
    if (setjmp(d.jump) != 0) return false;
    png_read_end(d.png, nullptr);
    return true;
}

void invert(unsigned char* row, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) row[i] = static_cast<unsigned char>(~row[i]);
}

// Every pass first, in memory that grows with the rows decoded; then each row of the image
// gathered from the passes and expanded into the store.
read_outcome read_interlaced(png_decoder& d, const image_header& header,
                             vorlix_detail::image_store& store, const pixel& background,
                             image_layout layout) {
    const png_uint_32 width = png_get_image_width(d.png, d.info);
    const png_uint_32 height = png_get_image_height(d.png, d.info);
    const int colour_type = png_get_color_type(d.png, d.info);
    const int pixel_bits = png_get_bit_depth(d.png, d.info) * png_get_channels(d.png, d.info);
    pass_rows passes;
    plan_passes(passes, width, height, pixel_bits);
    auto* line = static_cast<unsigned char*>(vorlix_detail::checked_malloc(d.file_row_bytes, 1));
    const bool read = line != nullptr && read_passes(d, passes, line);
    auto* row_plan = read ? new (std::nothrow) row_expansion : nullptr;
    const bool expanded = colour_type == PNG_COLOR_TYPE_PALETTE ||
                          (colour_type == PNG_COLOR_TYPE_GRAY && pixel_bits < 8 && !d.bitmap) ||
                          png_get_valid(d.png, d.info, PNG_INFO_tRNS) != 0;
    const std::size_t decoded_bytes =
        static_cast<std::size_t>(header.cols) * static_cast<std::size_t>(d.channels) * (d.wide ? 2 : 1);
    unsigned char* decoded = read && d.alpha ? static_cast<unsigned char*>(
                                                   vorlix_detail::checked_malloc(decoded_bytes, 1))
                                             : nullptr;
    const auto done = [&](const read_outcome& outcome) {
        std::free(passes.data);
        std::free(line);
        std::free(decoded);
        delete row_plan;
        return outcome;
    };
    if (line == nullptr) return done(decoder_failure(format_name, "out of memory"));
    if (!read) return done(library_failure(d));
    if (row_plan == nullptr || (d.alpha && decoded == nullptr))
        return done(decoder_failure(format_name, "out of memory"));
    if (expanded) plan_expansion(d, *row_plan);
    for (png_uint_32 y = 0; y < height; ++y) {
        unsigned char* dst = vorlix_detail::store_next_row(store);
        if (dst == nullptr) return done(decoder_failure(format_name, "out of memory"));
        unsigned char* row = d.alpha ? decoded : dst;
        if (expanded) {
            gather_row(passes, y, pixel_bits, line, d.file_row_bytes);
            expand_row(*row_plan, line, width, row);
        } else {
            gather_row(passes, y, pixel_bits, row, d.file_row_bytes);
            if (d.wide) swap_words(row, decoded_bytes);
        }
        if (d.alpha)
            vorlix_detail::pack_row(decoded, d.channels, d.wide, header.cols, header.maxval,
                                    background, layout, dst);
        else if (d.bitmap)
            invert(dst, store.image->row_bytes);
    }
    read_outcome outcome;
    outcome.ok = true;
    return done(outcome);
}

}  // namespace

namespace vorlix_detail {

read_outcome png_open(reader_state& reader) noexcept {
    auto* d = new (std::nothrow) png_decoder;
    if (d == nullptr) return decoder_failure(format_name, "out of memory");
    reader.decoder = d;
    d->file = reader.file;
    read_outcome outcome;
    // The dispatch took the first two bytes; libpng is told the whole signature is checked.
    unsigned char start[sizeof signature] = {reader.magic[0], reader.magic[1]};
    d->read_total = 2;
    std::size_t got = 0;
    if (!read_stream(*d, start + 2, sizeof signature - 2, got)) return library_failure(*d);
    if (got < sizeof signature - 2)
        return decoder_failure(format_name, "truncated image: premature end of file");
    if (std::memcmp(start, signature, sizeof signature) != 0)
        return decoder_failure(format_name, "bad signature: not a PNG file");
    d->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, d, on_error, on_warning);
    if (d->png != nullptr) d->info = png_create_info_struct(d->png);
    if (d->png == nullptr || d->info == nullptr) return decoder_failure(format_name, "out of memory");
    if (!read_info(*d)) return library_failure(*d);

    const png_uint_32 width = png_get_image_width(d->png, d->info);
    const png_uint_32 height = png_get_image_height(d->png, d->info);
    if (!image_size_ok(format_name, width, height, outcome)) return outcome;
    // An interlaced image needs all of its rows: they must fit what the data can hold.
    if (d->interlaced && !data_can_hold(*d, (d->file_row_bytes + 1) * height, outcome))
        return outcome;
    image_header& header = reader.header;
    header.cols = static_cast<int>(width);
    header.rows = static_cast<int>(height);
    header.maxval = d->bitmap ? 1 : d->wide ? 65535 : 255;
    header.layout = d->bitmap ? image_layout::bitmap : plain_layout(d->colour, header.maxval);
    header.alpha = d->alpha;
    header.format = format_name;
    outcome.ok = true;
    return outcome;
}

read_outcome png_read(reader_state& reader, image_store& store, const pixel& background) noexcept {
    png_decoder& d = *static_cast<png_decoder*>(reader.decoder);
    const image_header& header = reader.header;
    const image_layout layout =
        d.alpha ? composited_layout(d.colour, header.maxval, background) : header.layout;
    if (!store_begin(store, header.cols, header.rows, header.maxval, layout))
        return decoder_failure(format_name, "out of memory");
    const auto rows = static_cast<std::size_t>(header.rows);
    // libpng takes (and clears) two rows before it decodes one.
    read_outcome fits;
    if (!d.interlaced && !data_can_hold(d, d.file_row_bytes + 1, fits)) return fits;
    if (!start_rows(d)) return library_failure(d);
    const std::size_t decoded_bytes = png_get_rowbytes(d.png, d.info);

    if (d.interlaced) return read_interlaced(d, header, store, background, layout);

    unsigned char* scratch = nullptr;
    if (d.alpha) {
        scratch = static_cast<unsigned char*>(checked_malloc(decoded_bytes, 1));
        if (scratch == nullptr) return decoder_failure(format_name, "out of memory");
    }
    for (std::size_t y = 0; y < rows; ++y) {
        unsigned char* dst = store_next_row(store);
        if (dst == nullptr) {
            std::free(scratch);
            return decoder_failure(format_name, "out of memory");
        }
        if (!read_row(d, d.alpha ? scratch : dst)) {
            std::free(scratch);
            return library_failure(d);
        }
        if (d.alpha)
            pack_row(scratch, d.channels, d.wide, header.cols, header.maxval, background, layout,
                     dst);
        else if (d.bitmap)
            invert(dst, store.image->row_bytes);
    }
    std::free(scratch);
    if (!read_end(d)) return library_failure(d);
    read_outcome outcome;
    outcome.ok = true;
    return outcome;
}

void png_close(reader_state& reader) noexcept {
    auto* d = static_cast<png_decoder*>(reader.decoder);
    if (d == nullptr) return;
    if (d->png != nullptr) png_destroy_read_struct(&d->png, d->info != nullptr ? &d->info : nullptr, nullptr);
    std::free(d->ahead);
    delete d;
}

}  // namespace vorlix_detail
