// Small images written by the formats' own libraries, for the reader tests.
#include "encoders.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <png.h>
#ifdef QUORVEC_WITH_TIFF
#include <tiffio.h>
#endif
#ifdef QUORVEC_WITH_WEBP
#include <webp/encode.h>
#endif

#include "support.h"

namespace {

void append(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}

[[noreturn]] void png_failed(png_structp, png_const_charp text) {
    throw std::runtime_error(std::string("png encoder: ") + text);
}

}  // namespace

std::string encode_png(const sample_image& image, int depth, bool palette, bool interlaced,
                       int transparent_grey) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, append, nullptr);
    const int ch = image.channels;
    int type = ch == 1 ? PNG_COLOR_TYPE_GRAY
               : ch == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
               : ch == 3 ? PNG_COLOR_TYPE_RGB
                         : PNG_COLOR_TYPE_RGB_ALPHA;
    std::map<std::vector<std::uint16_t>, int> colours;
    const auto pixels = static_cast<std::size_t>(image.cols) * static_cast<std::size_t>(image.rows);
    std::vector<unsigned char> indices;
    if (palette) {
        type = PNG_COLOR_TYPE_PALETTE;
        std::vector<png_color> entries;
        std::vector<png_byte> alphas;
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::vector<std::uint16_t> c(image.samples.begin() + static_cast<long>(i * ch),
                                               image.samples.begin() + static_cast<long>((i + 1) * ch));
            auto [it, added] = colours.emplace(c, static_cast<int>(colours.size()));
            if (added) {
                entries.push_back({static_cast<png_byte>(c[0]), static_cast<png_byte>(c[1]),
                                   static_cast<png_byte>(c[2])});
                alphas.push_back(static_cast<png_byte>(ch == 4 ? c[3] : 255));
            }
            indices.push_back(static_cast<unsigned char>(it->second));
        }
        png_set_PLTE(png, info, entries.data(), static_cast<int>(entries.size()));
        if (ch == 4) png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
    }
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.cols),
                 static_cast<png_uint_32>(image.rows), depth, type,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (transparent_grey >= 0) {
        png_color_16 grey{};
        grey.gray = static_cast<png_uint_16>(transparent_grey);
        png_set_tRNS(png, info, nullptr, 0, &grey);
    }
    png_write_info(png, info);
    if (depth < 8) png_set_packing(png);
    const std::size_t per_row = static_cast<std::size_t>(image.cols) * (palette ? 1 : ch);
    std::vector<unsigned char> row(per_row * 2);
    const int passes = interlaced ? png_set_interlace_handling(png) : 1;
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < image.rows; ++y) {
            for (std::size_t i = 0; i < per_row; ++i) {
                const std::size_t at = static_cast<std::size_t>(y) * per_row + i;
                const unsigned v = palette ? indices[at] : image.samples[at];
                if (depth == 16) {
                    row[2 * i] = static_cast<unsigned char>(v >> 8);
                    row[2 * i + 1] = static_cast<unsigned char>(v);
                } else {
                    row[i] = static_cast<unsigned char>(v);
                }
            }
            png_write_row(png, row.data());
        }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::string encode_jpeg(const sample_image& image, int quality, bool progressive, bool arithmetic) {
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(image.cols);
    info.image_height = static_cast<JDIMENSION>(image.rows);
    info.input_components = image.channels;
    info.in_color_space = image.channels == 1 ? JCS_GRAYSCALE
                          : image.channels == 4 ? JCS_CMYK
                                                : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    if (progressive) jpeg_simple_progression(&info);
    info.arith_code = arithmetic ? TRUE : FALSE;
    jpeg_start_compress(&info, TRUE);
    const std::size_t per_row = static_cast<std::size_t>(image.cols) * image.channels;
    std::vector<unsigned char> row(per_row);
    for (int y = 0; y < image.rows; ++y) {
        for (std::size_t i = 0; i < per_row; ++i)
            row[i] = static_cast<unsigned char>(image.samples[y * per_row + i]);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string out(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return out;
}

sample_image decode_jpeg(const std::string& jpeg) {
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()),
                 static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    sample_image image;
    image.cols = static_cast<int>(info.output_width);
    image.rows = static_cast<int>(info.output_height);
    image.channels = info.output_components;
    std::vector<unsigned char> row(static_cast<std::size_t>(image.cols) * image.channels);
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&info, rows, 1);
        image.samples.insert(image.samples.end(), row.begin(), row.end());
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return image;
}

#ifdef QUORVEC_WITH_TIFF
std::string encode_tiff(const sample_image& image, int depth, bool palette, int rows_written) {
    char path[] = "/tmp/quorvec-tiff-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    TIFF* tiff = TIFFOpen(path, "w");
    const int ch = image.channels;
    const bool bilevel = depth == 1 && !palette;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(image.cols));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(image.rows));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(depth));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(palette ? 1 : ch));
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(bilevel ? image.rows : 2));
    std::vector<std::uint16_t> map[3];
    std::map<std::vector<std::uint16_t>, int> colours;
    if (bilevel) {
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    } else if (palette) {
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
        for (auto& m : map) m.assign(std::size_t{1} << depth, 0);
        for (std::size_t i = 0; i * 3 < image.samples.size(); ++i) {
            const std::vector<std::uint16_t> c(image.samples.begin() + static_cast<long>(3 * i),
                                               image.samples.begin() + static_cast<long>(3 * i + 3));
            auto [it, added] = colours.emplace(c, static_cast<int>(colours.size()));
            if (added)
                for (int k = 0; k < 3; ++k)
                    map[k][static_cast<std::size_t>(it->second)] =
                        static_cast<std::uint16_t>(c[static_cast<std::size_t>(k)] * 257);
        }
        TIFFSetField(tiff, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
    } else {
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, ch >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        if (ch == 2 || ch == 4) {
            const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
            TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
        }
    }
    const std::size_t per_row = static_cast<std::size_t>(image.cols) * (palette ? 1 : ch);
    std::vector<unsigned char> row(per_row * 2 + 8);
    const int rows = rows_written < 0 ? image.rows : rows_written;
    for (int y = 0; y < rows; ++y) {
        std::fill(row.begin(), row.end(), 0);
        for (std::size_t i = 0; i < per_row; ++i) {
            const std::size_t at = static_cast<std::size_t>(y) * per_row;
            unsigned v = 0;
            if (palette) {
                const std::vector<std::uint16_t> c(image.samples.begin() + static_cast<long>(3 * (at + i)),
                                                   image.samples.begin() + static_cast<long>(3 * (at + i) + 3));
                v = static_cast<unsigned>(colours[c]);
            } else {
                v = image.samples[at + i];
            }
            if (bilevel) v = v == 0 ? 1 : 0;  // min-is-white: a set bit is black
            if (depth == 16) {
                const auto w = static_cast<std::uint16_t>(v);
                std::memcpy(&row[2 * i], &w, 2);
            } else if (depth == 8) {
                row[i] = static_cast<unsigned char>(v);
            } else {
                const std::size_t bit = i * static_cast<std::size_t>(depth);
                row[bit >> 3] |= static_cast<unsigned char>(v << (8 - depth - (bit & 7)));
            }
        }
        TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0);
    }
    TIFFClose(tiff);
    std::string out = read_file(path);
    std::remove(path);
    return out;
}
#else
std::string encode_tiff(const sample_image&, int, bool, int) { return {}; }
#endif

#ifdef QUORVEC_WITH_WEBP
std::string encode_webp(const sample_image& image) {
    std::vector<unsigned char> bytes(image.samples.begin(), image.samples.end());
    unsigned char* out = nullptr;
    const int stride = image.cols * image.channels;
    const std::size_t size =
        image.channels == 4
            ? WebPEncodeLosslessRGBA(bytes.data(), image.cols, image.rows, stride, &out)
            : WebPEncodeLosslessRGB(bytes.data(), image.cols, image.rows, stride, &out);
    std::string result(reinterpret_cast<const char*>(out), size);
    WebPFree(out);
    return result;
}
#else
std::string encode_webp(const sample_image&) { return {}; }
#endif

std::string encode_pam(const sample_image& image, const std::string& tuple_type, int maxval) {
    std::string out = "P7\nWIDTH " + std::to_string(image.cols) + "\nHEIGHT " +
                      std::to_string(image.rows) + "\nDEPTH " + std::to_string(image.channels) +
                      "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " + tuple_type +
                      "\nENDHDR\n";
    for (const std::uint16_t v : image.samples) {
        if (maxval > 255) out += static_cast<char>(v >> 8);
        out += static_cast<char>(v & 0xFF);
    }
    return out;
}

std::string encode_pnm(const sample_image& image, int maxval) {
    const bool colour = image.channels >= 3;
    std::string out = std::string(maxval == 1 && !colour ? "P4" : colour ? "P6" : "P5") + "\n" +
                      std::to_string(image.cols) + " " + std::to_string(image.rows) + "\n";
    if (maxval == 1 && !colour) {
        for (int y = 0; y < image.rows; ++y) {
            std::string row(static_cast<std::size_t>(image.cols + 7) / 8, '\0');
            for (int x = 0; x < image.cols; ++x)
                if (image.samples[static_cast<std::size_t>(y * image.cols + x)] == 0)
                    row[static_cast<std::size_t>(x) / 8] |= static_cast<char>(0x80 >> (x % 8));
            out += row;
        }
        return out;
    }
    out += std::to_string(maxval) + "\n";
    for (const std::uint16_t v : image.samples) {
        if (maxval > 255) out += static_cast<char>(v >> 8);
        out += static_cast<char>(v & 0xFF);
    }
    return out;
}
