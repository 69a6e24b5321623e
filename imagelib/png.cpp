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
// needs all its rows before the last pass, so its claimed size must fit what its compressed
// data can hold (deflate expands at most 1032 to 1) before the rows are taken, and so must
// one row of any image (libpng takes two rows' memory at once): the reader reads ahead of
// libpng, at most as far as the least data that takes, and refuses the image when the input
// ends before. A file or a pipe alike, the data read bounds the memory.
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
    unsigned char* ahead = nullptr;  // read ahead of libpng, for the interlaced size rule
    std::size_t ahead_size = 0;
    std::size_t ahead_position = 0;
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
}

// Reads ahead until the stream has given at least total bytes or ends; false on a reading
// error or when memory runs out (message set).
bool read_ahead(png_decoder& d, std::size_t total) {
    if (d.read_total >= total) return true;
    const std::size_t unread = d.ahead_size - d.ahead_position;
    const std::size_t missing = total - d.read_total;
    auto* grown = static_cast<unsigned char*>(vorlix_detail::checked_malloc(unread + missing, 1));
    if (grown == nullptr) {
        std::snprintf(d.message, sizeof d.message, "out of memory");
        return false;
    }
    if (unread > 0) std::memcpy(grown, d.ahead + d.ahead_position, unread);
    std::free(d.ahead);
    d.ahead = grown;
    d.ahead_position = 0;
    std::size_t got = 0;
    const bool ok = read_stream(d, grown + unread, missing, got);
    d.ahead_size = unread + got;
    return ok;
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
    if (!read_ahead(d, least - 4096)) {
        outcome = library_failure(d);
        return false;
    }
    if (least <= d.read_total + 4096) return true;
    outcome = decoder_failure(format_name, "truncated image: %lu x %lu pixels cannot fit %zu bytes",
                              static_cast<unsigned long>(png_get_image_width(d.png, d.info)),
                              static_cast<unsigned long>(png_get_image_height(d.png, d.info)),
                              d.read_total);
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
    const int depth = png_get_bit_depth(d.png, d.info);
    const int colour_type = png_get_color_type(d.png, d.info);
    if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(d.png);
    if (colour_type == PNG_COLOR_TYPE_GRAY && depth < 8 && !d.bitmap)
        png_set_expand_gray_1_2_4_to_8(d.png);
    if (png_get_valid(d.png, d.info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(d.png);
    if (d.wide) png_set_swap(d.png);  // native order on this little-endian host
    if (d.interlaced) png_set_interlace_handling(d.png);
    png_read_update_info(d.png, d.info);
    if (png_get_channels(d.png, d.info) != d.channels ||
        (png_get_bit_depth(d.png, d.info) == 16) != d.wide) {
        std::snprintf(d.message, sizeof d.message, "unsupported colour type %d at depth %d",
                      colour_type, depth);
        return false;
    }
    return true;
}

// The rows into row[0] to row[rows - 1]; false after a libpng error.
bool read_rows(png_decoder& d, unsigned char** rows, int count) {
    if (setjmp(d.jump) != 0) return false;
    const int passes = d.interlaced ? png_set_interlace_handling(d.png) : 1;
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < count; ++y) png_read_row(d.png, rows[y], nullptr);
    png_read_end(d.png, nullptr);
    return true;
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

    if (d.interlaced) {
        // Every row is needed until the last pass: decoded rows straight into the store, or
        // into one block when alpha has to be composited afterwards.
        unsigned char* block = nullptr;
        auto** decoded = static_cast<unsigned char**>(checked_malloc(rows, sizeof(unsigned char*)));
        if (decoded != nullptr && d.alpha)
            block = static_cast<unsigned char*>(checked_malloc(rows, decoded_bytes));
        bool ok = decoded != nullptr && (!d.alpha || block != nullptr);
        for (std::size_t y = 0; ok && y < rows; ++y) {
            decoded[y] = d.alpha ? block + y * decoded_bytes : store_next_row(store);
            ok = decoded[y] != nullptr;
        }
        if (!ok) {
            std::free(decoded);
            std::free(block);
            return decoder_failure(format_name, "out of memory");
        }
        const bool read = read_rows(d, decoded, header.rows);
        if (read && d.alpha) {
            for (std::size_t y = 0; y < rows; ++y) {
                unsigned char* dst = store_next_row(store);
                if (dst == nullptr) {
                    std::free(decoded);
                    std::free(block);
                    return decoder_failure(format_name, "out of memory");
                }
                pack_row(decoded[y], d.channels, d.wide, header.cols, header.maxval, background,
                         layout, dst);
            }
        } else if (read && d.bitmap) {
            for (std::size_t y = 0; y < rows; ++y) invert(decoded[y], store.image->row_bytes);
        }
        std::free(decoded);
        std::free(block);
        if (!read) return library_failure(d);
        read_outcome outcome;
        outcome.ok = true;
        return outcome;
    }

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
