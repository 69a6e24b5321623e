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

// libpng calls this for each run of output bytes. The I/O pointer is the string encode_png hands
// to png_set_write_fn, so the file grows in memory, and that string has to outlive the writing.
void append(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}

// libpng does not allow its error handler to return, so this one leaves by throwing. That is why
// encode_png checks no return values and sets up no jump point.
[[noreturn]] void png_failed(png_structp, png_const_charp text) {
    throw std::runtime_error(std::string("png encoder: ") + text);
}

}  // namespace

// Expects interleaved samples, row after row, with one to four channels. A negative
// transparent_grey means no transparent value. With palette set the samples must be 8-bit with at
// least three channels, because each entry takes c[0] to c[2], and there may be no more distinct
// colours than the depth can index.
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
    // Maps each distinct colour to its palette index, in order of first appearance. Pixels red,
    // blue, red give indices 0, 1, 0 and two palette entries.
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
            // The size is read before the insertion, so a new colour gets the next free index. A
            // colour seen before keeps its old index, and the offered one is dropped.
            auto [it, added] = colours.emplace(c, static_cast<int>(colours.size()));
            if (added) {
                entries.push_back({static_cast<png_byte>(c[0]), static_cast<png_byte>(c[1]),
                                   static_cast<png_byte>(c[2])});
                alphas.push_back(static_cast<png_byte>(ch == 4 ? c[3] : 255));
            }
            indices.push_back(static_cast<unsigned char>(it->second));
        }
        png_set_PLTE(png, info, entries.data(), static_cast<int>(entries.size()));
        // PLTE holds only red, green and blue, so alpha goes in tRNS, one byte per palette entry
        // in the same order.
        if (ch == 4) png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
    }
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.cols),
                 static_cast<png_uint_32>(image.rows), depth, type,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // For grey images tRNS holds one sample value rather than a table, so the array argument is
    // null and the value is passed through the colour struct. It is on the scale of the image's
    // own depth.
    if (transparent_grey >= 0) {
        png_color_16 grey{};
        grey.gray = static_cast<png_uint_16>(transparent_grey);
        png_set_tRNS(png, info, nullptr, 0, &grey);
    }
    // This writes the header chunks from info, so the header, palette and transparency have to be
    // set by now.
    png_write_info(png, info);
    // Lets the loop below supply one sample per byte at depths 1, 2 and 4; libpng packs them into
    // bits itself.
    if (depth < 8) png_set_packing(png);
    const std::size_t per_row = static_cast<std::size_t>(image.cols) * (palette ? 1 : ch);
    // Two bytes a sample is the 16-bit need; shallower images use only the first half.
    std::vector<unsigned char> row(per_row * 2);
    // For Adam7 this returns seven passes. Each pass must be given all the full-width rows, and
    // libpng picks out the pixels belonging to it, so the row loop is the same with or without
    // interlacing.
    const int passes = interlaced ? png_set_interlace_handling(png) : 1;
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < image.rows; ++y) {
            for (std::size_t i = 0; i < per_row; ++i) {
                const std::size_t at = static_cast<std::size_t>(y) * per_row + i;
                const unsigned v = palette ? indices[at] : image.samples[at];
                // PNG stores 16-bit samples high byte first: 0x1234 becomes 0x12, 0x34 whatever
                // the host's byte order.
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

// Samples must fit 8 bits, as they are narrowed to bytes row by row. One channel is written as
// grey, three as RGB input and four as CMYK.
std::string encode_jpeg(const sample_image& image, int quality, bool progressive,
                        bool component_scans) {
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    // The standard error manager ends the process on a fatal libjpeg error, so such failures do
    // not reach the caller as an exception.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    // Given a null buffer, jpeg_mem_dest allocates with malloc and enlarges the block as needed.
    // Ownership passes to this function, hence the free at the end.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(image.cols);
    info.image_height = static_cast<JDIMENSION>(image.rows);
    info.input_components = image.channels;
    info.in_color_space = image.channels == 1 ? JCS_GRAYSCALE
                          : image.channels == 4 ? JCS_CMYK
                                                : JCS_RGB;
    // The defaults depend on in_color_space, so that is set first. Quality, progression and scan
    // script come afterwards because this call would reset them.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    // If component_scans is set too, the script built below replaces the progressive one, and the
    // result is a sequential file.
    if (progressive) jpeg_simple_progression(&info);
    std::vector<jpeg_scan_info> scans;
    if (component_scans) {
        for (int i = 0; i < info.num_components; ++i) {
            // One scan per component makes the file non-interleaved. Ss, Ah and Al stay zero and
            // Se is 63, so each scan carries all 64 coefficients at full precision, which keeps
            // the file sequential.
            jpeg_scan_info scan{};
            scan.comps_in_scan = 1;
            scan.component_index[0] = i;
            scan.Se = 63;
            scans.push_back(scan);
        }
        // libjpeg keeps this pointer rather than copying the scans. It is taken after the last
        // push_back, and the vector is declared outside the block so that it lives until
        // compression has finished.
        info.scan_info = scans.data();
        info.num_scans = static_cast<int>(scans.size());
    }
    jpeg_start_compress(&info, TRUE);
    const std::size_t per_row = static_cast<std::size_t>(image.cols) * image.channels;
    std::vector<unsigned char> row(per_row);
    for (int y = 0; y < image.rows; ++y) {
        for (std::size_t i = 0; i < per_row; ++i)
            row[i] = static_cast<unsigned char>(image.samples[y * per_row + i]);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    // Flushes the remaining data and sets the final buffer and size, so neither may be read before
    // this call.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string out(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return out;
}

// Decodes to libjpeg's default output colour space for the file, with 8-bit values widened into
// the 16-bit samples. The channel count is what the decoder reports.
sample_image decode_jpeg(const std::string& jpeg) {
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    // The source reads straight from the string's memory, which must stay unchanged until decoding
    // ends.
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()),
                 static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    sample_image image;
    image.cols = static_cast<int>(info.output_width);
    image.rows = static_cast<int>(info.output_height);
    image.channels = info.output_components;
    std::vector<unsigned char> row(static_cast<std::size_t>(image.cols) * image.channels);
    // jpeg_read_scanlines advances output_scanline, which is what ends this loop. Rows arrive top
    // to bottom, so appending them gives the sample order the encoders use.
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
namespace {

// The image's rows as the file holds them, before any plane is split off: depth bits a sample
// (packed high first below 8 bits, native words at 16), palette indices through map, bilevel
// samples inverted (min-is-white: a set bit is black). Each row has room to spare, zeroed.
struct tiff_rows {
    // Not owned: the image must outlive this object, because row() reads the samples afresh on
    // each call.
    const sample_image* image = nullptr;
    int depth = 8;
    bool palette = false;
    // Filled by file_rows for palette images and empty otherwise.
    std::map<std::vector<std::uint16_t>, int> colours;
    // The red, green and blue columns of the colour map, each with 2^depth 16-bit entries, the
    // form TIFFTAG_COLORMAP takes.
    std::vector<std::uint16_t> map[3];

    // The vector returned is longer than the stored row, so its size says nothing about the row's
    // length in the file; callers work that out from depth and width.
    std::vector<unsigned char> row(int y) const {
        const int ch = image->channels;
        const bool bilevel = depth == 1 && !palette;
        const std::size_t per_row = static_cast<std::size_t>(image->cols) * (palette ? 1 : ch);
        const std::size_t at = static_cast<std::size_t>(y) * per_row;
        std::vector<unsigned char> out(per_row * 2 + 8, 0);
        for (std::size_t i = 0; i < per_row; ++i) {
            unsigned v = 0;
            if (palette) {
                // In palette mode at + i counts pixels, not samples, and the step of 3 means the
                // image must have exactly three channels. The lookup throws for a colour that
                // file_rows did not register.
                const auto first = image->samples.begin() + static_cast<long>(3 * (at + i));
                v = static_cast<unsigned>(colours.at(std::vector<std::uint16_t>(first, first + 3)));
            } else {
                v = image->samples[at + i];
            }
            if (bilevel) v = v == 0 ? 1 : 0;
            if (depth == 16) {
                const auto w = static_cast<std::uint16_t>(v);
                std::memcpy(&out[2 * i], &w, 2);
            } else if (depth == 8) {
                out[i] = static_cast<unsigned char>(v);
            } else {
                // A sample never straddles two bytes because the depths used here divide 8. At
                // depth 4, sample 3 starts at bit 12: byte 1, shift 8 - 4 - 4 = 0, the low half.
                // At depth 1, sample 10 lands in byte 1 with shift 5. The value must fit in depth
                // bits, or it would spill into its neighbour.
                const std::size_t bit = i * static_cast<std::size_t>(depth);
                out[bit >> 3] |= static_cast<unsigned char>(v << (8 - depth - (bit & 7)));
            }
        }
        return out;
    }
};

// Numbers the colours before any row is asked for, so that the colour map and the indices from
// row() agree. The result points at the image passed in.
tiff_rows file_rows(const sample_image& image, int depth, bool palette) {
    tiff_rows out;
    out.image = &image;
    out.depth = depth;
    out.palette = palette;
    if (palette) {
        // The map always has its full 2^depth entries, with unused ones left black. The image may
        // therefore hold at most that many distinct colours.
        for (auto& m : out.map) m.assign(std::size_t{1} << depth, 0);
        for (std::size_t i = 0; i * 3 < image.samples.size(); ++i) {
            const std::vector<std::uint16_t> c(image.samples.begin() + static_cast<long>(3 * i),
                                               image.samples.begin() + static_cast<long>(3 * i + 3));
            auto [it, added] = out.colours.emplace(c, static_cast<int>(out.colours.size()));
            // Multiplying by 257 stretches an 8-bit value over the full 16-bit range: 255 becomes
            // 65535 and 128 becomes 32896.
            if (added)
                for (int k = 0; k < 3; ++k)
                    out.map[k][static_cast<std::size_t>(it->second)] =
                        static_cast<std::uint16_t>(c[static_cast<std::size_t>(k)] * 257);
        }
    }
    return out;
}

// Plane p of a row of interleaved samples of 8 or 16 bits (spp a pixel); all of it when p < 0.
std::vector<unsigned char> plane_of(const std::vector<unsigned char>& row, int cols, int spp,
                                    int depth, int p) {
    if (p < 0) return row;
    const std::size_t bytes = static_cast<std::size_t>(depth / 8);
    std::vector<unsigned char> plane(static_cast<std::size_t>(cols) * bytes + 8, 0);
    // With 3 samples a pixel at 8 bits, plane 1 collects bytes 1, 4, 7 and so on. At 16 bits the
    // same positions are doubled and two bytes are copied each time.
    for (std::size_t x = 0; x < static_cast<std::size_t>(cols); ++x)
        std::memcpy(&plane[x * bytes], &row[(x * static_cast<std::size_t>(spp) + static_cast<std::size_t>(p)) * bytes], bytes);
    return plane;
}

// Writes through a temporary file and returns its bytes. A negative rows_written means all rows; a
// smaller count stops early while the header still declares the full height, which gives a file
// with missing data.
std::string write_tiff(const sample_image& image, int depth, const tiff_layout& layout,
                       bool palette, int rows_written) {
    // mkstemp fills in the X characters in place, so this has to be a writable array. It also
    // creates the file, and only the name is needed afterwards, since libtiff opens the path
    // itself.
    char path[] = "/tmp/quorvec-tiff-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    TIFF* tiff = TIFFOpen(path, "w");
    const int ch = image.channels;
    const int spp = palette ? 1 : ch;
    const bool bilevel = depth == 1 && !palette;
    const bool tiled = layout.tile_width > 0;
    const tiff_rows data = file_rows(image, depth, palette);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(image.cols));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(image.rows));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(depth));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(spp));
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG,
                 layout.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    if (tiled) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, static_cast<std::uint32_t>(layout.tile_width));
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, static_cast<std::uint32_t>(layout.tile_length));
    } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(layout.rows_per_strip));
    }
    // Has to match the inversion in tiff_rows::row(), which sets a bit for a zero sample. Changing
    // one without the other would swap black and white.
    if (bilevel) {
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    } else if (palette) {
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
        TIFFSetField(tiff, TIFFTAG_COLORMAP, data.map[0].data(), data.map[1].data(),
                     data.map[2].data());
    } else {
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                     layout.ycbcr ? PHOTOMETRIC_YCBCR
                     : ch >= 3    ? PHOTOMETRIC_RGB
                                  : PHOTOMETRIC_MINISBLACK);
        // The last of two or four channels is declared as alpha. The premultiplied flag only
        // chooses the label; the samples are written as given.
        if (ch == 2 || ch == 4) {
            const std::uint16_t extra[] = {static_cast<std::uint16_t>(
                layout.premultiplied ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA)};
            TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
        }
    }
    switch (layout.compression) {
    case tiff_compression::none: break;
    case tiff_compression::lzw: TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW); break;
    case tiff_compression::deflate:
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        break;
    case tiff_compression::packbits:
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
        break;
    case tiff_compression::group3:
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
        TIFFSetField(tiff, TIFFTAG_GROUP3OPTIONS, 0U);  // 1-D
        break;
    case tiff_compression::group4:
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        break;
    case tiff_compression::jpeg:
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
        // This tag and the colour mode below belong to the JPEG codec, so libtiff knows them only
        // once the compression has been set.
        TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, 90);
        // Lets the codec accept RGB rows and convert them to YCbCr itself, so the caller supplies
        // RGB samples here.
        if (layout.ycbcr) TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        break;
    }
    // Without JPEG the samples are stored just as supplied, one of each component per pixel. TIFF
    // assumes 2 by 2 subsampling when the tag is absent, so 1 by 1 has to be stated.
    if (layout.ycbcr && layout.compression != tiff_compression::jpeg)
        TIFFSetField(tiff, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
    const int rows = rows_written < 0 ? image.rows : rows_written;
    const int planes = layout.separate ? spp : 1;
    if (tiled) {
        // Both sizes are computed from the tags, so they can be asked for only after the
        // dimensions, depth and layout are set.
        const auto tile_size = static_cast<std::size_t>(TIFFTileSize(tiff));
        const auto tile_row = static_cast<std::size_t>(TIFFTileRowSize(tiff));
        const int pixel_bits = depth * (layout.separate ? 1 : spp);
        std::vector<unsigned char> tile(tile_size);
        for (int y0 = 0; y0 < rows; y0 += layout.tile_length)
            for (int x0 = 0; x0 < image.cols; x0 += layout.tile_width)
                for (int p = 0; p < planes; ++p) {
                    // Tiles are stored at full size even where they overhang the image. Clearing
                    // first makes the overhang zero instead of leftovers from the previous tile.
                    std::fill(tile.begin(), tile.end(), 0);
                    // TIFF tile widths are multiples of 16, so a tile starts on a whole byte even
                    // at depth 1. For 20 bilevel columns and 16-wide tiles, the second tile starts
                    // at byte 2 of a 3-byte row, and n is min(2, 3 - 2) = 1.
                    const std::size_t offset = static_cast<std::size_t>(x0 * pixel_bits / 8);
                    const std::size_t row_bytes =
                        (static_cast<std::size_t>(image.cols) * static_cast<std::size_t>(pixel_bits) + 7) / 8;
                    // Bounded by the image height, not by rows_written, so a tile that is begun is
                    // filled completely.
                    for (int r = 0; r < layout.tile_length && y0 + r < image.rows; ++r) {
                        const std::vector<unsigned char> src = plane_of(
                            data.row(y0 + r), image.cols, spp, depth, layout.separate ? p : -1);
                        const std::size_t n = std::min(tile_row, row_bytes - offset);
                        std::memcpy(&tile[static_cast<std::size_t>(r) * tile_row], &src[offset], n);
                    }
                    TIFFWriteEncodedTile(tiff,
                                         TIFFComputeTile(tiff, static_cast<std::uint32_t>(x0),
                                                         static_cast<std::uint32_t>(y0), 0,
                                                         static_cast<std::uint16_t>(p)),
                                         tile.data(), static_cast<tmsize_t>(tile_size));
                }
    } else {
        // Planes form the outer loop because compressed scanlines have to be written in order
        // within a strip, and separate planes have strips of their own. A contiguous file makes
        // one pass, with whole rows.
        for (int p = 0; p < planes; ++p)
            for (int y = 0; y < rows; ++y) {
                std::vector<unsigned char> row =
                    plane_of(data.row(y), image.cols, spp, depth, layout.separate ? p : -1);
                TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y),
                                  static_cast<std::uint16_t>(p));
            }
    }
    // Closing flushes the last strip and writes the directory, so the file must not be read back
    // before this.
    TIFFClose(tiff);
    std::string out = read_file(path);
    std::remove(path);
    return out;
}

// The caller owns the handle and must close it with TIFFClose.
TIFF* open_tiff(const std::string& bytes) {
    TIFF* tiff = TIFFOpen(temp_file(bytes, "decoded.tif").c_str(), "r");
    if (tiff == nullptr) throw std::runtime_error("libtiff cannot open the image");
    return tiff;
}

}  // namespace

std::string encode_tiff(const sample_image& image, int depth, bool palette, int rows_written) {
    tiff_layout layout;
    // Bilevel images become a single Group 4 strip holding every row. One-bit palette images are
    // excluded and use the default layout like the rest.
    if (depth == 1 && !palette) {
        layout.rows_per_strip = image.rows;
        layout.compression = tiff_compression::group4;
    }
    return write_tiff(image, depth, layout, palette, rows_written);
}

std::string encode_tiff_as(const sample_image& image, int depth, const tiff_layout& layout,
                           bool palette) {
    return write_tiff(image, depth, layout, palette, -1);
}

// Decodes the JPEG data of each strip or tile with libjpeg directly, bypassing libtiff's own
// codec, so libtiff serves only to read tags and raw bytes. The streams must decode to three
// components, as the row buffer and the copy assume.
sample_image decode_tiff_jpeg(const std::string& bytes) {
    TIFF* tiff = open_tiff(bytes);
    std::uint32_t width = 0, height = 0, block_cols = 0, block_rows = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    const bool tiled = TIFFIsTiled(tiff) != 0;
    if (tiled) {
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &block_cols);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &block_rows);
    } else {
        // A strip is treated as a block as wide as the image, which makes across 1.
        block_cols = width;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &block_rows);
    }
    std::uint32_t table_size = 0;
    void* tables = nullptr;
    // The tables shared by all blocks are stored once, in this tag. The pointer refers to memory
    // owned by the TIFF handle, so the handle stays open until the last block is decoded.
    TIFFGetField(tiff, TIFFTAG_JPEGTABLES, &table_size, &tables);
    sample_image image{static_cast<int>(width), static_cast<int>(height), 3, {}};
    image.samples.assign(std::size_t{width} * height * 3, 0);
    // Rounds up so that a partial tile at the right edge counts: width 40 with 16-wide tiles gives
    // 55 / 16 = 3.
    const std::uint32_t across = (width + block_cols - 1) / block_cols;
    const std::uint32_t blocks = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    for (std::uint32_t b = 0; b < blocks; ++b) {
        std::vector<unsigned char> raw(static_cast<std::size_t>(TIFFGetStrileByteCount(tiff, b)));
        const tmsize_t got =
            tiled ? TIFFReadRawTile(tiff, b, raw.data(), static_cast<tmsize_t>(raw.size()))
                  : TIFFReadRawStrip(tiff, b, raw.data(), static_cast<tmsize_t>(raw.size()));
        if (got != static_cast<tmsize_t>(raw.size())) throw std::runtime_error("raw read failed");
        jpeg_decompress_struct info;
        jpeg_error_mgr errors;
        info.err = jpeg_std_error(&errors);
        jpeg_create_decompress(&info);
        // The shared tables are read first, with FALSE because that stream holds no image. The
        // decompressor keeps them when the source is switched to the block's own data, which may
        // omit them. Each block has a new decompressor, so this is repeated.
        jpeg_mem_src(&info, static_cast<const unsigned char*>(tables), table_size);
        jpeg_read_header(&info, FALSE);
        jpeg_mem_src(&info, raw.data(), static_cast<unsigned long>(raw.size()));
        jpeg_read_header(&info, TRUE);
        jpeg_start_decompress(&info);
        std::vector<unsigned char> row(std::size_t{info.output_width} * 3);
        // Tiles are numbered left to right, then down. With 3 across and 16 by 16 tiles, tile 4
        // has its corner at x = 16, y = 16.
        const std::uint32_t x0 = tiled ? b % across * block_cols : 0;
        const std::uint32_t y0 = (tiled ? b / across : b) * block_rows;
        while (info.output_scanline < info.output_height) {
            // Taken before the read, since jpeg_read_scanlines moves the counter on.
            const std::uint32_t y = y0 + info.output_scanline;
            JSAMPROW rows[1] = {row.data()};
            jpeg_read_scanlines(&info, rows, 1);
            // Edge tiles reach past the image, so pixels outside it are dropped. Their rows are
            // still read, because libjpeg must consume every line before it can finish.
            for (std::uint32_t x = 0; x < info.output_width && y < height && x0 + x < width; ++x)
                for (std::size_t k = 0; k < 3; ++k)
                    image.samples[(std::size_t{y} * width + x0 + x) * 3 + k] = row[3 * x + k];
        }
        jpeg_finish_decompress(&info);
        jpeg_destroy_decompress(&info);
    }
    TIFFClose(tiff);
    return image;
}

// Lets libtiff do the whole decode, including colour conversion, and keeps 8-bit red, green and
// blue; alpha is discarded.
sample_image decode_tiff_rgba(const std::string& bytes) {
    TIFF* tiff = open_tiff(bytes);
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    std::vector<std::uint32_t> raster(std::size_t{width} * height);
    // Asking for top-left orientation puts the first row first, as sample_image has it; the plain
    // RGBA call starts at the bottom. The final 1 makes libtiff stop at the first error rather
    // than return a partly filled raster.
    if (TIFFReadRGBAImageOriented(tiff, width, height, raster.data(), ORIENTATION_TOPLEFT, 1) != 1)
        throw std::runtime_error("libtiff cannot decode the image");
    TIFFClose(tiff);
    sample_image image{static_cast<int>(width), static_cast<int>(height), 3, {}};
    for (const std::uint32_t p : raster)
        image.samples.insert(image.samples.end(),
                             {static_cast<std::uint16_t>(TIFFGetR(p)),
                              static_cast<std::uint16_t>(TIFFGetG(p)),
                              static_cast<std::uint16_t>(TIFFGetB(p))});
    return image;
}
#else
std::string encode_tiff(const sample_image&, int, bool, int) { return {}; }
std::string encode_tiff_as(const sample_image&, int, const tiff_layout&, bool) { return {}; }
sample_image decode_tiff_jpeg(const std::string&) { return {}; }
sample_image decode_tiff_rgba(const std::string&) { return {}; }
#endif

#ifdef QUORVEC_WITH_WEBP
// Samples must be 8-bit, with four channels for RGBA and three otherwise. The encoding is
// lossless, but with the library's default settings the colour under fully transparent pixels may
// change.
std::string encode_webp(const sample_image& image) {
    std::vector<unsigned char> bytes(image.samples.begin(), image.samples.end());
    unsigned char* out = nullptr;
    const int stride = image.cols * image.channels;
    const std::size_t size =
        image.channels == 4
            ? WebPEncodeLosslessRGBA(bytes.data(), image.cols, image.rows, stride, &out)
            : WebPEncodeLosslessRGB(bytes.data(), image.cols, image.rows, stride, &out);
    // Copies the result before the buffer goes back; libwebp allocated it, so WebPFree has to
    // release it.
    std::string result(reinterpret_cast<const char*>(out), size);
    WebPFree(out);
    return result;
}
#else
std::string encode_webp(const sample_image&) { return {}; }
#endif

// The tuple type goes into the header as given and is not checked against the channel count.
// Samples follow in their stored order with no row padding.
std::string encode_pam(const sample_image& image, const std::string& tuple_type, int maxval) {
    std::string out = "P7\nWIDTH " + std::to_string(image.cols) + "\nHEIGHT " +
                      std::to_string(image.rows) + "\nDEPTH " + std::to_string(image.channels) +
                      "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " + tuple_type +
                      "\nENDHDR\n";
    for (const std::uint16_t v : image.samples) {
        // A maxval above 255 means two bytes per sample, high byte first: 0x0102 is written as 1,
        // 2.
        if (maxval > 255) out += static_cast<char>(v >> 8);
        out += static_cast<char>(v & 0xFF);
    }
    return out;
}

// Picks the binary format from the image: P4 for maxval 1 without colour, P6 for three channels
// and P5 for grey. Samples are copied unfiltered, so an alpha channel would end up among the pixel
// data.
std::string encode_pnm(const sample_image& image, int maxval) {
    const bool colour = image.channels >= 3;
    std::string out = std::string(maxval == 1 && !colour ? "P4" : colour ? "P6" : "P5") + "\n" +
                      std::to_string(image.cols) + " " + std::to_string(image.rows) + "\n";
    if (maxval == 1 && !colour) {
        for (int y = 0; y < image.rows; ++y) {
            // Each P4 row starts on a new byte, and a set bit means black, so zero samples set
            // bits. Ten columns take 2 bytes, and a zero at x = 9 sets 0x80 >> 1 = 0x40 in the
            // second.
            std::string row(static_cast<std::size_t>(image.cols + 7) / 8, '\0');
            for (int x = 0; x < image.cols; ++x)
                if (image.samples[static_cast<std::size_t>(y * image.cols + x)] == 0)
                    row[static_cast<std::size_t>(x) / 8] |= static_cast<char>(0x80 >> (x % 8));
            out += row;
        }
        // P4 has no maxval line, so it returns before one is added.
        return out;
    }
    out += std::to_string(maxval) + "\n";
    for (const std::uint16_t v : image.samples) {
        if (maxval > 255) out += static_cast<char>(v >> 8);
        out += static_cast<char>(v & 0xFF);
    }
    return out;
}
