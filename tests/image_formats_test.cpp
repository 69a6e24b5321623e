// PAM, PNG, JPEG, TIFF and WebP input: the same picture gives the same drawing as its PNM
// form, and transparency is composited over the background exactly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "encoders.h"
#include "palette.h"
#include "support.h"
#include "vorlix.h"

namespace {

// A picture of blocks, stripes and a few odd pixels: cols x rows of channels samples, each
// derived from its colour index so that the grey and bitmap forms have the same shapes.
sample_image picture(int channels, int maxval) {
    // Six distinct colours, few enough for the 16 entries of a 4-bit palette, which the palette
    // cases at depth 4 rely on.
    static const int colours[6][3] = {{255, 0, 0},   {0, 0, 0},       {9, 200, 7},
                                      {0, 0, 255}, {255, 255, 255}, {120, 60, 30}};
    sample_image image;
    image.cols = 23;
    image.rows = 17;
    image.channels = channels;
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) {
            // The first match wins: the 8 x 6 block at the top left, then the slanted stripes,
            // then the band below row 12, and black for the rest.
            int index = x < 8 && y < 6 ? 0 : (x + 2 * y) % 5 == 0 ? 2 : y > 12 ? 3 : 1;
            // A single odd pixel: (20 + 2 * 3) % 5 is 1, so without this line it would be black
            // like its surroundings.
            if (x == 20 && y == 3) index = 5;
            // Comes last so that the white block in columns 17 to 22, rows 9 to 16, covers both
            // the stripes and the band.
            if (x > 16 && y > 8) index = 4;
            // Bilevel pixels get one sample whatever channels says, so a maxval of 1 goes with
            // channels 1. Black and blue become 0, the other colours 1.
            if (maxval == 1) {
                image.samples.push_back(index == 1 || index == 3 ? 0 : 1);
                continue;
            }
            const int* c = colours[index];
            // Rounds to the nearest step of maxval: 85 at maxval 15 is (1275 + 127) / 255 = 5. At
            // 255 the value is unchanged, and at 65535 it is multiplied by 257 exactly, so the
            // 16-bit pictures hold the same colours as the 8-bit ones.
            const auto scale = [&](int v) {
                return static_cast<std::uint16_t>((v * maxval + 127) / 255);
            };
            // Grey is the plain mean of the three channels: {9, 200, 7} gives 72, and pure red and
            // pure blue both give 85.
            if (channels == 1)
                image.samples.push_back(scale((c[0] + c[1] + c[2]) / 3));
            else
                for (int k = 0; k < 3; ++k) image.samples.push_back(scale(c[k]));
            if (channels == 2 || channels == 4) image.samples.push_back(static_cast<std::uint16_t>(maxval));
        }
    return image;
}

// The same samples with an opaque alpha channel added.
sample_image with_alpha(sample_image image, int maxval) {
    // The copy is for the size only; the channel count and the samples are replaced below.
    sample_image out = image;
    out.channels = image.channels + 1;
    out.samples.clear();
    for (std::size_t i = 0; i < image.samples.size(); ++i) {
        out.samples.push_back(image.samples[i]);
        // True after the last sample of each pixel: for RGB at i = 2, 5, 8 and so on, for grey at
        // every i. The channel count must be above 0, as it is the divisor.
        if ((i + 1) % static_cast<std::size_t>(image.channels) == 0)
            out.samples.push_back(static_cast<std::uint16_t>(maxval));
    }
    return out;
}

run_result convert_file(const std::vector<std::string>& args, const std::string& bytes) {
    // Named as a PPM whatever it holds: the kind is told by the bytes.
    std::vector<std::string> all = args;
    // The file name goes after the options, as the last argument.
    all.push_back(temp_file(bytes, "picture.ppm"));
    return run_program(quorvec_path(), all);
}

// The build macro is turned into a value so that the case tables compile the same in either build
// and carry the answer as a flag in each row.
bool have_tiff() {
#ifdef QUORVEC_WITH_TIFF
    return true;
#else
    return false;
#endif
}

bool have_webp() {
#ifdef QUORVEC_WITH_WEBP
    return true;
#else
    return false;
#endif
}

// Each image is drawn three times: its PNM form on standard input as the reference, then the
// encoded image from a file and from standard input. The outputs must match byte for byte, both as
// a slide and as KVF with -white.
TEST(ImageFormats, SameDrawingAsThePnmForm) {
    const sample_image colour = picture(3, 255);
    const sample_image colour16 = picture(3, 65535);
    const sample_image grey = picture(1, 255);
    const sample_image grey16 = picture(1, 65535);
    const sample_image bits = picture(1, 1);
    // 4-bit grey: the picture at maxval 15, which PNG expands to 8 bits (v * 17).
    sample_image grey4 = picture(1, 15);
    sample_image grey4_as_8 = grey4;
    for (auto& v : grey4_as_8.samples) v = static_cast<std::uint16_t>(v * 17);
    // JPEG loses detail, so the reference is what libjpeg decodes, not the picture that was
    // encoded. The progressive and scan-per-component cases share it, because the scans change how
    // the coefficients are stored and not their values.
    const sample_image jpeg_colour = decode_jpeg(encode_jpeg(colour, 90));
    const sample_image jpeg_grey = decode_jpeg(encode_jpeg(grey, 90));
    const struct {
        const char* name;
        bool available;
        std::string image;
        std::string pnm;
    } cases[] = {
        {"PAM RGB", true, encode_pam(colour, "RGB", 255), encode_pnm(colour, 255)},
        {"PAM RGB 16-bit", true, encode_pam(colour16, "RGB", 65535), encode_pnm(colour16, 65535)},
        {"PAM GRAYSCALE", true, encode_pam(grey, "GRAYSCALE", 255), encode_pnm(grey, 255)},
        {"PAM BLACKANDWHITE", true, encode_pam(bits, "BLACKANDWHITE", 1), encode_pnm(bits, 1)},
        {"PAM RGB_ALPHA opaque", true, encode_pam(with_alpha(colour, 255), "RGB_ALPHA", 255),
         encode_pnm(colour, 255)},
        {"PNG RGB", true, encode_png(colour, 8), encode_pnm(colour, 255)},
        {"PNG RGB 16-bit", true, encode_png(colour16, 16), encode_pnm(colour16, 65535)},
        {"PNG grey", true, encode_png(grey, 8), encode_pnm(grey, 255)},
        {"PNG grey 16-bit", true, encode_png(grey16, 16), encode_pnm(grey16, 65535)},
        {"PNG grey 4-bit", true, encode_png(grey4, 4), encode_pnm(grey4_as_8, 255)},
        {"PNG grey 1-bit", true, encode_png(bits, 1), encode_pnm(bits, 1)},
        {"PNG grey 1-bit interlaced", true, encode_png(bits, 1, false, true), encode_pnm(bits, 1)},
        {"PNG palette", true, encode_png(colour, 8, true), encode_pnm(colour, 255)},
        {"PNG palette 4-bit", true, encode_png(colour, 4, true), encode_pnm(colour, 255)},
        {"PNG interlaced", true, encode_png(colour, 8, false, true), encode_pnm(colour, 255)},
        {"PNG RGBA opaque", true, encode_png(with_alpha(colour, 255), 8), encode_pnm(colour, 255)},
        {"PNG grey+alpha 16-bit opaque", true, encode_png(with_alpha(grey16, 65535), 16),
         encode_pnm(grey16, 65535)},
        {"JPEG colour", true, encode_jpeg(colour, 90), encode_pnm(jpeg_colour, 255)},
        {"JPEG grey", true, encode_jpeg(grey, 90), encode_pnm(jpeg_grey, 255)},
        {"JPEG progressive", true, encode_jpeg(colour, 90, true), encode_pnm(jpeg_colour, 255)},
        {"JPEG a scan per component", true, encode_jpeg(colour, 90, false, true),
         encode_pnm(jpeg_colour, 255)},
        {"TIFF Group 4", have_tiff(), encode_tiff(bits, 1), encode_pnm(bits, 1)},
        {"TIFF grey", have_tiff(), encode_tiff(grey, 8), encode_pnm(grey, 255)},
        {"TIFF RGB", have_tiff(), encode_tiff(colour, 8), encode_pnm(colour, 255)},
        {"TIFF RGB 16-bit", have_tiff(), encode_tiff(colour16, 16), encode_pnm(colour16, 65535)},
        {"TIFF palette", have_tiff(), encode_tiff(colour, 4, true), encode_pnm(colour, 255)},
        {"WebP lossless", have_webp(), encode_webp(colour), encode_pnm(colour, 255)},
        {"WebP lossless with alpha", have_webp(), encode_webp(with_alpha(colour, 255)),
         encode_pnm(colour, 255)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Skips only the run: the row's image was already encoded when the table was built, so the
        // TIFF and WebP encoders are called even where the flag is false.
        if (!c.available) continue;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{}, std::vector<std::string>{"-kvf", "-white"}}) {
            const run_result expected = run_program(quorvec_path(), args, c.pnm);
            // Stops the test here, since a reference run that failed has no drawing to compare
            // with, and two failed runs with empty output would look equal.
            ASSERT_EQ(expected.status, 0) << expected.err;
            const run_result from_file = convert_file(args, c.image);
            EXPECT_EQ(from_file.status, 0) << from_file.err;
            EXPECT_EQ(from_file.out, expected.out);
            const run_result from_stdin = run_program(quorvec_path(), args, c.image);
            EXPECT_EQ(from_stdin.out, expected.out);
        }
    }
}

// The same samples with an alpha channel that varies from transparent to opaque.
sample_image with_varying_alpha(const sample_image& image, int maxval) {
    sample_image out = with_alpha(image, maxval);
    const auto k = static_cast<std::size_t>(out.channels);
    // The last sample of each pixel is overwritten. 37 is odd, so i * 37 % 256 goes through all
    // 256 opacities in 256 pixels, and the 391 pixels of the picture meet every one: pixel 0 gets
    // 0, pixel 1 gets 37, pixel 7 gets 259 - 256 = 3. At maxval 65535 the 37 becomes 9509.
    for (std::size_t i = 0; i * k < out.samples.size(); ++i)
        out.samples[i * k + k - 1] = static_cast<std::uint16_t>(i * 37 % 256 * maxval / 255);
    return out;
}

// Tiles, planes, YCbCr and the codecs as scanners and archives write them: each draws as the
// same picture in plain strips (JPEG as libjpeg decodes the file's own data, other YCbCr as
// libtiff converts it), 23 x 17 pixels so that tiles of 16 end in partial edge tiles.
TEST(ImageFormats, TiffLayoutsDrawAsPlainStrips) {
    // Every case here is a TIFF, so the whole test is skipped before any encoder is called,
    // instead of row by row.
    if (!have_tiff()) GTEST_SKIP() << "built without libtiff";
    const sample_image colour = picture(3, 255);
    const sample_image colour16 = picture(3, 65535);
    const sample_image grey = picture(1, 255);
    const sample_image grey16 = picture(1, 65535);
    const sample_image grey4 = picture(1, 15);
    const sample_image grey2 = picture(1, 3);
    const sample_image bits = picture(1, 1);
    const sample_image rgba = with_varying_alpha(colour, 255);
    const sample_image rgba16 = with_varying_alpha(colour16, 65535);
    const sample_image grey_alpha = with_varying_alpha(grey, 255);
    const sample_image grey_alpha16 = with_varying_alpha(grey16, 65535);
    using tc = tiff_compression;
    // Uncompressed, with the other fields at their defaults. The 23 x 17 picture takes 2 x 2
    // tiles: the right-hand ones hold 7 columns of it and the lower ones a single row, the rest
    // being padding that must not be drawn.
    const tiff_layout tiles{16, 16};
    // These helpers fill tiff_layout by position, so a change to the order of its fields must be
    // carried over here: tile width, tile length, rows per strip, separate, compression,
    // premultiplied, ycbcr.
    const auto tiled = [](tc compression, int width = 16, int length = 16) {
        return tiff_layout{width, length, 2, false, compression};
    };
    // Tile sizes of 0 choose strips. The 17 rows do not divide evenly by most of the heights used:
    // 5 rows per strip makes four strips in each plane, the last with 2 rows; 17 makes a single
    // strip.
    const auto planes = [](int rows_per_strip, tc compression = tc::none) {
        return tiff_layout{0, 0, rows_per_strip, true, compression};
    };
    const auto planes_tiled = [](tc compression) {
        return tiff_layout{16, 16, 2, true, compression};
    };
    // Serves as the reference for the premultiplied tiles. Both files mark alpha as associated and
    // hold the same samples, so a difference can only come from the layout; the division by alpha
    // has its own test below.
    tiff_layout premultiplied_strips;
    premultiplied_strips.premultiplied = true;
    tiff_layout premultiplied_tiles = planes_tiled(tc::lzw);
    premultiplied_tiles.premultiplied = true;
    // With 2 x 2 subsampling a row of JPEG blocks covers 16 lines, so the strips are 16 rows high
    // and the 17th row of the picture falls in a short second strip.
    tiff_layout jpeg_strips{0, 0, 16, false, tc::jpeg, false, true};
    tiff_layout jpeg_tiles{16, 16, 2, false, tc::jpeg, false, true};
    // Without JPEG the picture's samples are stored as Y, Cb and Cr unconverted, so the drawing
    // has other colours than the picture, and the reference has to come from decoding the file.
    tiff_layout ycbcr_strips{0, 0, 5, false, tc::none, false, true};
    tiff_layout ycbcr_tiles{16, 16, 2, false, tc::lzw, false, true};
    tiff_layout ycbcr_planes{0, 0, 3, true, tc::none, false, true};
    // These files are encoded ahead of the table because each is used twice in its row: as the
    // input, and as the source of its own reference.
    const std::string jpeg_strip_file = encode_tiff_as(colour, 8, jpeg_strips);
    const std::string jpeg_tile_file = encode_tiff_as(colour, 8, jpeg_tiles);
    const std::string ycbcr_strip_file = encode_tiff_as(colour, 8, ycbcr_strips);
    const std::string ycbcr_tile_file = encode_tiff_as(colour, 8, ycbcr_tiles);
    const std::string ycbcr_plane_file = encode_tiff_as(colour, 8, ycbcr_planes);
    // The default layout: uncompressed strips of 2 rows. Called with the same samples, depth and
    // palette choice as the row's image, it leaves the layout and codec as the only difference.
    const auto plain = [](const sample_image& image, int depth, bool palette = false) {
        return encode_tiff_as(image, depth, tiff_layout{}, palette);
    };
    const struct {
        const char* name;
        std::string image;
        std::string reference;  // the same picture as a plain strip TIFF, or as a PNM
    } cases[] = {
        {"tiles RGB", encode_tiff_as(colour, 8, tiles), plain(colour, 8)},
        {"tiles RGB deflate", encode_tiff_as(colour, 8, tiled(tc::deflate)), plain(colour, 8)},
        {"one tile wider and taller than the image", encode_tiff_as(colour, 8, tiled(tc::lzw, 32, 48)),
         plain(colour, 8)},
        {"tiles 32 x 16", encode_tiff_as(colour, 8, tiled(tc::packbits, 32, 16)), plain(colour, 8)},
        {"tiles RGB 16-bit", encode_tiff_as(colour16, 16, tiled(tc::lzw)), plain(colour16, 16)},
        {"tiles grey", encode_tiff_as(grey, 8, tiles), plain(grey, 8)},
        {"tiles grey 16-bit", encode_tiff_as(grey16, 16, tiles), plain(grey16, 16)},
        {"tiles grey 4-bit", encode_tiff_as(grey4, 4, tiles), plain(grey4, 4)},
        {"tiles grey 2-bit", encode_tiff_as(grey2, 2, tiled(tc::deflate)), plain(grey2, 2)},
        {"tiles bilevel Group 4", encode_tiff_as(bits, 1, tiled(tc::group4)), plain(bits, 1)},
        {"tiles bilevel", encode_tiff_as(bits, 1, tiles), plain(bits, 1)},
        {"tiles bilevel 32 x 16", encode_tiff_as(bits, 1, tiled(tc::packbits, 32, 16)),
         plain(bits, 1)},
        {"tiles palette 4-bit", encode_tiff_as(colour, 4, tiles, true), plain(colour, 4, true)},
        {"tiles palette 8-bit", encode_tiff_as(colour, 8, tiled(tc::lzw), true),
         plain(colour, 8, true)},
        {"tiles RGBA", encode_tiff_as(rgba, 8, tiles), plain(rgba, 8)},
        {"tiles grey+alpha 16-bit", encode_tiff_as(grey_alpha16, 16, tiled(tc::deflate)),
         plain(grey_alpha16, 16)},
        {"planes RGB", encode_tiff_as(colour, 8, planes(2)), plain(colour, 8)},
        {"planes RGB LZW, a short last strip", encode_tiff_as(colour, 8, planes(5, tc::lzw)),
         plain(colour, 8)},
        {"planes RGB one strip", encode_tiff_as(colour, 8, planes(17, tc::deflate)),
         plain(colour, 8)},
        {"planes RGB 16-bit", encode_tiff_as(colour16, 16, planes(3)), plain(colour16, 16)},
        {"planes grey+alpha", encode_tiff_as(grey_alpha, 8, planes(4)), plain(grey_alpha, 8)},
        {"planes RGBA 16-bit", encode_tiff_as(rgba16, 16, planes(2, tc::lzw)), plain(rgba16, 16)},
        {"planes in tiles RGB", encode_tiff_as(colour, 8, planes_tiled(tc::none)), plain(colour, 8)},
        {"planes in tiles RGBA", encode_tiff_as(rgba, 8, planes_tiled(tc::lzw)), plain(rgba, 8)},
        {"planes in tiles grey+alpha 16-bit", encode_tiff_as(grey_alpha16, 16, planes_tiled(tc::none)),
         plain(grey_alpha16, 16)},
        {"premultiplied in planes of tiles", encode_tiff_as(rgba, 8, premultiplied_tiles),
         encode_tiff_as(rgba, 8, premultiplied_strips)},
        {"JPEG YCbCr strips", jpeg_strip_file, encode_pnm(decode_tiff_jpeg(jpeg_strip_file), 255)},
        {"JPEG YCbCr tiles", jpeg_tile_file, encode_pnm(decode_tiff_jpeg(jpeg_tile_file), 255)},
        {"YCbCr strips", ycbcr_strip_file, encode_pnm(decode_tiff_rgba(ycbcr_strip_file), 255)},
        {"YCbCr tiles", ycbcr_tile_file, encode_pnm(decode_tiff_rgba(ycbcr_tile_file), 255)},
        {"YCbCr planes", ycbcr_plane_file, encode_pnm(decode_tiff_rgba(ycbcr_plane_file), 255)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{}, std::vector<std::string>{"-kvf", "-white"}}) {
            const run_result expected = run_program(quorvec_path(), args, c.reference);
            ASSERT_EQ(expected.status, 0) << expected.err;
            const run_result got = convert_file(args, c.image);
            EXPECT_EQ(got.status, 0) << got.err;
            // The messages must match too, so a warning given for one layout and not for its
            // reference fails the case.
            EXPECT_EQ(got.err, expected.err);
            EXPECT_EQ(got.out, expected.out);
        }
    }
}

// The number of samples must equal channels; nothing here checks it.
sample_image one_pixel(int channels, std::vector<std::uint16_t> samples) {
    return {1, 1, channels, std::move(samples)};
}

// The library's composited pixel for an image file and a background on the 0 to 255 scale.
struct composited {
    pixel value;
    pixval maxval;
    image_layout layout;
};

// Reads through the library instead of the program, because a drawing would not show the exact
// sample values, the maxval or the layout. The header is read first, and the reader it returns
// then yields the pixels, blended over the background.
composited read_first_pixel(const std::string& bytes, const palette_colour& background) {
    const std::string path = temp_file(bytes);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    image_header header;
    image_reader* reader = pm_readimageheader(file, &header);
    compact_image* image =
        pm_readimagepixels(reader, background.red, background.green, background.blue);
    // Closed only after the pixels are read, as the reader is made from this stream.
    std::fclose(file);
    // The pixel is taken out by value before the image that owns the row is freed.
    const composited result{compact_pixel(*image, image->row[0], 0), image->maxval, image->layout};
    pm_freeimage(image);
    return result;
}

// The expected values follow (v * a + b * (M - a) + M / 2) / M in whole numbers. 200 at opacity
// 128 over white: 25600 + 32385 + 127 = 58112, and / 255 gives 227. In 16 bits, 60000 at 32768
// over 65535 gives 62767.
TEST(ImageFormats, TransparencyIsCompositedExactly) {
    tiff_layout premultiplied;
    premultiplied.premultiplied = true;
    const palette_colour black{0, 0, 0};
    const palette_colour white{255, 255, 255};
    const palette_colour dusk{10, 20, 30};
    const palette_colour red{255, 0, 0};
    // The layout is checked along with the value: a grey image with transparency stays grey over a
    // grey background and becomes RGB over a coloured one, even where its pixel is opaque, as with
    // tRNS value 77 and a sample of 78. At maxval 15 the scale is 15 * 255 = 3825, so background
    // 10 becomes 150, and 15 at opacity 7 gives 3825 * 7 / 15 + 150 * 8 / 15 = 1785 + 80 = 1865.
    const struct {
        const char* name;
        bool available;
        std::string image;
        palette_colour background;
        composited expected;
    } cases[] = {
        {"PNG grey+alpha transparent", true, encode_png(one_pixel(2, {200, 0}), 8), dusk,
         {{10, 20, 30}, 255, image_layout::rgb8}},
        {"PNG grey+alpha transparent over yellow", true, encode_png(one_pixel(2, {200, 0}), 8),
         palette_colour{255, 255, 0}, {{255, 255, 0}, 255, image_layout::rgb8}},
        {"PNG grey+alpha opaque over grey", true, encode_png(one_pixel(2, {200, 255}), 8), white,
         {{200, 200, 200}, 255, image_layout::grey8}},
        {"PNG RGBA half over black", true, encode_png(one_pixel(4, {200, 100, 50, 128}), 8), black,
         {{100, 50, 25}, 255, image_layout::rgb8}},
        {"PNG RGBA half over white", true, encode_png(one_pixel(4, {200, 100, 50, 128}), 8), white,
         {{227, 177, 152}, 255, image_layout::rgb8}},
        {"PNG RGBA 16-bit half", true, encode_png(one_pixel(4, {60000, 0, 65535, 32768}), 16), red,
         {{62767, 0, 32768}, 65535, image_layout::rgb16}},
        {"PNG tRNS grey", true, encode_png(one_pixel(1, {77}), 8, false, false, 77), dusk,
         {{10, 20, 30}, 255, image_layout::rgb8}},
        {"PNG tRNS grey, other value", true, encode_png(one_pixel(1, {78}), 8, false, false, 77),
         dusk, {{78, 78, 78}, 255, image_layout::rgb8}},
        {"PNG palette alpha", true, encode_png(one_pixel(4, {200, 100, 50, 128}), 8, true), white,
         {{227, 177, 152}, 255, image_layout::rgb8}},
        // Below maxval 255 the image is composited at 255 times its maxval.
        {"PAM maxval 15 transparent", true,
         encode_pam(one_pixel(2, {15, 0}), "GRAYSCALE_ALPHA", 15), dusk,
         {{150, 300, 450}, 3825, image_layout::rgb16}},
        {"PAM maxval 15 half", true, encode_pam(one_pixel(2, {15, 7}), "GRAYSCALE_ALPHA", 15),
         dusk, {{1865, 1945, 2025}, 3825, image_layout::rgb16}},
        // At maxval 255 the samples stay as they are: 15 at alpha 247 is 14.53, rounded to 15.
        {"PAM maxval 255 rounds to the nearest", true,
         encode_pam(one_pixel(2, {15, 247}), "GRAYSCALE_ALPHA", 255), black,
         {{15, 15, 15}, 255, image_layout::grey8}},
        {"PAM black and white transparent", true,
         encode_pam(one_pixel(2, {0, 0}), "BLACKANDWHITE_ALPHA", 1), dusk,
         {{10, 20, 30}, 255, image_layout::rgb8}},
        // maxval 40000: the background 200 becomes 31373.
        {"PAM maxval 40000", true, encode_pam(one_pixel(2, {1000, 30000}), "GRAYSCALE_ALPHA", 40000),
         palette_colour{200, 200, 200}, {{8593, 8593, 8593}, 40000, image_layout::grey16}},
        {"TIFF RGBA half", have_tiff(), encode_tiff(one_pixel(4, {200, 100, 50, 128}), 8), black,
         {{100, 50, 25}, 255, image_layout::rgb8}},
        // 100 / 128 of 255 is 199.2: 199, as from the unassociated 200 over white.
        {"TIFF premultiplied half", have_tiff(), encode_tiff_as(one_pixel(4, {100, 50, 25, 128}), 8, premultiplied),
         white, {{227, 177, 152}, 255, image_layout::rgb8}},
        {"WebP transparent", have_webp(), encode_webp(one_pixel(4, {200, 100, 50, 0})), dusk,
         {{10, 20, 30}, 255, image_layout::rgb8}},
        {"WebP half", have_webp(), encode_webp(one_pixel(4, {200, 100, 50, 128})), white,
         {{227, 177, 152}, 255, image_layout::rgb8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.available) continue;
        // Both bytes and background come from the row, so each case stands alone.
        const composited got = read_first_pixel(c.image, c.background);
        EXPECT_EQ(got.value, c.expected.value);
        EXPECT_EQ(got.maxval, c.expected.maxval);
        EXPECT_EQ(got.layout, c.expected.layout);
    }
}

// Premultiplied (associated) alpha: each sample p at opacity a is divided out first, (p * M +
// a / 2) / a rounded half up and at most M (a sample above its opacity is damage), opacity 0
// giving the background; the result is composited as any alpha. Every p at every a, 8 and 16
// bits, over a colour background (brought to M as (c * M + 127) / 255).
TEST(ImageFormats, PremultipliedAlphaIsDividedOutThenComposited) {
    if (!have_tiff()) GTEST_SKIP() << "built without libtiff";
    const palette_colour background{10, 200, 30};
    for (const int depth : {8, 16}) {
        SCOPED_TRACE(depth);
        const std::uint32_t maxval = depth == 8 ? 255 : 65535;
        const std::uint32_t step = depth == 8 ? 1 : 257;  // 16 bits: 0, 257, ... 65535
        // One pixel for each pair: the column is the sample p and the row is the opacity a, which
        // is how the result is looked up below.
        sample_image image{256, 256, 2, {}};
        for (std::uint32_t a = 0; a < 256; ++a)
            for (std::uint32_t p = 0; p < 256; ++p)
                image.samples.insert(image.samples.end(), {static_cast<std::uint16_t>(p * step),
                                                           static_cast<std::uint16_t>(a * step)});
        tiff_layout layout;
        layout.premultiplied = true;
        const std::string path = temp_file(encode_tiff_as(image, depth, layout));
        std::FILE* file = std::fopen(path.c_str(), "rb");
        image_header header;
        image_reader* reader = pm_readimageheader(file, &header);
        compact_image* got =
            pm_readimagepixels(reader, background.red, background.green, background.blue);
        std::fclose(file);
        // Checked before any pixel, since the expected values are worked out on this scale.
        ASSERT_EQ(got->maxval, maxval);
        // At 16 bits the background's 200 becomes 51400, exactly 257 times as much; at 8 bits it
        // stays 200.
        const std::uint32_t bg[3] = {(background.red * maxval + 127) / 255,
                                     (background.green * maxval + 127) / 255,
                                     (background.blue * maxval + 127) / 255};
        int wrong = 0;
        // Both loops stop at five mismatches, so that a broken rule does not print up to 65536
        // failures.
        for (std::uint32_t a = 0; a < 256 && wrong < 5; ++a)
            for (std::uint32_t p = 0; p < 256 && wrong < 5; ++p) {
                const std::uint32_t alpha = a * step;
                // Opacity 0 is set apart because it would divide by zero. At 8 bits, p 100 at a
                // 128 is (25500 + 64) / 128 = 199, and p 200 at a 100 is 510, held at 255. The
                // largest 16-bit numerator, 65535 * 65535 + 32767, still fits in 32 bits.
                const std::uint32_t v =
                    alpha == 0 ? 0 : std::min(maxval, (p * step * maxval + alpha / 2) / alpha);
                pixval expected[3];
                // Blends the divided-out value: 199 at opacity 128 over the background's red of 10
                // is (25472 + 1270 + 127) / 255 = 105. At opacity 0 only the background term is
                // left.
                for (int k = 0; k < 3; ++k)
                    expected[k] = static_cast<pixval>(
                        (std::uint64_t{v} * alpha + std::uint64_t{bg[k]} * (maxval - alpha) +
                         maxval / 2) / maxval);
                const pixel seen = compact_pixel(*got, got->row[a], static_cast<int>(p));
                if (seen != pixel{expected[0], expected[1], expected[2]}) {
                    ++wrong;
                    ADD_FAILURE() << "p " << p * step << " a " << alpha << ": " << seen.r << " "
                                  << seen.g << " " << seen.b << ", not " << expected[0] << " "
                                  << expected[1] << " " << expected[2];
                }
            }
        pm_freeimage(got);
    }
}

// Through the program: a logo with a transparent field, an opaque mark and a half-transparent
// edge draws as its flattening over the background slot's colour, for every background option.
TEST(ImageFormats, TransparentAreaTakesTheBackgroundOfEachOption) {
    sample_image logo{6, 4, 4, {}};
    for (int y = 0; y < logo.rows; ++y)
        for (int x = 0; x < logo.cols; ++x) {
            // The colour is the same in every column, so only the alpha tells the field (columns 0
            // and 1), the edge (column 2) and the mark (columns 3 to 5) apart; a reader that
            // dropped alpha would draw one solid block.
            const std::uint16_t alpha = x < 2 ? 0 : x == 2 ? 128 : 255;
            logo.samples.insert(logo.samples.end(), {250, 40, 10, alpha});
        }
    const std::string png = encode_png(logo, 8);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-poly"}, std::vector<std::string>{"-poly", "-white"},
          std::vector<std::string>{"-kvf", "-background", "5"},
          std::vector<std::string>{"-background", "140"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        // Works out from the options which slot the program should use: 0 by default, 7 for
        // -white, or the number after -background, which must therefore be followed by one.
        int slot = 0;
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "-white") slot = 7;
            if (args[i] == "-background") slot = std::stoi(args[i + 1]);
        }
        const palette_colour bg = base_palette[static_cast<std::size_t>(slot)];
        std::vector<pixel> flat;
        for (int y = 0; y < logo.rows; ++y)
            for (int x = 0; x < logo.cols; ++x) {
                const unsigned a = x < 2 ? 0 : x == 2 ? 128 : 255;
                // The same rounding as in the library tests above: 250 at opacity 128 over a
                // background value of 0 is (32000 + 127) / 255 = 125.
                const auto mix = [&](unsigned v, unsigned b) {
                    return static_cast<pixval>((v * a + b * (255 - a) + 127) / 255);
                };
                flat.push_back({mix(250, bg.red), mix(40, bg.green), mix(10, bg.blue)});
            }
        // The flattened picture is a PPM without alpha, so this run involves no compositing and
        // can serve as the reference.
        const run_result expected = run_program(quorvec_path(), args, make_ppm(6, 4, 255, flat));
        const run_result got = run_program(quorvec_path(), args, png);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, expected.out);
        // And the transparent field is never drawn: a wholly transparent image is empty.
        sample_image clear = logo;
        // Alpha is every fourth sample, starting at index 3. The colours stay in place under it
        // and must not show.
        for (std::size_t i = 3; i < clear.samples.size(); i += 4) clear.samples[i] = 0;
        // 24 pixels for the 6 x 4 image, all in the background colour.
        std::vector<pixel> background_only(24, {bg.red, bg.green, bg.blue});
        EXPECT_EQ(run_program(quorvec_path(), args, encode_png(clear, 8)).out,
                  run_program(quorvec_path(), args, make_ppm(6, 4, 255, background_only)).out);
    }
}

// Every format read from a stream stops at the end of its image, as PNM does: what follows is
// never read, so neither its size nor a writer that keeps the stream open holds the run up.
TEST(ImageFormats, ReadingStopsAtTheEndOfTheImage) {
    const sample_image colour = picture(3, 255);
    const struct {
        const char* name;
        std::string image;
    } images[] = {
        {"PNM", encode_pnm(colour, 255)},
        {"PNG", encode_png(colour, 8)},
        {"PNG interlaced", encode_png(colour, 16, false, true)},
        {"JPEG", encode_jpeg(colour, 90)},
        {"JPEG progressive", encode_jpeg(colour, 90, true)},
    };
    // More than a run on a small image takes: held in memory, it would show in the peak. The
    // file is written in pieces, as a large string here would count in the child's peak too.
    constexpr long small_run_kb = 64 * 1024;
    const std::string zeros(1 << 20, '\0');
    for (const auto& c : images) {
        SCOPED_TRACE(c.name);
        const run_result alone = run_program(quorvec_path(), {}, c.image);
        ASSERT_EQ(alone.status, 0) << alone.err;

        const std::string path = temp_file(c.image, "followed");
        {
            // Append mode leaves the image at the front. The enclosing block closes the stream,
            // which flushes the last of the zeros before the program opens the file.
            std::ofstream file(path, std::ios::binary | std::ios::app);
            for (int i = 0; i < 72; ++i) file << zeros;
        }
        const run_result followed = run_program(quorvec_path(), {path});
        EXPECT_EQ(followed.status, 0) << followed.err;
        EXPECT_EQ(followed.out, alone.out);
        EXPECT_LT(followed.max_rss_kb, small_run_kb);

        // A pipe whose writer stays: the run ends all the same.
        int feed[2];
        // Close-on-exec keeps the program from inheriting the write end, which the test alone is
        // to hold.
        ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
        // Output goes to a file, not a second pipe, so the program cannot block on output that
        // nobody reads while the test is polling.
        const std::string out_path = temp_file("", "piped.out");
        const int out = open(out_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        const int err = open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_TRUE(out >= 0 && err >= 0);
        const pid_t pid = start_program(quorvec_path(), {}, feed[0], out, err);
        // The parent's copies are no longer needed. feed[1] is left open on purpose: closing it
        // would give the program the end of stream that the test withholds.
        close(feed[0]);
        close(out);
        close(err);
        // One write is enough: the picture is small (1173 bytes of samples as PNM) and fits in the
        // pipe's buffer even before the program starts to read.
        ASSERT_EQ(write(feed[1], c.image.data(), c.image.size()),
                  static_cast<ssize_t>(c.image.size()));
        // Not a measure of speed: a reader waiting for the end of the stream never ends.
        int wstatus = 0;
        pid_t done = 0;
        // WNOHANG returns 0 while the program runs, so this polls every 5 ms for about 60 seconds;
        // any other result, an error included, ends the loop.
        for (int wait = 0; wait < 12000 && done == 0; ++wait) {
            done = waitpid(pid, &wstatus, WNOHANG);
            if (done == 0) usleep(5000);
        }
        // Ends and reaps a program that is still waiting, so that none is left behind. done stays
        // 0, which is what reports the timeout below.
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
        }
        // Only now, with the program gone, is the write end closed.
        close(feed[1]);
        EXPECT_NE(done, 0) << "still reading after the end of the image";
        // The exit status means something only after a normal exit, so that is tested first; a
        // program killed above fails here as well.
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
        EXPECT_EQ(read_file(out_path), alone.out);
    }
}

}  // namespace
