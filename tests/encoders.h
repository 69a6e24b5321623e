// Small images written by the formats' own libraries, for the reader tests and fuzz seeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Samples in row order, channels per pixel (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA).
struct sample_image {
    int cols = 0;
    int rows = 0;
    int channels = 3;
    std::vector<std::uint16_t> samples;
};

// PNG of depth 1, 2, 4, 8 or 16 bits; palette: the samples (channels 3 or 4, 8-bit) are
// written through a palette of their distinct colours (alpha through tRNS); transparent_grey
// (0 or more) writes a 1-channel image with a tRNS grey value.
std::string encode_png(const sample_image& image, int depth, bool palette = false,
                       bool interlaced = false, int transparent_grey = -1);
// JPEG of 1, 3 or 4 (CMYK) channels at 8 bits; component_scans: sequential, one scan per
// component.
std::string encode_jpeg(const sample_image& image, int quality, bool progressive = false,
                        bool component_scans = false);
// The pixels a JPEG decodes to, with the library's default settings.
sample_image decode_jpeg(const std::string& jpeg);
// TIFF: bilevel (1 channel, samples 0 black or 1 white) as Group 4, else uncompressed 8 or
// 16 bits (alpha as an unassociated extra sample), or through a colour map when palette.
// Only the first rows_written rows are written (all when negative).
std::string encode_tiff(const sample_image& image, int depth, bool palette = false,
                        int rows_written = -1);
// How encode_tiff_as lays a TIFF's samples out and compresses them.
enum class tiff_compression { none, lzw, deflate, packbits, group3, group4, jpeg };
struct tiff_layout {
    int tile_width = 0;  // tiled when above 0 (a multiple of 16), else in strips
    int tile_length = 0;
    int rows_per_strip = 2;
    bool separate = false;  // each sample in a plane of its own
    tiff_compression compression = tiff_compression::none;
    bool premultiplied = false;  // alpha as an associated extra sample
    // Photometric YCbCr: with jpeg, RGB samples that libjpeg converts (2 x 2 subsampled);
    // otherwise the samples are taken as Y, Cb and Cr themselves (1 x 1).
    bool ycbcr = false;
};
// TIFF of the samples as encode_tiff writes them (the same image with layout {} is the same
// file, but for bilevel images, which encode_tiff writes as one Group 4 strip), laid out so.
std::string encode_tiff_as(const sample_image& image, int depth, const tiff_layout& layout,
                           bool palette = false);
// libjpeg's own decode of the pixels of a JPEG-compressed TIFF: each strip or tile's data, read
// raw by libtiff, decoded after the file's tables, cropped to the image and put in place.
sample_image decode_tiff_jpeg(const std::string& tiff);
// libtiff's RGBA decode of the whole image (TIFFReadRGBAImageOriented), as RGB samples.
sample_image decode_tiff_rgba(const std::string& tiff);
// Lossless WebP of 3 or 4 channels at 8 bits.
std::string encode_webp(const sample_image& image);
// PAM with the tuple type and maxval given.
std::string encode_pam(const sample_image& image, const std::string& tuple_type, int maxval);
// PNM of the same samples: P4 for maxval 1 grey, P5 grey, P6 colour (no alpha).
std::string encode_pnm(const sample_image& image, int maxval);
