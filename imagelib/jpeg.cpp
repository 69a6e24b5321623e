// The JPEG reader, through libjpeg, decoding from the whole file held in memory.
//
// Layout: markers FF D8 (start of image), segments up to a start of frame and of scan, entropy
// coded data, FF D9 (end of image); libjpeg parses them. Grey and colour (YCbCr or RGB) at 8
// bits are read, as grey8 and rgb8 at maxval 255; CMYK and every other colour space, and
// other sample precisions, are refused.
//
// Limits: width and height at least 1 (the format allows 65500), at most INT_MAX pixels in
// all. A file coded in more than one scan (progressive, or its components in separate scans)
// is decoded whole before its first row, so its claimed size must fit what its data can code:
// every 8 x 8 block takes at least one bit of the first scan. The end of the data before the
// end of the image is a fault, not padding.
#include <cstddef>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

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

struct jpeg_decoder {
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
    bool created = false;
    unsigned char* data = nullptr;
    std::size_t size = 0;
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
        pm_message("%s: warning: %s", format_name, text);
    }
}

read_outcome library_failure(jpeg_decoder& d) {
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
    jpeg_mem_src(&d.info, d.data, static_cast<unsigned long>(d.size));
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
    if (!read_whole_input(reader, &d->data, &d->size, outcome)) return outcome;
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
        if (blocks / 8 > d->size + header_bytes_allowance)
            return decoder_failure(format_name,
                                   "truncated image: %lu x %lu pixels cannot fit %zu bytes",
                                   static_cast<unsigned long>(info.image_width),
                                   static_cast<unsigned long>(info.image_height), d->size);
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
    std::free(d->data);
    delete d;
}

}  // namespace vorlix_detail
