// Damaged and hostile input through the real programs: every refusal is a message on standard
// error, exit status 1, nothing on standard output, and memory bounded by the input given.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "encoders.h"
#include "support.h"
#include "support_drawing.h"

using namespace std::string_literals;

namespace {

// Peak memory allowed for a run on an input of a few kilobytes. The program itself takes a
// few megabytes (more under the sanitizers); storage that followed a header's claim instead of
// the data would take gigabytes.
constexpr long small_run_kb = 64 * 1024;

// The whole promise of a refused run.
void expect_refused(const run_result& r, const std::string& program, const std::string& message,
                    long rss_limit_kb = small_run_kb) {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out.size(), 0U);
    EXPECT_EQ(r.err.rfind(program + ": ", 0), 0U) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_LT(r.max_rss_kb, rss_limit_kb);
}

run_result convert(const std::vector<std::string>& args, const std::string& input) {
    return run_capped(quorvec_path(), args, input);
}

struct bad_image {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    const char* message;
};

TEST(BadInput, MalformedHeaders) {
    const std::vector<bad_image> cases = {
        {"empty", {}, "", "empty input: no image"},
        {"GIF", {}, "GIF89a\x01\x00\x01\x00",
         "input is a GIF image, not an image format quorvec reads (PNM, PAM, PNG, JPEG, TIFF, "
         "WebP)"},
        {"BMP", {}, "BM\x3a\0\0\0"s, "input is a BMP image, not an image format quorvec"},
        {"text", {}, "hello\n", "input is not an image format quorvec reads (PNM, PAM, PNG"},
        {"RIFF but not WebP", {}, "RIFF\x04\0\0\0WAVE"s, "input is a RIFF file but not WebP"},
        {"MM but not TIFF", {}, "MMXX\n", "input is not an image format quorvec reads"},
        {"P0", {}, "P0 1 1 1\n", "bad magic number - not a PNM file"},
        {"P8", {}, "P8 1 1 1\n", "bad magic number - not a PNM file"},
        {"P7 on one line", {"-poly"}, "P7 1 1 255\n", "PAM: malformed header"},
        {"lower case", {}, "p6 1 1 255\n", "input is not an image format quorvec reads"},
        {"magic only", {}, "P3", "missing or malformed width in the header"},
        {"binary after magic", {}, "P6\x00\x01\x02"s, "missing or malformed width in the header"},
        {"sign", {}, "P6 +1 1 255\n", "missing or malformed width in the header"},
        {"negative height", {"-kvf"}, "P5 1 -1 255\n", "missing or malformed height in the header"},
        {"decimal point", {}, "P2 1.5 1 255\n", "missing or malformed width in the header"},
        {"no maxval", {}, "P6 2 2\n", "missing or malformed maxval in the header"},
        {"comment to the end", {}, "P6 2 2 # no maxval", "missing or malformed maxval"},
        {"bitmap without height", {}, "P4 8\n", "missing or malformed height in the header"},
        {"zero width", {}, "P6 0 1 255\n", "width and height must be at least 1"},
        {"zero height", {}, "P4 8 0\n", "width and height must be at least 1"},
        {"zero maxval", {}, "P5 1 1 0\n\x00"s, "maxval must be between 1 and 65535, not 0"},
        {"maxval 65536", {}, "P6 1 1 65536\n", "maxval must be between 1 and 65535"},
        {"huge maxval", {}, "P3 1 1 99999999999999999999\n", "maxval must be between 1 and"},
        {"width above int", {}, "P6 2147483648 1 255\n", "width too large"},
        {"height above int", {}, "P1 1 4294967297\n", "height too large"},
        {"pixel count above int", {}, "P6 65536 65536 255\n", "image too large"},
    };
    for (const bad_image& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(convert(c.args, c.input), "quorvec", c.message);
    }
}

// Small valid images of every format; the last sample of the plain ones is a single digit, so
// that every shorter prefix lacks at least one sample.
struct small_image {
    const char* name;
    std::string bytes;
    std::size_t header_size;  // up to and including the byte after maxval (or height)
};

std::vector<small_image> small_images() {
    const std::vector<pixel> colours = {{255, 0, 0}, {0, 0, 0}, {9, 200, 7},
                                        {0, 0, 255}, {255, 255, 255}, {1, 2, 3}};
    const std::vector<pixel> deep = {{65535, 0, 0}, {0, 0, 0}, {300, 1000, 7},
                                     {0, 0, 65535}, {256, 257, 258}, {1, 2, 3}};
    return {
        {"P6 8-bit", make_ppm(3, 2, 255, colours), 11},
        {"P6 16-bit", make_ppm(3, 2, 65535, deep), 13},
        {"P3 8-bit", "P3\n3 2\n255\n255 0 0 0 0 0 9 200 7\n0 0 255 255 255 255 1 2 3\n", 11},
        {"P3 16-bit", "P3 3 2 65535\n65535 0 0 0 0 0 300 1000 7 0 0 65535 256 257 258 1 2 3\n",
         13},
        {"P5 8-bit", "P5 3 2 255\n\x10\x00\xff\x80\x7f\x01"s, 11},
        {"P5 16-bit", "P5 3 2 4095\n\x0f\xff\x00\x00\x01\x00\x08\x00\x00\x01\x02\x03"s, 12},
        {"P2", "P2 3 2 15\n15 0 7\n3 9 1\n", 10},
        {"P4", "P4 10 2\n\xa5\xc0\x5a\x40"s, 8},
        {"P1", "P1 5 2\n10110\n01001\n", 7},
    };
}

TEST(BadInput, TruncationAtEveryByte) {
    for (const small_image& image : small_images()) {
        SCOPED_TRACE(image.name);
        // A sanity check of the fixture: the whole image converts.
        const run_result whole = convert({"-poly"}, image.bytes);
        ASSERT_EQ(whole.status, 0) << whole.err;
        ASSERT_FALSE(whole.out.empty());

        std::string full = image.bytes;
        while (!full.empty() && (full.back() == '\n' || full.back() == ' ')) full.pop_back();
        for (std::size_t n = 0; n < full.size(); ++n) {
            SCOPED_TRACE("cut to " + std::to_string(n) + " bytes");
            const char* message = n == 0                   ? "empty input: no image"
                                  : n >= image.header_size ? "truncated pixel data: premature end"
                                                           : "";
            expect_refused(convert({}, full.substr(0, n)), "quorvec", message);
        }
    }
}

TEST(BadInput, SamplesAboveMaxval) {
    const std::vector<bad_image> cases = {
        {"plain colour", {}, "P3 2 1 100\n1 2 3 4 101 6\n", "sample value 101 is above maxval 100"},
        {"plain grey", {"-kvf"}, "P2 2 1 255\n0 256\n", "sample value 256 is above maxval 255"},
        {"plain, beyond 16 bits", {}, "P3 1 1 65535\n0 0 65536\n", "sample value 65536"},
        {"raw 8-bit", {}, "P6 1 2 254\n\x00\x00\x00\x00\xff\x00"s, "sample value 255 is above"},
        {"raw grey maxval 1", {}, "P5 2 1 1\n\x01\x02"s, "sample value 2 is above maxval 1"},
        {"raw 16-bit", {"-poly"}, "P6 1 1 256\n\x00\x00\x01\x01\x00\x00"s,
         "sample value 257 is above maxval 256"},
        {"raw grey 16-bit", {}, "P5 1 1 40000\n\xff\xff"s, "sample value 65535 is above"},
        {"bitmap digit", {}, "P1 2 1\n1 2\n", "malformed bitmap data"},
        {"plain sample word", {}, "P2 2 1 9\n1 one\n", "malformed sample in the pixel data"},
    };
    for (const bad_image& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(convert(c.args, c.input), "quorvec", c.message);
    }
}

// A PNG chunk's CRC, for fixtures whose header is rewritten.
std::uint32_t crc32_of(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFU;
    for (const char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int k = 0; k < 8; ++k) crc = crc & 1U ? (crc >> 1) ^ 0xEDB88320U : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFU;
}

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// A PNG whose header claims cols x rows (its CRC made right again).
std::string png_claiming(std::string png, std::uint32_t cols, std::uint32_t rows) {
    png.replace(16, 8, be32(cols) + be32(rows));
    return png.replace(29, 4, be32(crc32_of(png.substr(12, 17))));
}

// A JPEG whose frame header claims cols x rows.
std::string jpeg_claiming(std::string jpeg, int cols, int rows) {
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        const auto m = static_cast<unsigned char>(jpeg[i + 1]);
        if (jpeg[i] == '\xff' && (m == 0xC0 || m == 0xC2)) {
            jpeg[i + 5] = static_cast<char>(rows >> 8);
            jpeg[i + 6] = static_cast<char>(rows);
            jpeg[i + 7] = static_cast<char>(cols >> 8);
            jpeg[i + 8] = static_cast<char>(cols);
            break;
        }
    }
    return jpeg;
}

std::string replaced(std::string bytes, const std::string& from, const std::string& to) {
    const std::size_t at = bytes.find(from);
    return at == std::string::npos ? bytes : bytes.replace(at, from.size(), to);
}

// The offset of the 12-byte directory entry of tag in a little-endian TIFF's first directory,
// or npos.
std::size_t tiff_entry(const std::string& tiff, int tag) {
    const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(tiff[i])); };
    if (tiff.size() < 8 || tiff[0] != 'I') return std::string::npos;
    const std::size_t directory = byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24;
    const std::size_t count = byte(directory) | byte(directory + 1) << 8;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = directory + 2 + 12 * i;
        if ((byte(at) | byte(at + 1) << 8) == static_cast<std::size_t>(tag)) return at;
    }
    return std::string::npos;
}

// Where the first value of tag's entry in a little-endian TIFF's first directory is: in the
// entry itself when its values fit four bytes, else where the entry points.
std::size_t tiff_values(const std::string& tiff, int tag) {
    const std::size_t entry = tiff_entry(tiff, tag);
    if (entry == std::string::npos) return entry;
    const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(tiff[i])); };
    const std::size_t type = byte(entry + 2) | byte(entry + 3) << 8;
    const std::size_t count = byte(entry + 4) | byte(entry + 5) << 8 | byte(entry + 6) << 16;
    if (count * (type == 3 ? 2 : 4) <= 4) return entry + 8;
    return byte(entry + 8) | byte(entry + 9) << 8 | byte(entry + 10) << 16 | byte(entry + 11) << 24;
}

// A little-endian 32-bit value written at offset at.
std::string with_word(std::string tiff, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) tiff[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
    return tiff;
}

// The other formats, damaged: every truncation, claims far beyond the data, broken checksums
// and markers. Each names its format.
TEST(BadInput, DamagedImagesOfEveryFormat) {
    sample_image colour{21, 13, 3, {}};
    for (int i = 0; i < 21 * 13; ++i)
        colour.samples.insert(colour.samples.end(),
                              {static_cast<std::uint16_t>(i % 251), static_cast<std::uint16_t>(i % 7 * 30),
                               static_cast<std::uint16_t>(i / 21 * 19)});
    sample_image rgba{9, 5, 4, {}};
    for (int i = 0; i < 9 * 5; ++i)
        rgba.samples.insert(rgba.samples.end(), {200, static_cast<std::uint16_t>(i), 9,
                                                 static_cast<std::uint16_t>(i * 5)});
    sample_image bits{40, 30, 1, {}};
    for (int i = 0; i < 40 * 30; ++i) bits.samples.push_back(static_cast<std::uint16_t>((i / 7 + i / 40) % 2));
#ifdef QUORVEC_WITH_TIFF
    const bool tiff = true;
#else
    const bool tiff = false;
#endif
#ifdef QUORVEC_WITH_WEBP
    const bool webp = true;
#else
    const bool webp = false;
#endif
    const tiff_layout tiled_lzw{16, 16, 2, false, tiff_compression::lzw};
    const tiff_layout planes{0, 0, 4, true};
    const struct {
        const char* name;
        bool available;
        std::string image;
    } images[] = {
        {"PAM", true, encode_pam(rgba, "RGB_ALPHA", 255)},
        {"PNG", true, encode_png(colour, 8)},
        {"PNG", true, encode_png(rgba, 16, false, true)},
        {"JPEG", true, encode_jpeg(colour, 80)},
        {"JPEG", true, encode_jpeg(colour, 80, true)},
        {"TIFF", tiff, encode_tiff(bits, 1)},
        {"TIFF", tiff, encode_tiff(colour, 16)},
        {"TIFF", tiff, encode_tiff_as(colour, 8, tiled_lzw)},
        {"TIFF", tiff, encode_tiff_as(colour, 16, planes)},
        {"WebP", webp, encode_webp(rgba)},
    };
    for (const auto& image : images) {
        if (!image.available) continue;
        SCOPED_TRACE(image.name);
        ASSERT_EQ(convert({}, image.image).status, 0);
        const std::string prefix = std::string(image.name) + ": ";
        // Every cut in the headers and the last bytes, and a hundred or so in between.
        const std::size_t size = image.image.size();
        const std::size_t stride = size / 100 + 1;
        for (std::size_t n = 1; n < size; n += n < 64 || n + 16 >= size ? 1 : stride) {
            SCOPED_TRACE("cut to " + std::to_string(n) + " bytes");
            const run_result r = convert({}, image.image.substr(0, n));
            expect_refused(r, "quorvec", n < 2 ? "" : prefix.c_str());
            // A plain statement, without the library's function names.
            EXPECT_EQ(r.err.find("TIFF: TIFF"), std::string::npos) << r.err;
        }
    }

    sample_image wide_row{20000, 20000, 3, std::vector<std::uint16_t>(60000, 7)};
    std::vector<bad_image> cases = {
        {"PAM huge claim", {}, "P7\nWIDTH 30000\nHEIGHT 30000\nDEPTH 3\nMAXVAL 255\nENDHDR\n" +
                                  std::string(3000, 'x'),
         "PAM: truncated pixel data"},
        {"PAM beyond the limits", {}, "P7\nWIDTH 65536\nHEIGHT 65536\nDEPTH 1\nMAXVAL 1\nENDHDR\n",
         "PAM: image too large: 65536 x 65536 pixels"},
        {"PAM depth", {}, "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n..",
         "PAM: tuple type RGB needs depth 3, not 2"},
        {"PAM tuple type", {}, "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n",
         "PAM: tuple type 'CMYK' is not read"},
        {"PAM sample above maxval", {}, "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 9\nENDHDR\n\x0a",
         "PAM: sample value 10 is above maxval 9"},
        {"PNG huge claim", {}, png_claiming(encode_png(colour, 8), 30000, 30000), "PNG: "},
        {"PNG huge interlaced claim", {}, png_claiming(encode_png(colour, 8, false, true), 30000, 30000),
         "PNG: truncated image: 30000 x 30000 pixels cannot fit"},
        {"PNG beyond the limits", {}, png_claiming(encode_png(colour, 8), 65536, 65536),
         "PNG: image too large: 65536 x 65536 pixels"},
        // One row of a hundred million pixels: libpng's row buffers, as wide as the claim,
        // must wait until the size is known to be drawable.
        {"PNG one huge row", {}, png_claiming(encode_png(rgba, 16), 100000000, 1),
         "highest x coordinate 99999999 is above 32767"},
        {"PNG one huge row drawable", {"-kvf", "-aspect", "1e-5"},
         png_claiming(encode_png(rgba, 16), 100000000, 1),
         "PNG: truncated image: 100000000 x 1 pixels cannot fit"},
        {"PNG one huge interlaced row", {},
         png_claiming(encode_png(rgba, 16, false, true), 100000000, 1),
         "PNG: truncated image: 100000000 x 1 pixels cannot fit"},
        // A text chunk claiming 1.5 GB in a file of a few hundred bytes.
        {"PNG huge chunk", {}, encode_png(colour, 8).insert(33, "\x5a\x00\x84\x25tEXtdate"s),
         "PNG: tEXt: chunk data is too large"},
        {"PNG checksum", {}, replaced(encode_png(colour, 8), "IDAT", "IDAu"), "PNG: "},
        {"PNG header checksum", {}, [&] {
             std::string png = encode_png(colour, 8);
             png[29] = static_cast<char>(png[29] ^ 1);
             return png;
         }(), "PNG: IHDR: CRC error"},
        {"JPEG huge claim", {}, jpeg_claiming(encode_jpeg(colour, 80), 30000, 30000),
         "JPEG: damaged image: premature end of data segment"},
        {"JPEG huge progressive claim", {}, jpeg_claiming(encode_jpeg(colour, 80, true), 30000, 30000),
         "JPEG: truncated image: 30000 x 30000 pixels cannot fit"},
        {"JPEG huge claim, a scan per component", {},
         jpeg_claiming(encode_jpeg(colour, 80, false, true), 30000, 30000),
         "JPEG: truncated image: 30000 x 30000 pixels cannot fit"},
        {"JPEG unsupported process", {}, replaced(encode_jpeg(colour, 80), "\xff\xc0", "\xff\xc3"),
         "JPEG: unsupported JPEG process"},
        {"JPEG no image", {}, "\xff\xd8\xff\xd9", "JPEG: "},
        {"JPEG CMYK", {}, encode_jpeg(rgba, 80), "JPEG: CMYK images are not read"},
    };
    if (tiff) {
        cases.push_back({"TIFF huge claim", {}, encode_tiff(wide_row, 8, false, 1), "TIFF: "});
        cases.push_back({"TIFF bad directory offset", {},
                         encode_tiff(colour, 8).replace(4, 4, "\xff\xff\xff\x7f"), "TIFF: "});
        // Four samples a pixel, photometric interpretation 5 (separated, CMYK).
        std::string cmyk = encode_tiff(rgba, 8);
        const std::size_t photometric = tiff_entry(cmyk, 262);
        ASSERT_NE(photometric, std::string::npos);
        cmyk[photometric + 8] = 5;
        cases.push_back({"TIFF CMYK", {}, cmyk, "TIFF: CMYK images are not read"});
        std::string logluv = cmyk;
        logluv.replace(photometric + 8, 2, "\x4c\x80");  // 32844
        cases.push_back({"TIFF LogLuv", {}, logluv, "TIFF: LogLuv images are not read"});
        // Sample format 3 (floating point) in place of the last tag, the planar configuration.
        std::string floating = encode_tiff(colour, 8);
        const std::size_t planar = tiff_entry(floating, 284);
        ASSERT_NE(planar, std::string::npos);
        floating.replace(planar, 2, "\x53\x01");
        floating[planar + 8] = 3;
        cases.push_back({"TIFF floating point", {}, floating,
                         "TIFF: only unsigned integer samples are read"});

        // Tiles and planes whose data is not all there.
        const std::string tiled = encode_tiff_as(colour, 8, tiled_lzw);
        cases.push_back({"TIFF tile offset past the end", {},
                         with_word(tiled, tiff_values(tiled, 324) + 4, 0x7fffff00),
                         "TIFF: truncated image: tile 1 runs past the end of the file"});
        cases.push_back({"TIFF tile cut short", {}, with_word(tiled, tiff_values(tiled, 325), 40),
                         "not terminated with EOI code"});
        const std::string planar_strips = encode_tiff_as(colour, 16, planes);
        cases.push_back({"TIFF plane's strip past the end", {},
                         with_word(planar_strips, tiff_values(planar_strips, 273) + 4 * 5, 0x7fffff00),
                         "TIFF: truncated image: strip 5 runs past the end of the file"});
        // 8192 x 8192 pixels in one tile claimed for a tile of a few hundred bytes: its memory
        // (192 MB) is not touched before the data is decoded.
        std::string huge_tile = encode_tiff_as(colour, 8, tiff_layout{32, 48, 2, false, tiff_compression::lzw});
        for (const int tag : {256, 257, 322, 323}) {
            const std::size_t at = tiff_entry(huge_tile, tag);
            ASSERT_NE(at, std::string::npos);
            huge_tile = with_word(huge_tile, at + 8, 8192);  // a SHORT or a LONG
        }
        cases.push_back({"TIFF huge tile claimed", {}, huge_tile, "TIFF: "});
        // A Group 3 strip with codes that no row can have.
        std::string fax = encode_tiff_as(bits, 1, tiff_layout{0, 0, 30, false, tiff_compression::group3});
        fax.replace(12, 8, std::string(8, '\x01'));
        cases.push_back({"TIFF fax with a bad code", {}, fax, "TIFF: bad code word at line"});
    }
    if (webp) {
        // The lossless stream's signature byte follows the chunk's name and size.
        cases.push_back({"WebP bad signature byte", {}, encode_webp(rgba).replace(20, 1, "\x2e"),
                         "WebP: "});
        cases.push_back({"WebP short of its RIFF size", {}, encode_webp(rgba) + "", "WebP: "});
        cases.back().input.replace(4, 1, "\x7f");
        // The lossless header's 14-bit width and height minus one, all ones: libwebp takes the
        // memory for the picture before it meets the damage in its pixels, so within the cap
        // the claim is what the message shows. (Not under the sanitizers: their shadow of so
        // large a reservation is itself resident.)
#if !defined(__SANITIZE_ADDRESS__)
        std::string huge =
            encode_webp(sample_image{64, 64, 3, std::vector<std::uint16_t>(64 * 64 * 3, 40)});
        huge.replace(21, 3, "\xff\xff\xff");
        huge[24] = static_cast<char>(huge[24] | 0x0f);
        cases.push_back({"WebP huge lossless claim", {}, huge,
                         "WebP: out of memory: decoding a 16384 x 16384 image takes 1792 MB"});
#endif
    }
    // A build without the optional libraries says what it lacks.
    if (!tiff)
        cases.push_back({"TIFF without libtiff", {}, "II*\0\x08\0\0\0"s,
                         "TIFF input needs quorvec built with libtiff"});
    if (!webp)
        cases.push_back({"WebP without libwebp", {}, "RIFF\x04\0\0\0WEBP"s,
                         "WebP input needs quorvec built with libwebp"});
    for (const bad_image& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(convert(c.args, c.input), "quorvec", c.message);
    }
}

// A decoder's warning is not a failure, and names the input as its errors do.
TEST(BadInput, DecoderWarningsNameTheInput) {
    sample_image colour{8, 6, 3, std::vector<std::uint16_t>(8 * 6 * 3, 90)};
    // An ancillary chunk with a bad checksum, after the header chunk.
    const std::string png = encode_png(colour, 8).insert(33, "\0\0\0\x01tEXtx\0\0\0\0"s);
    // Bytes that are not a marker before the end of the image.
    std::string jpeg = encode_jpeg(colour, 80);
    jpeg.insert(jpeg.size() - 2, std::string(16, '\x01'));
    struct warned {
        const char* name;
        std::string image;
        const char* warning;
    };
    std::vector<warned> cases = {
        {"PNG", png, "PNG: warning: tEXt: CRC error"},
        {"JPEG", jpeg, "JPEG: warning: corrupt JPEG data: "},
    };
#ifdef QUORVEC_WITH_TIFF
    // A tag libtiff does not know (in place of one with a default).
    std::string tiff = encode_tiff(colour, 8);
    const std::size_t planar = tiff_entry(tiff, 284);
    ASSERT_NE(planar, std::string::npos);
    tiff.replace(planar, 2, "\xe8\xfd");
    cases.push_back({"TIFF", tiff, "TIFF: warning: unknown field with tag 65000"});
    // A 1-D fax strip that ends early: libtiff decodes what there is and warns, row by row.
    sample_image bits{40, 30, 1, {}};
    for (int i = 0; i < 40 * 30; ++i) bits.samples.push_back(static_cast<std::uint16_t>((i / 7 + i / 40) % 2));
    std::string fax = encode_tiff_as(bits, 1, tiff_layout{0, 0, 30, false, tiff_compression::group3});
    const std::size_t count = tiff_entry(fax, 279);
    ASSERT_NE(count, std::string::npos);
    fax[count + 8] = static_cast<char>(static_cast<unsigned char>(fax[count + 8]) / 2);
    fax[count + 9] = 0;
    cases.push_back({"TIFF fax", fax, "TIFF: warning: premature EOL at line"});
#endif
    for (const warned& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp_file(c.image, "warned");
        for (const auto& [args, name] :
             {std::pair{std::vector<std::string>{}, "standard input"s},
              std::pair{std::vector<std::string>{path}, path}}) {
            const run_result r = run_program(quorvec_path(), args, c.image);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("quorvec: " + name + ": " + c.warning), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("TIFF: warning: TIFF"), std::string::npos) << r.err;
        }
    }
}

// Memory follows the data actually read, not the size a header claims.
// Claims that the drawing formats could hold, on files that hold almost nothing: the pixels
// are read and found missing without taking memory for the claim.
TEST(BadInput, HugeClaimsOnSmallInputs) {
    const std::vector<bad_image> cases = {
        {"colour", {}, "P6 32767 32767 255\n\x01\x02\x03"s, "truncated pixel data"},
        {"16-bit", {"-kvf"}, "P6 30000 30000 65535\n\x01\x02\x03\x04\x05\x06\x07"s,
         "truncated pixel data"},
        {"grey", {}, "P5 32767 32767 65535\n" + std::string(1000, '\x01'), "truncated pixel data"},
        {"plain", {}, "P3 32767 32767 255\n1 2 3 4 5 6\n", "truncated pixel data"},
        {"bitmap", {"-poly"}, "P4 32767 32767\n" + std::string(5000, '\x55'), "truncated"},
        {"one huge row", {"-kvf", "-aspect", "1e-5"},
         "P4 2147483647 1\n" + std::string(100, '\xff'), "truncated"},
        {"plain bitmap", {}, "P1 32767 32767\n1010", "truncated pixel data"},
        {"one huge PAM row", {"-kvf", "-aspect", "1e-5"},
         "P7\nWIDTH 400000000\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\nENDHDR\n" + std::string(100, '\x01'),
         "PAM: truncated pixel data"},
    };
    for (const bad_image& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(convert(c.args, c.input), "quorvec", c.message);
    }
    // Eight megabytes of samples under a claim of a gigapixel: the store keeps the bytes read,
    // and grows no faster than doubling them.
    const std::string data(8 << 20, '\x42');
    const run_result r = convert({}, "P6 32767 32767 255\n" + data);
    expect_refused(r, "quorvec", "truncated pixel data", small_run_kb + 2 * 8 * 1024);
}

// An image too large for the chosen format is refused on its header, before any pixel is read
// (and so before any memory is taken for them), whether or not its pixels are all there.
TEST(BadInput, OversizedImagesRefusedOnTheirHeader) {
    const std::vector<bad_image> cases = {
        {"wide", {}, "P4 50000 8000\n" + std::string(50000 / 8 * 100, '\0'),
         "image too large for a slide file: highest x coordinate 49999 is above 32767"},
        {"one huge column", {}, "P5 1 2147483647 255\n" + std::string(100, '\x7f'),
         "image too large for a slide file: highest y coordinate 2147483646 is above 32767"},
        {"tall for KVF", {"-kvf"}, "P6 46340 46340 255\n\x01\x02\x03"s,
         "image too large for a KVF file: scaled highest x coordinate 46340 is above 32767"},
    };
    for (const bad_image& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(convert(c.args, c.input), "quorvec", c.message);
    }
}

// The drawing limits fall on the highest coordinate: 32767 fits a 16-bit word read as signed.
// Bitmaps keep these inputs small.
TEST(BadInput, DimensionsAtAndBeyondTheDrawingLimits) {
    const auto bitmap = [](int cols, int rows) {
        const std::size_t row_bytes = (static_cast<std::size_t>(cols) + 7) / 8;
        return "P4 " + std::to_string(cols) + " " + std::to_string(rows) + "\n" +
               std::string(row_bytes * static_cast<std::size_t>(rows), '\x80');
    };
    const struct {
        std::vector<std::string> args;
        int cols, rows;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {{}, 1, 32768, nullptr},
        {{}, 1, 32769, "image too large for a slide file: highest y coordinate 32768 is above"},
        {{"-poly"}, 32767, 1, nullptr},
        {{"-poly"}, 1, 32767, nullptr},
        {{"-kvf"}, 1, 32767, nullptr},
        {{"-kvf"}, 32768, 1, "image too large for a KVF file: scaled highest x coordinate 32768"},
        {{"-kvf", "-aspect", "2"}, 16383, 1, nullptr},
        {{"-kvf", "-aspect", "2"}, 16384, 1, "scaled highest x coordinate 32768 is above 32767"},
        {{"-kvf", "-aspect", "0.5"}, 65535, 1, nullptr},
        {{"-kvf", "-aspect", "0.5"}, 65536, 1, "scaled highest x coordinate 32768 is above"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " " + std::to_string(c.cols) + " x " +
                     std::to_string(c.rows));
        const run_result r = convert(c.args, bitmap(c.cols, c.rows));
        if (c.error == nullptr) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_FALSE(r.out.empty());
        } else {
            // The image is read whole before the writer refuses it: 6 bytes a pixel.
            const long pixels_kb = static_cast<long>(c.cols) * c.rows * 6 / 1024;
            expect_refused(r, "quorvec", c.error, small_run_kb + pixels_kb);
        }
    }
}

TEST(BadInput, NamesThatAreNotImages) {
    const std::string folder = std::filesystem::temp_directory_path().string();
    expect_refused(run_capped(quorvec_path(), {folder}), "quorvec",
                   "error reading input: Is a directory");
    expect_refused(run_capped(quorvec_path(), {"-poly", "/nonexistent/image.ppm"}), "quorvec",
                   "cannot open '/nonexistent/image.ppm': No such file or directory");
    expect_refused(run_capped(quorvec_path(), {""}), "quorvec", "cannot open ''");
    expect_refused(run_capped(quorvec_path(), {}, ""), "quorvec", "empty input: no image");
    expect_refused(run_capped(quorvec_path(), {"-kvf", "-"}, ""), "quorvec",
                   "empty input: no image");
}

// A drawing larger than the output buffer fails while it is being written, not only at the end.
TEST(BadInput, FullOutputDevice) {
    std::vector<pixel> pixels;
    for (int i = 0; i < 400 * 300; ++i)
        pixels.push_back(i % 2 == 0 ? pixel{255, 0, 0} : pixel{255, 255, 0});
    const std::string image = make_ppm(400, 300, 255, pixels);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-poly"},
          std::vector<std::string>{"-kvf"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const run_result r = run_capped(quorvec_path(), args, image, "/dev/full");
        expect_refused(r, "quorvec",
                       "error writing the drawing to standard output: No space left on device");
    }
}

// A pipeline whose reader has gone is a failed write like any other, not a silent death by
// SIGPIPE: the drawing is larger than every buffer on the way.
TEST(BadInput, ReaderGoneAway) {
    std::vector<pixel> pixels;
    for (int i = 0; i < 400 * 300; ++i)
        pixels.push_back(i % 3 == 0 ? pixel{0, 0, 255} : pixel{0, 255, 0});
    const std::string image = make_ppm(400, 300, 255, pixels);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-kvf"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const run_result r = run_into_closed_pipe(quorvec_path(), args, image);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("quorvec: error writing the drawing to standard output: Broken pipe"),
                  std::string::npos)
            << r.err;
    }
    // The viewer too, for each of its outputs.
    const std::string huge = slide_header(32767, 32767) + le16(0xFC00);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-svg"},
          std::vector<std::string>{"-png"}, std::vector<std::string>{"-palette", "-scale", "100"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const run_result r = run_into_closed_pipe(quorvec_view_path(), args, huge);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("quorvec-view: error writing to standard output: Broken pipe"),
                  std::string::npos)
            << r.err;
    }
}

// The viewer checks a whole drawing before it draws, so a damaged one that claims a huge
// picture is refused without taking the memory for it.

TEST(BadInput, ViewerRefusesDamagedDrawingsWithinSmallMemory) {
    const std::string kvf = kvf_header();
    const std::string far_solid = kvf_solid(0, 32767, 32767, 0);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string drawing;
        const char* message;
    } cases[] = {
        {"huge slide without its end", {}, slide_header(32767, 32767) + le16(0xFF01) +
                                               le16(0) + le16(0) + le16(32767) + le16(32767),
         "missing end marker"},
        {"huge slide, svg", {"-svg"}, slide_header(32767, 32767) + le16(0xFB00), "unknown"},
        {"huge slide, scaled", {"-scale", "100"},
         slide_header(32767, 32767) + le16(32768) + le16(0xFC00), "unknown command word"},
        {"huge kvf without its end", {}, kvf + "\x88\x01\0"s + far_solid, "missing end marker"},
        {"huge kvf, then junk", {"-scale", "100"}, kvf + far_solid + "\x0c", "unknown item code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(run_capped(quorvec_view_path(), c.args, c.drawing), "quorvec-view",
                       c.message);
    }
    const std::string folder = std::filesystem::temp_directory_path().string();
    expect_refused(run_capped(quorvec_view_path(), {folder}), "quorvec-view",
                   "Is a directory");
}

// The largest picture a drawing can claim, from a 33-byte slide that is the drawing of an
// all-background image: rendered a band at a time, in a few megabytes whatever the size.
TEST(BadInput, ViewerRendersTheLargestPictureInSmallMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space cap";
#else
    if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
    const std::string empty = slide_header(32767, 32767) + le16(0xFC00);
    ASSERT_EQ(empty.size(), 33U);
    const run_result r = run_capped(quorvec_view_path(), {}, empty, "/dev/null", 64);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_LT(r.max_rss_kb, 64 * 1024);
#endif
}

// Running out of memory is a message and status 1, whatever allocation fails: reading the file,
// indexing its shapes or the picture's band. A million vectors (8 MB) under caps from too small
// to enough, each vector one unit of a 1000 x 1000 picture.
TEST(BadInput, ViewerOutOfMemoryIsAMessage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space cap";
#else
    if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
    std::string drawing = slide_header(999, 999) + le16(0xFF01);
    drawing.reserve(drawing.size() + 8 * 1000000 + 2);
    for (int i = 0; i < 1000000; ++i) {
        const std::string end = le16(i % 1000) + le16(i / 1000);
        drawing += end + end;
    }
    drawing += le16(0xFC00);
    const std::string path = temp_file(drawing, "many.sld");
    for (const long cap_mb : {8L, 12L, 20L, 28L, 64L}) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{path}, std::vector<std::string>{"-svg", path},
              std::vector<std::string>{"-dump", path}}) {
            SCOPED_TRACE(std::to_string(cap_mb) + " MB " + testing::PrintToString(args));
            const run_result r = run_capped(quorvec_view_path(), args, {}, "/dev/null", cap_mb);
            if (r.status != 0) {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "quorvec-view: out of memory\n");
            }
            // The file alone takes most of the smallest cap.
            if (cap_mb == 8) {
                EXPECT_EQ(r.status, 1);
            }
            if (cap_mb >= 64) {
                EXPECT_EQ(r.status, 0) << r.err;
            }
        }
    }
#endif
}

// A PNG chunk of type and data, its CRC right (or wrong when bad_crc).
std::string png_chunk(const std::string& type, const std::string& data, bool bad_crc = false) {
    const std::string body = type + data;
    return be32(static_cast<std::uint32_t>(data.size())) + body +
           be32(crc32_of(body) ^ (bad_crc ? 1U : 0U));
}

// A one-pixel grey PNG, with extra chunks before and after its image data.
std::string one_pixel_png(const std::string& before, const std::string& after) {
    const std::string header = be32(1) + be32(1) + "\x08\x00\x00\x00\x00"s;
    const std::string data = "\x78\x01\x01\x02\x00\xfd\xff\x00\x80\x00\x82\x00\x81"s;
    return "\x89PNG\r\n\x1a\n"s + png_chunk("IHDR", header) + before + png_chunk("IDAT", data) +
           after + png_chunk("IEND", "");
}

std::string deflated(const std::string& text) {
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 9);
    out.resize(size);
    return out;
}

// Chunks of text the converter has no use for, each inflating to almost libpng's limit of a
// chunk's memory: skipped unread, they take neither memory nor a warning, wherever they are.
TEST(BadInput, CompressedTextChunksAreSkippedUnread) {
    const std::string text = deflated(std::string(7999000, 'a'));
    const std::string reference = convert({}, one_pixel_png("", "")).out;
    ASSERT_FALSE(reference.empty());
    const struct {
        const char* name;
        std::string chunk;
    } cases[] = {
        {"zTXt", png_chunk("zTXt", "key\0\0"s + text)},
        {"iTXt", png_chunk("iTXt", "key\0\1\0\0\0"s + text)},
        {"iCCP", png_chunk("iCCP", "profile\0\0"s + text)},
    };
    for (const auto& c : cases) {
        std::string many;
        for (int i = 0; i < 40; ++i) many += c.chunk;
        for (const bool after : {false, true}) {
            SCOPED_TRACE(c.name + (after ? " after the image data"s : " before it"s));
            const run_result r =
                convert({"-quiet"}, after ? one_pixel_png("", many) : one_pixel_png(many, ""));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, reference);
            EXPECT_LT(r.max_rss_kb, small_run_kb);
        }
    }
}

std::string deflated_at(const std::string& raw, int level) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), level);
    out.resize(size);
    return out;
}

// A 16384 x 16384 interlaced bitmap through a two-colour palette (805 MB of colour once
// expanded), whose image data decodes to just the first rows of its first passes.
TEST(BadInput, InterlacedPngMemoryFollowsTheImageData) {
    const std::string header = be32(16384) + be32(16384) + "\x01\x03\x00\x00\x01"s;
    const std::string start = "\x89PNG\r\n\x1a\n"s + png_chunk("IHDR", header) +
                              png_chunk("PLTE", "\0\0\0\xff\xff\xff"s);
    // Highly compressed: 4 KB of image data, padded out to what the size rule wants by a
    // private chunk, which is not image data.
    const std::string zeros(8 << 20, '\0');
    const std::string padded = start + png_chunk("prVt", std::string(32000, '\0')) +
                               png_chunk("IDAT", deflated_at(zeros, 9)) + png_chunk("IEND", "");
    expect_refused(convert({}, padded), "quorvec",
                   "PNG: truncated image: 16384 x 16384 pixels cannot fit");
    // Stored: enough image data for the size rule, which decodes to 155 rows of the first pass.
    const std::string stored = start + png_chunk("IDAT", deflated_at(std::string(40000, '\0'), 0)) +
                               png_chunk("IEND", "");
    expect_refused(convert({}, stored), "quorvec", "PNG: not enough image data");
}

// An input's warnings: the first ten, then a count of the rest; none with -quiet.
TEST(BadInput, WarningsAreCappedPerInput) {
    std::string damaged;
    for (int i = 0; i < 25; ++i) damaged += png_chunk("tEXt", "", true);
    const std::string path = temp_file(one_pixel_png(damaged, ""), "damaged.png");
    const run_result r = run_program(quorvec_path(), {path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected;
    for (int i = 0; i < 10; ++i) expected += "quorvec: " + path + ": PNG: warning: tEXt: CRC error\n";
    expected += "quorvec: " + path + ": PNG: 15 more warnings\n";
    EXPECT_EQ(r.err.substr(0, expected.size()), expected);
    EXPECT_EQ(r.err.find("warning", expected.size()), std::string::npos) << r.err;
    const run_result piped = run_program(quorvec_path(), {}, read_file(path));
    EXPECT_NE(piped.err.find("quorvec: standard input: PNG: 15 more warnings\n"), std::string::npos)
        << piped.err;
    const run_result quiet = run_program(quorvec_path(), {"-quiet", path});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

// A progressive JPEG of a flat 16 x 16 grey image: its DC scan, then the same first scan of
// every AC coefficient ac_scans times (valid, since each finds the coefficients still zero).
std::string jpeg_of_scans(int ac_scans) {
    const auto segment = [](unsigned char marker, const std::string& data) {
        const std::size_t length = data.size() + 2;
        return "\xff"s + static_cast<char>(marker) + static_cast<char>(length >> 8) +
               static_cast<char>(length & 0xff) + data;
    };
    std::string jpeg = "\xff\xd8"s + segment(0xDB, "\0"s + std::string(64, '\1'));
    jpeg += segment(0xC2, "\x08\x00\x10\x00\x10\x01\x01\x11\x00"s);
    // DC table 0: difference category 0 only, coded "0"; AC table 0: a run of 4 to 7 blocks
    // without coefficients, coded "0".
    jpeg += segment(0xC4, "\x00\x01"s + std::string(15, '\0') + "\x00"s);
    jpeg += segment(0xC4, "\x10\x01"s + std::string(15, '\0') + "\x20"s);
    jpeg += segment(0xDA, "\x01\x01\x00\x00\x00\x00"s) + "\x0f"s;  // four blocks' "0", padding
    const std::string ac = segment(0xDA, "\x01\x01\x00\x01\x3f\x00"s) + "\x1f"s;  // run of 4
    for (int i = 0; i < ac_scans; ++i) jpeg += ac;
    return jpeg + "\xff\xd9"s;
}

// Arithmetic coding is read; 12-bit samples are refused by name.
TEST(BadInput, JpegCodingsReadOrRefusedByName) {
    sample_image colour{21, 13, 3, {}};
    for (int i = 0; i < 21 * 13 * 3; ++i) colour.samples.push_back(static_cast<std::uint16_t>(i * 37 % 256));
    const run_result huffman = convert({"-kvf"}, encode_jpeg(colour, 90));
    ASSERT_EQ(huffman.status, 0) << huffman.err;
    for (const bool progressive : {false, true}) {
        const run_result arithmetic = convert({"-kvf"}, encode_jpeg(colour, 90, progressive, false, true));
        EXPECT_EQ(arithmetic.status, 0) << arithmetic.err;
        EXPECT_EQ(arithmetic.out, huffman.out);
    }
    // The frame header of a 12-bit image (extended sequential, precision 12).
    std::string deep = encode_jpeg(colour, 90);
    const std::size_t frame = deep.find("\xff\xc0"s);
    ASSERT_NE(frame, std::string::npos);
    deep[frame + 1] = '\xc1';
    deep[frame + 4] = 12;
    expect_refused(convert({}, deep), "quorvec", "JPEG: ");
    const run_result r = convert({}, deep);
    EXPECT_NE(r.err.find("12"), std::string::npos) << r.err;
}

#ifdef QUORVEC_WITH_TIFF
std::string le32_of(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

// A little-endian TIFF directory of (tag, value) entries, each a LONG (a SHORT for the tags
// that must be one), sorted, and the offset of the next directory.
std::string tiff_directory(std::vector<std::pair<int, std::uint32_t>> entries, std::uint32_t next) {
    std::sort(entries.begin(), entries.end());
    std::string out = le16(static_cast<int>(entries.size()));
    for (const auto& [tag, value] : entries) {
        const bool word = tag == 258 || tag == 259 || tag == 262 || tag == 277;
        out += le16(tag) + le16(word ? 3 : 4) + le32_of(1) +
               (word ? le16(static_cast<int>(value)) + le16(0) : le32_of(value));
    }
    return out + le32_of(next);
}

// The entries of a one-strip 8-bit grey image of cols x rows.
std::vector<std::pair<int, std::uint32_t>> grey_entries(std::uint32_t cols, std::uint32_t rows,
                                                         int compression, std::uint32_t strip,
                                                         std::uint32_t strip_bytes) {
    return {{256, cols}, {257, rows}, {258, 8}, {259, static_cast<std::uint32_t>(compression)},
            {262, 1}, {273, strip}, {277, 1}, {278, rows}, {279, strip_bytes}};
}

// Only the first directory is read, a strip is decoded only as far as the image takes, and every
// message of libtiff's comes named (old-style JPEG among them) and capped.
TEST(BadInput, HostileTiffFiles) {
    const std::size_t directory_bytes = 2 + 9 * 12 + 4;
    // A 1 x 1 grey image, then 20,000 more directories of 30000 x 30000 images.
    std::string chained = "II*\0"s + le32_of(8);
    constexpr std::uint32_t more = 20000;
    const auto pixel_at = static_cast<std::uint32_t>(8 + directory_bytes * (more + 1));
    for (std::uint32_t i = 0; i <= more; ++i) {
        const std::uint32_t side = i == 0 ? 1 : 30000;
        const auto next = i < more ? static_cast<std::uint32_t>(8 + directory_bytes * (i + 1)) : 0;
        chained += tiff_directory(grey_entries(side, side, 1, pixel_at, side * side), next);
    }
    chained += '\x80';
    const std::string single =
        "II*\0"s + le32_of(8) +
        tiff_directory(grey_entries(1, 1, 1, static_cast<std::uint32_t>(8 + directory_bytes), 1), 0) +
        '\x80';
    const run_result reference = convert({"-quiet"}, single);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const run_result r = convert({"-quiet"}, chained);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, reference.out);
    EXPECT_LT(r.max_rss_kb, small_run_kb);

    // A deflate strip of a 1 x 1 image that would inflate to 64 MB (made a block at a time: a
    // large buffer here would count in the child's peak).
    std::string bomb;
    {
        z_stream z{};
        deflateInit(&z, 9);
        const std::string zeros(1 << 16, '\0');
        std::string out(1 << 16, '\0');
        for (int block = 0; block <= 1024; ++block) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
            z.avail_in = block < 1024 ? static_cast<uInt>(zeros.size()) : 0;
            do {
                z.next_out = reinterpret_cast<Bytef*>(out.data());
                z.avail_out = static_cast<uInt>(out.size());
                deflate(&z, block < 1024 ? Z_NO_FLUSH : Z_FINISH);
                bomb.append(out.data(), out.size() - z.avail_out);
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
    }
    const run_result inflated = convert(
        {"-quiet"}, "II*\0"s + le32_of(8) +
                        tiff_directory(grey_entries(1, 1, 8, static_cast<std::uint32_t>(8 + directory_bytes),
                                                    static_cast<std::uint32_t>(bomb.size())),
                                       0) +
                        bomb);
    EXPECT_EQ(inflated.status, 0) << inflated.err;
    EXPECT_LT(inflated.max_rss_kb, small_run_kb);

    // Old-style JPEG (compression 6), its data a JPEG stream.
    sample_image grey{16, 16, 1, std::vector<std::uint16_t>(256, 128)};
    const std::string jpeg = encode_jpeg(grey, 90);
    auto entries = grey_entries(16, 16, 6, static_cast<std::uint32_t>(8 + directory_bytes + 24),
                                static_cast<std::uint32_t>(jpeg.size()));
    entries.emplace_back(513, static_cast<std::uint32_t>(8 + directory_bytes + 24));
    entries.emplace_back(514, static_cast<std::uint32_t>(jpeg.size()));
    const run_result old_jpeg =
        convert({}, "II*\0"s + le32_of(8) + tiff_directory(entries, 0) + jpeg);
    EXPECT_TRUE(old_jpeg.status == 0 || (old_jpeg.status == 1 && old_jpeg.out.empty()))
        << old_jpeg.err;
    for (std::size_t at = 0; at < old_jpeg.err.size(); at = old_jpeg.err.find('\n', at) + 1)
        EXPECT_EQ(old_jpeg.err.compare(at, 9, "quorvec: "), 0) << old_jpeg.err;

    // 4000 tags libtiff does not know: ten warnings, then their count.
    auto unknown = grey_entries(1, 1, 1, static_cast<std::uint32_t>(8 + 2 + 4009 * 12 + 4), 1);
    for (int i = 0; i < 4000; ++i) unknown.emplace_back(60000 + i, 7);
    const run_result warned =
        convert({}, "II*\0"s + le32_of(8) + tiff_directory(unknown, 0) + '\x80');
    EXPECT_EQ(warned.status, 0) << warned.err;
    EXPECT_NE(warned.err.find("quorvec: standard input: TIFF: warning: unknown field with tag 60009"),
              std::string::npos) << warned.err;
    EXPECT_EQ(warned.err.find("tag 60010"), std::string::npos) << warned.err;
    EXPECT_NE(warned.err.find("quorvec: standard input: TIFF: 3990 more warnings\n"),
              std::string::npos)
        << warned.err;
}
#endif

// Every scan is a pass over the whole image: a file of more scans than encoders write is
// refused by their count, before the time they would take.
TEST(BadInput, JpegScansAreBounded) {
    const run_result one = convert({"-poly"}, jpeg_of_scans(1));
    ASSERT_EQ(one.status, 0) << one.err;
    const run_result most = convert({"-poly"}, jpeg_of_scans(99));
    EXPECT_EQ(most.status, 0) << most.err;
    EXPECT_EQ(most.out, one.out);
    expect_refused(convert({"-poly"}, jpeg_of_scans(100)), "quorvec",
                   "JPEG: too many scans (more than 100)");
    expect_refused(convert({}, jpeg_of_scans(5000)), "quorvec",
                   "JPEG: too many scans (more than 100)");
}

// A named drawing is read through a window, not whole: checking and dumping a 36 MB file of
// 4.5 million one-unit vectors (one at each unit of a 3000 x 1500 picture) fits in 24 MB of
// address space, of which the program itself takes about 13.
TEST(BadInput, ViewerDumpsANamedFileFarLargerThanItsMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space cap";
#else
    if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
    const int width = 3000;
    const int height = 1500;
    std::string drawing = slide_header(width - 1, height - 1) + le16(0xFF01);
    drawing.reserve(drawing.size() + 8 * static_cast<std::size_t>(width * height) + 2);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::string end = le16(x) + le16(y);
            drawing += end + end;
        }
    drawing += le16(0xFC00);
    const std::string path = temp_file(drawing, "large.sld");
    drawing = {};
    const run_result r = run_capped(quorvec_view_path(), {"-dump", path}, {}, "/dev/null", 24);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
#endif
}

// The band index takes 8 bytes a shape also when every shape falls in one band: 4 million
// one-unit vectors (32 MB) on the bottom row of a picture 32767 wide are drawn within 80 MB of
// address space (about 13 for the program, 32 for the index, one band; the file is not held).
TEST(BadInput, ViewerIndexesOneCrowdedBandAtEightBytesAShape) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space cap";
#else
    if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
    const int shapes = 4000000;
    std::string drawing = slide_header(32766, 32766) + le16(0xFF01);
    drawing.reserve(drawing.size() + 8 * static_cast<std::size_t>(shapes) + 2);
    for (int i = 0; i < shapes; ++i) {
        const std::string end = le16(i % 32767) + le16(0);
        drawing += end + end;
    }
    drawing += le16(0xFC00);
    const std::string path = temp_file(drawing, "one-row.sld");
    drawing = {};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-size", "32767", "64", path},
          std::vector<std::string>{"-png", "-size", "32767", "64", path}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const std::string out = temp_file("", "one-row.out");
        const run_result r = run_capped(quorvec_view_path(), args, {}, out, 80);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The bottom row is colour 1, red, the rest black.
        const std::string picture = read_file(out);
        if (args[0] == "-png") {
            EXPECT_EQ(picture.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
            continue;
        }
        const std::string header = "P6\n32767 64\n255\n";
        ASSERT_EQ(picture.size(), header.size() + std::size_t{3} * 32767 * 64);
        const std::size_t last_row = header.size() + std::size_t{3} * 32767 * 63;
        EXPECT_EQ(picture.find_first_not_of('\0', header.size()), last_row);
        EXPECT_EQ(picture.substr(last_row, 6), std::string("\xff\0\0\xff\0\0", 6));
    }
#endif
}

}  // namespace
