// The JPEG reader, through libjpeg, decoding straight from the input stream.
//
// Layout: markers FF D8 (start of image), segments up to a start of frame and of scan, entropy
// coded data, FF D9 (end of image); libjpeg parses them. Grey and colour (YCbCr or RGB) at 8
// bits are read, as grey8 and rgb8 at maxval 255; CMYK and every other colour space, and
// other sample precisions, are refused. Reading stops at the end of the image: a source
// manager hands libjpeg the two bytes the format was told by, then blocks of the stream.
//
// Limits: width and height at least 1 (the format allows 65500), at most INT_MAX pixels in
// all. A file coded in more than one scan (progressive, or its components in separate scans)
// is decoded whole before its first row, so its claimed size must fit what its data can code:
// every 8 x 8 block takes at least one bit of the first scan. The reader reads ahead of
// libjpeg, at most as far as the least data such an image takes, and refuses it when the
// input ends before; a file or a pipe alike, the data read bounds the memory. The end of the
// data before the end of the image is a fault, not padding.
//
// Each scan of such a file is a pass over every block of the image, however few bytes it
// takes, so the time would follow the number of scans rather than the image: a file of more
// than 100 scans is refused. Encoders write about 10 (the usual progressive script for colour)
// to 20 (optimised scripts, one more for each refinement of a band); 100 leaves room for four
// components and unusual scripts, and keeps the worst case to a few seconds.
#include <cstddef>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>

#include "image_store.h"

namespace {

using vorlix_detail::decoder_failure;
using vorlix_detail::read_outcome;
using vorlix_detail::reader_state;

constexpr char format_name[] = "JPEG";
constexpr unsigned long header_bytes_allowance = 65536;
constexpr std::size_t block_bytes = 16384;  // what the source manager asks of the stream at once
constexpr JOCTET end_of_image[2] = {0xFF, JPEG_EOI};
constexpr int max_scans = 100;

struct jpeg_decoder {
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    jpeg_source_mgr source;
    jpeg_progress_mgr progress;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
    bool created = false;
    bool read_failed = false;  // message is a reading error, not the decoder's
    std::FILE* file = nullptr;
    unsigned char* buffer = nullptr;  // the source's data: the magic first, then stream blocks
    std::size_t capacity = 0;
    std::size_t read_total = 0;  // bytes taken from the stream, the magic included
};

jpeg_decoder& decoder_of(j_common_ptr info) {
    // info is the first member of the decoder.
    return *reinterpret_cast<jpeg_decoder*>(info);
}

[[noreturn]] void on_error(j_common_ptr info) {
    jpeg_decoder& d = decoder_of(info);
    info->err->format_message(info, d.message);
    std::longjmp(d.jump, 1);
}

// Warnings are reported and decoding goes on, except where the data ends early: libjpeg would
// pad the image with grey, and memory would follow the header's claim instead of the data.
void on_message(j_common_ptr info, int level) {
    if (level >= 0) return;  // trace messages
    const int code = info->err->msg_code;
    if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) {
        jpeg_decoder& d = decoder_of(info);
        std::snprintf(d.message, sizeof d.message, "%s",
                      code == JWRN_JPEG_EOF ? "truncated image: premature end of file"
                                            : "damaged image: premature end of data segment");
        std::longjmp(d.jump, 1);
    }
    if (info->err->num_warnings++ == 0) {
        char text[JMSG_LENGTH_MAX];
        info->err->format_message(info, text);
        if (text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z'))
            text[0] = static_cast<char>(text[0] - 'A' + 'a');
        char line[JMSG_LENGTH_MAX + 20];
        std::snprintf(line, sizeof line, "%s: warning: %s", format_name, text);
        vorlix_detail::input_warning(decoder_of(info).file, line);
    }
}

// libjpeg calls this between rows of blocks while it reads the scans of a multi-scan file.
void on_progress(j_common_ptr info) {
    const auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    if (decompress->input_scan_number <= max_scans) return;
    jpeg_decoder& d = decoder_of(info);
    std::snprintf(d.message, sizeof d.message, "too many scans (more than %d)", max_scans);
    std::longjmp(d.jump, 1);
}

// A long jump out on a reading error.
void check_stream(jpeg_decoder& d) {
    if (!std::ferror(d.file)) return;
    std::snprintf(d.message, sizeof d.message, "error reading input: %s", std::strerror(errno));
    d.read_failed = true;
    std::longjmp(d.jump, 1);
}

// Appends up to length bytes of the stream at buffer + at; the count read, or a long jump out
// on a reading error.
std::size_t read_stream(jpeg_decoder& d, std::size_t at, std::size_t length) {
    const std::size_t got = length == 0 ? 0 : std::fread(d.buffer + at, 1, length, d.file);
    d.read_total += got;
    if (got < length || length == 0) check_stream(d);
    return got;
}

void on_init_source(j_decompress_ptr) {}
void on_term_source(j_decompress_ptr) {}

// Bytes the stream holds already read: taking no more than these never waits on a pipe for
// data beyond the end of the image. Where the stream's buffer cannot be seen, none.
std::size_t buffered_bytes(std::FILE* file) {
#ifdef __GLIBC__
    return static_cast<std::size_t>(file->_IO_read_end - file->_IO_read_ptr);
#else
    (void)file;
    return 0;
#endif
}

// What the stream has (at least one byte, waiting for it); at its end the warning that
// on_message turns into a failure.
boolean on_fill_input(j_decompress_ptr info) {
    jpeg_decoder& d = decoder_of(reinterpret_cast<j_common_ptr>(info));
    std::size_t got = 0;
    const int c = getc_unlocked(d.file);
    if (c != EOF) {
        ++d.read_total;
        d.buffer[0] = static_cast<unsigned char>(c);
        std::size_t more = buffered_bytes(d.file);
        if (more > d.capacity - 1) more = d.capacity - 1;
        got = 1 + read_stream(d, 1, more);
    } else {
        check_stream(d);
    }
    if (got == 0) {
        WARNMS(info, JWRN_JPEG_EOF);
        d.source.next_input_byte = end_of_image;
        d.source.bytes_in_buffer = sizeof end_of_image;
        return TRUE;
    }
    d.source.next_input_byte = d.buffer;
    d.source.bytes_in_buffer = got;
    return TRUE;
}

void on_skip_input(j_decompress_ptr info, long count) {
    if (count <= 0) return;
    auto n = static_cast<std::size_t>(count);
    jpeg_source_mgr& source = *info->src;
    while (n > source.bytes_in_buffer) {
        n -= source.bytes_in_buffer;
        source.bytes_in_buffer = 0;
        on_fill_input(info);
    }
    source.next_input_byte += n;
    source.bytes_in_buffer -= n;
}

// Reads ahead until the stream has given at least total bytes or ends, keeping what libjpeg
// has not taken yet in front.
void read_ahead(jpeg_decoder& d, std::size_t total) {
    if (d.read_total >= total) return;
    const std::size_t unread = d.source.bytes_in_buffer;
    const std::size_t missing = total - d.read_total;
    const std::size_t capacity = unread + missing < block_bytes ? block_bytes : unread + missing;
    auto* grown = static_cast<unsigned char*>(vorlix_detail::checked_malloc(capacity, 1));
    if (grown == nullptr) {
        std::snprintf(d.message, sizeof d.message, "out of memory");
        std::longjmp(d.jump, 1);
    }
    if (unread > 0) std::memcpy(grown, d.source.next_input_byte, unread);
    std::free(d.buffer);
    d.buffer = grown;
    d.capacity = capacity;
    d.source.next_input_byte = grown;
    d.source.bytes_in_buffer = unread + read_stream(d, unread, missing);
}

bool read_ahead_checked(jpeg_decoder& d, std::size_t total) {
    if (setjmp(d.jump) != 0) return false;
    read_ahead(d, total);
    return true;
}

read_outcome library_failure(jpeg_decoder& d) {
    if (d.read_failed) {
        read_outcome outcome;
        std::snprintf(outcome.message, sizeof outcome.message, "%.150s", d.message);
        return outcome;
    }
    char* m = d.message;
    if (m[0] >= 'A' && m[0] <= 'Z' && !(m[1] >= 'A' && m[1] <= 'Z'))
        m[0] = static_cast<char>(m[0] - 'A' + 'a');
    return decoder_failure(format_name, "%s", m);
}

// Kept free of objects with destructors, which the long jump would skip.
bool read_header(jpeg_decoder& d) {
    if (setjmp(d.jump) != 0) return false;
    jpeg_create_decompress(&d.info);
    d.created = true;
    d.info.src = &d.source;
    d.progress.progress_monitor = on_progress;
    d.info.progress = &d.progress;
    d.source.init_source = on_init_source;
    d.source.fill_input_buffer = on_fill_input;
    d.source.skip_input_data = on_skip_input;
    d.source.resync_to_restart = jpeg_resync_to_restart;
    d.source.term_source = on_term_source;
    d.source.next_input_byte = d.buffer;
    d.source.bytes_in_buffer = 2;
    jpeg_read_header(&d.info, TRUE);
    return true;
}

bool start(jpeg_decoder& d) {
    if (setjmp(d.jump) != 0) return false;
    jpeg_start_decompress(&d.info);
    return true;
}

bool read_row(jpeg_decoder& d, unsigned char* row) {
    if (setjmp(d.jump) != 0) return false;
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(&d.info, rows, 1) == 1) return true;
    std::snprintf(d.message, sizeof d.message, "damaged image: no data for a row");
    return false;
}

bool finish(jpeg_decoder& d) {
    if (setjmp(d.jump) != 0) return false;
    jpeg_finish_decompress(&d.info);
    return true;
}

}  // namespace

namespace vorlix_detail {

read_outcome jpeg_open(reader_state& reader) noexcept {
    auto* d = new (std::nothrow) jpeg_decoder;
    if (d == nullptr) return decoder_failure(format_name, "out of memory");
    reader.decoder = d;
    read_outcome outcome;
    d->file = reader.file;
    d->buffer = static_cast<unsigned char*>(checked_malloc(block_bytes, 1));
    if (d->buffer == nullptr) return decoder_failure(format_name, "out of memory");
    d->capacity = block_bytes;
    d->buffer[0] = reader.magic[0];
    d->buffer[1] = reader.magic[1];
    d->read_total = 2;
    d->info.err = jpeg_std_error(&d->errors);
    d->errors.error_exit = on_error;
    d->errors.emit_message = on_message;
    if (!read_header(*d)) return library_failure(*d);

    jpeg_decompress_struct& info = d->info;
    switch (info.jpeg_color_space) {
    case JCS_GRAYSCALE: info.out_color_space = JCS_GRAYSCALE; break;
    case JCS_YCbCr:
    case JCS_RGB: info.out_color_space = JCS_RGB; break;
    case JCS_CMYK:
    case JCS_YCCK: return decoder_failure(format_name, "CMYK images are not read");
    default:
        return decoder_failure(format_name, "colour space %d is not read (grey and colour are)",
                               static_cast<int>(info.jpeg_color_space));
    }
    if (info.data_precision != 8)
        return decoder_failure(format_name, "%d-bit samples are not read (8-bit are)",
                               info.data_precision);
    if (!image_size_ok(format_name, info.image_width, info.image_height, outcome)) return outcome;
    if (info.progressive_mode || info.comps_in_scan < info.num_components) {
        unsigned long blocks = 0;
        for (int i = 0; i < info.num_components; ++i)
            blocks += static_cast<unsigned long>(info.comp_info[i].width_in_blocks) *
                      info.comp_info[i].height_in_blocks;
        const unsigned long least = blocks / 8;
        if (least > header_bytes_allowance && !read_ahead_checked(*d, least - header_bytes_allowance))
            return library_failure(*d);
        if (least > d->read_total + header_bytes_allowance)
            return decoder_failure(format_name,
                                   "truncated image: %lu x %lu pixels cannot fit %zu bytes",
                                   static_cast<unsigned long>(info.image_width),
                                   static_cast<unsigned long>(info.image_height), d->read_total);
    }
    image_header& header = reader.header;
    header.cols = static_cast<int>(info.image_width);
    header.rows = static_cast<int>(info.image_height);
    header.maxval = 255;
    header.layout = info.out_color_space == JCS_RGB ? image_layout::rgb8 : image_layout::grey8;
    header.alpha = false;
    header.format = format_name;
    outcome.ok = true;
    return outcome;
}

read_outcome jpeg_read(reader_state& reader, image_store& store, const pixel& /*background*/) noexcept {
    jpeg_decoder& d = *static_cast<jpeg_decoder*>(reader.decoder);
    const image_header& header = reader.header;
    if (!store_begin(store, header.cols, header.rows, header.maxval, header.layout))
        return decoder_failure(format_name, "out of memory");
    if (!start(d)) return library_failure(d);
    for (int y = 0; y < header.rows; ++y) {
        unsigned char* row = store_next_row(store);
        if (row == nullptr) return decoder_failure(format_name, "out of memory");
        if (!read_row(d, row)) return library_failure(d);
    }
    if (!finish(d)) return library_failure(d);
    read_outcome outcome;
    outcome.ok = true;
    return outcome;
}

void jpeg_close(reader_state& reader) noexcept {
    auto* d = static_cast<jpeg_decoder*>(reader.decoder);
    if (d == nullptr) return;
    if (d->created) jpeg_destroy_decompress(&d->info);
    std::free(d->buffer);
    delete d;
}

}  // namespace vorlix_detail
