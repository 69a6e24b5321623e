// Tests of the PNM reader: every form of the format, the header's comments, and bad input.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support.h"
#include "vorlix.h"

namespace {

struct image {
    int cols = 0;
    int rows = 0;
    pixval maxval = 0;
    std::vector<pixel> pixels;  // row order
};

// Reads bytes through the library's reader; a failure comes back as pm_failure.
image read_bytes(const std::string& bytes) {
    // Failures have to arrive as exceptions: failure_of catches them, and the handler below closes
    // the stream on the way out.
    pm_error_throws(true);
    // fmemopen takes a writable pointer, so it gets a copy. The extra zero byte lies beyond the
    // length passed on and is not part of the stream. The copy must outlive the stream, so both
    // paths close the file before returning or rethrowing.
    std::string copy = bytes;
    copy.push_back('\0');
    std::FILE* file = fmemopen(copy.data(), bytes.size(), "rb");
    if (file == nullptr) throw std::runtime_error("fmemopen failed");
    image result;
    pixel** rows = nullptr;
    try {
        rows = ppm_readppm(file, &result.cols, &result.rows, &result.maxval);
    } catch (...) {
        std::fclose(file);
        throw;
    }
    std::fclose(file);
    // The rows are copied out one by one through their pointers, and this has to happen before
    // ppm_freearray releases them.
    for (int r = 0; r < result.rows; ++r)
        result.pixels.insert(result.pixels.end(), rows[r], rows[r] + result.cols);
    ppm_freearray(rows, result.rows);
    return result;
}

// The fallback text matches none of the messages the tests look for, so bad input that is read
// without complaint also fails its test.
std::string failure_of(const std::string& bytes) {
    try {
        read_bytes(bytes);
    } catch (const pm_failure& failure) {
        return failure.what();
    }
    return "(no failure)";
}

// A maxval of 0 leaves that line out, as the bitmap forms P1 and P4 have none. The closing newline
// is the single white space that must stand between a raw header and its raster.
std::string header(const char* magic, int cols, int rows, int maxval) {
    std::string h =
        std::string(magic) + "\n" + std::to_string(cols) + " " + std::to_string(rows) + "\n";
    if (maxval > 0) h += std::to_string(maxval) + "\n";
    return h;
}

// The same picture in all six forms: a bitmap of 11 x 3 (rows of P4 are padded to whole bytes).
std::vector<std::string> bitmap_in_every_form(const std::vector<bool>& black, int cols, int rows) {
    std::string p1 = header("P1", cols, rows, 0), p2 = header("P2", cols, rows, 1),
                p3 = header("P3", cols, rows, 1), p4 = header("P4", cols, rows, 0),
                p5 = header("P5", cols, rows, 1), p6 = header("P6", cols, rows, 1);
    for (int r = 0; r < rows; ++r) {
        unsigned char byte = 0;
        for (int c = 0; c < cols; ++c) {
            const bool b = black[static_cast<std::size_t>(r * cols + c)];
            p1 += b ? "1" : "0";
            // Bitmaps write black as 1, while the grey and colour forms write it as sample 0, so
            // the bit is inverted in these forms.
            p2 += b ? "0 " : "1 ";
            p3 += b ? "0 0 0\n" : "1 1 1\n";
            p5 += static_cast<char>(b ? 0 : 1);
            p6 += std::string(3, static_cast<char>(b ? 0 : 1));
            // The leftmost pixel goes into the highest bit: column 0 sets 0x80 and column 7 sets
            // 0x01.
            byte = static_cast<unsigned char>(byte | (b ? 0x80 >> (c % 8) : 0));
            // A byte is written out after eight pixels and again at the end of the row. With 11
            // columns the second byte carries three pixels in its top bits and five zero bits of
            // padding.
            if (c % 8 == 7 || c == cols - 1) {
                p4 += static_cast<char>(byte);
                byte = 0;
            }
        }
        p1 += "\n";
    }
    return {p1, p2, p3, p4, p5, p6};
}

TEST(Reader, EveryFormOfABitmapGivesTheSamePixels) {
    const int cols = 11, rows = 3;
    std::vector<bool> black;
    std::vector<pixel> expected;
    for (int i = 0; i < cols * rows; ++i) {
        // The i / 5 term breaks up the plain period of three. Row 0 has black at columns 0, 3, 5,
        // 8 and 10, which P4 packs as 0x94 0xA0.
        const bool b = (i * 7 + i / 5) % 3 == 0;
        black.push_back(b);
        expected.push_back(b ? pixel{0, 0, 0} : pixel{1, 1, 1});
    }
    for (const std::string& form : bitmap_in_every_form(black, cols, rows)) {
        SCOPED_TRACE(form.substr(0, 2));
        const image img = read_bytes(form);
        EXPECT_EQ(img.cols, cols);
        EXPECT_EQ(img.rows, rows);
        EXPECT_EQ(img.maxval, 1);
        EXPECT_EQ(img.pixels, expected);
    }
}

// Grey images in plain and raw form, 8 and 16 bits, read as equal components.
TEST(Reader, GreyImagesReadAsEqualComponents) {
    // 255 still fits one byte per raw sample. 300 and 65535 take two, and 300 does so without
    // using the full 16-bit range.
    for (const int maxval : {255, 65535, 300}) {
        SCOPED_TRACE(maxval);
        const std::vector<int> values = {0, 1, 7, maxval / 2, maxval - 1, maxval};
        std::string plain = header("P2", 3, 2, maxval), raw = header("P5", 3, 2, maxval);
        std::vector<pixel> expected;
        for (const int v : values) {
            plain += std::to_string(v) + " ";
            // The high byte comes first, and is present only for two-byte samples: 300 is written
            // as 0x01 0x2C.
            if (maxval > 255) raw += static_cast<char>(v >> 8);
            raw += static_cast<char>(v & 0xFF);
            const auto s = static_cast<pixval>(v);
            expected.push_back({s, s, s});
        }
        EXPECT_EQ(read_bytes(plain).pixels, expected);
        EXPECT_EQ(read_bytes(raw).pixels, expected);
        EXPECT_EQ(read_bytes(raw).maxval, maxval);
    }
}

// Random colour images of many shapes and maxvals come back exactly, raw and plain.
TEST(Reader, RandomColourImagesRoundTrip) {
    std::mt19937 random(12345);
    // 255 and 256 lie on either side of the change from one to two bytes per raw sample. 1, 15 and
    // 1023 check that samples come back unscaled when maxval is below what the storage can hold.
    for (const int maxval : {1, 15, 255, 256, 1023, 65535}) {
        for (const auto& [cols, rows] :
             std::vector<std::pair<int, int>>{{1, 1}, {17, 3}, {1, 40}, {300, 7}}) {
            std::vector<pixel> pixels;
            std::uniform_int_distribution<int> sample(0, maxval);
            for (int i = 0; i < cols * rows; ++i)
                pixels.push_back({static_cast<pixval>(sample(random)),
                                  static_cast<pixval>(sample(random)),
                                  static_cast<pixval>(sample(random))});
            // The same pixels go through both encodings, so a difference between the raw and plain
            // paths shows up as a failure of one of them.
            for (const bool raw : {true, false}) {
                SCOPED_TRACE(std::to_string(maxval) + " " + std::to_string(cols) + "x" +
                             std::to_string(rows) + (raw ? " raw" : " plain"));
                const image img = read_bytes(make_ppm(cols, rows, maxval, pixels, raw));
                EXPECT_EQ(img.cols, cols);
                EXPECT_EQ(img.rows, rows);
                EXPECT_EQ(img.maxval, maxval);
                EXPECT_EQ(img.pixels, pixels);
            }
        }
    }
}

TEST(Reader, SixteenBitSamplesAreBigEndian) {
    // The raster contains zero bytes, so its length is given explicitly; built from a plain C
    // string it would end at the first of them. The 12 bytes are two pixels of three two-byte
    // samples.
    const image img =
        read_bytes(std::string("P6 2 1 65535\n") +
                   std::string("\x12\x34\x00\x01\xff\xfe\x80\x00\x00\xff\x01\x00", 12));
    const std::vector<pixel> expected = {{0x1234, 0x0001, 0xfffe}, {0x8000, 0x00ff, 0x0100}};
    EXPECT_EQ(img.pixels, expected);
    // 256 is the smallest maxval with two bytes per sample.
    EXPECT_EQ(read_bytes(std::string("P5 1 1 256\n\x01\x00", 13)).pixels,
              (std::vector<pixel>{{256, 256, 256}}));
}

TEST(Reader, CommentsWhereverTheHeaderAllowsWhiteSpace) {
    // The six bytes differ from each other, so a header that takes one byte too many or too few
    // shifts the pixels and the comparison fails.
    const std::string raster = "\x01\x02\x03\x04\x05\x06";
    const std::vector<pixel> expected = {{1, 2, 3}, {4, 5, 6}};
    // Each header ends in exactly one white space byte before the raster. In the form with a
    // comment after the maxval, the newline closing the comment is that byte; in the DOS form it
    // is the final carriage return.
    for (const std::string& head : {
             std::string("P6\n2 1\n255\n"),
             std::string("P6#after the magic\n2 1 255\n"),
             std::string("P6\n# a line of its own\n# and another\n2 1 255\n"),
             std::string("P6 2#after the width\n1 255\n"),
             std::string("P6 2 1#after the height\n255\n"),
             std::string("P6 2 1 255#after the maxval, ending in the one white space\n"),
             std::string("P6\r\n2\t1\r\n#dos line\r\n255\r"),
             std::string("P6 2 1 #\n255\n"),
         }) {
        SCOPED_TRACE(head);
        EXPECT_EQ(read_bytes(head + raster).pixels, expected);
    }
    // In the plain form comments may also stand among the samples, even directly after a digit:
    // "2#c" is the sample 2 followed by a comment.
    EXPECT_EQ(read_bytes("P3 #c\n2 1 #c\n 255 1 2#c\n3 4 # c\n 5 6").pixels, expected);
}

TEST(Reader, PlainBitmapDigitsNeedNoSpaces) {
    // The six digits must be taken one at a time, not as the number 101010, and 1 stands for
    // black.
    const image img = read_bytes("P1\n3 2\n101010");
    const std::vector<pixel> expected = {{0, 0, 0}, {1, 1, 1}, {0, 0, 0},
                                         {1, 1, 1}, {0, 0, 0}, {1, 1, 1}};
    EXPECT_EQ(img.pixels, expected);
}

TEST(Reader, OnlyTheFirstImageIsRead) {
    // The stream holds a 1 x 1 image with sample 4 and then a 2 x 2 one. Reading on would change
    // the size or add pixels, and both are checked.
    const image img = read_bytes("P2 1 1 9 4\nP2 2 2 9 1 2 3 4\n");
    EXPECT_EQ(img.cols, 1);
    EXPECT_EQ(img.pixels, (std::vector<pixel>{{4, 4, 4}}));
}

// Images larger than one storage block, rows wider than the first allowance and rows wider
// than the largest block all read intact.
TEST(Reader, LargeAndWideImagesReadIntact) {
    for (const auto& [cols, rows] : std::vector<std::pair<int, int>>{
             {1500, 2000}, {40000, 3}, {1, 70000}, {2900000, 2}}) {
        SCOPED_TRACE(std::to_string(cols) + "x" + std::to_string(rows));
        const std::string head = header("P6", cols, rows, 255);
        // The string is made at its final size at once and then filled in place. The cast makes
        // the product a size_t, which keeps it out of int arithmetic.
        std::string bytes(head.size() + static_cast<std::size_t>(cols) * rows * 3, '\0');
        bytes.replace(0, head.size(), head);
        std::size_t at = head.size();
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                // Red carries the row, green the column and blue a mix of both, each cut to its
                // low byte, so misplaced rows or columns show. Row 1, column 300 gives 1, 44 and
                // (1 + 2100) & 0xFF = 53.
                bytes[at++] = static_cast<char>(r & 0xFF);
                bytes[at++] = static_cast<char>(c & 0xFF);
                bytes[at++] = static_cast<char>((r + c * 7) & 0xFF);
            }
        const image img = read_bytes(bytes);
        // A wrong size ends the test here, because the loops below index img.pixels by the
        // expected dimensions.
        ASSERT_EQ(img.pixels.size(), static_cast<std::size_t>(cols) * rows);
        // One flag stands for the whole picture. The widest image has 5.8 million pixels, and an
        // expectation for each could bury the log.
        bool all_match = true;
        for (int r = 0; r < rows && all_match; ++r)
            for (int c = 0; c < cols; ++c) {
                const pixel want{static_cast<pixval>(r & 0xFF), static_cast<pixval>(c & 0xFF),
                                 static_cast<pixval>((r + c * 7) & 0xFF)};
                if (!(img.pixels[static_cast<std::size_t>(r) * cols + c] == want))
                    all_match = false;
            }
        EXPECT_TRUE(all_match);
    }
}

// The bytes are a std::string so that a raster may contain zeros. The message is a part of the
// expected text and need not be all of it.
struct bad_input {
    const char* name;
    std::string bytes;
    const char* message;
};

TEST(Reader, BadInputFailsWithAMessageNamingTheProblem) {
    // Most cases break one thing. The sample cases carry their value in the bytes: 0x65 is 101
    // against a maxval of 100, and 0x03 0xE9 is 1001 against 1000. The truncated P4 image is 9
    // pixels wide, so its two rows need 2 bytes each, and it has 3.
    const std::vector<bad_input> cases = {
        {"empty", "", "empty input: no image"},
        {"one byte", "P", "bad magic number - not a PNM file"},
        {"no width", "P6", "missing or malformed width in the header"},
        {"letter width", "P6 x 2 255\n", "missing or malformed width in the header"},
        {"width with a tail", "P6 3x 2 255\n", "missing or malformed width in the header"},
        {"negative width", "P6 -3 2 255\n", "missing or malformed width in the header"},
        {"no height", "P6 3 ", "missing or malformed height in the header"},
        {"no maxval", "P3 3 2\n", "missing or malformed maxval in the header"},
        {"width too large", "P6 2147483648 1 255\n", "width too large: 2147483648"},
        {"height too large", "P5 1 99999999999999999999999999 255\n", "height too large: 9999"},
        {"zero width", "P6 0 2 255\n", "width and height must be at least 1"},
        {"zero height", "P1 2 0\n", "width and height must be at least 1"},
        {"zero maxval", "P2 1 1 0\n0", "maxval must be between 1 and 65535"},
        {"maxval too large", "P6 1 1 65536\n", "maxval must be between 1 and 65535"},
        {"plain sample above maxval", "P3 1 1 255\n0 300 0",
         "sample value 300 is above maxval 255"},
        {"huge plain sample", "P2 1 1 255\n123456789012",
         "sample value 123456789012 is above maxval 255"},
        {"raw sample above maxval", "P5 2 1 100\n\x05\x65", "sample value 101 is above maxval 100"},
        {"16-bit sample above maxval", std::string("P6 1 1 1000\n\x00\x01\x03\xe9\x00\x00", 18),
         "sample value 1001 is above maxval 1000"},
        {"plain sample not a number", "P2 2 1 255\n1 z", "malformed sample in the pixel data"},
        {"plain bitmap not a digit", "P1 2 1\n1 2", "malformed bitmap data"},
        {"truncated raw", "P6 2 2 255\n\x01\x02\x03",
         "truncated pixel data: premature end of file"},
        {"truncated 16-bit", "P5 2 1 65535\n\x01\x02\x03",
         "truncated pixel data: premature end of file"},
        {"truncated raw bitmap", "P4 9 2\n\xff\xff\xff",
         "truncated pixel data: premature end of file"},
        {"truncated plain", "P3 1 2 255\n1 2 3 4 5", "truncated pixel data: premature end of file"},
        {"truncated plain bitmap", "P1 3 1 10", "truncated pixel data: premature end of file"},
        {"header only", "P6 1 1 255", "truncated pixel data: premature end of file"},
        // 20 bytes that claim 5.4 GB of pixels fail on the missing data, not on memory.
        {"huge claim", "P6 30000 30000 255\n1", "truncated pixel data: premature end of file"},
        {"storage overflow", "P6 70000 70000 255\n", "image too large: 70000 x 70000 pixels"},
        {"storage overflow, long row", "P4 2147483647 2\n", "image too large"},
    };
    for (const bad_input& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = failure_of(c.bytes);
        // Searching for a part lets a case give just the beginning of a long message, such as the
        // first digits of the 26-digit height.
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

TEST(Reader, FilesThatCannotBeReadAreNamed) {
    pm_error_throws(true);
    try {
        pm_openr("/nonexistent/picture.ppm");
        ADD_FAILURE() << "opened a file that does not exist";
    } catch (const pm_failure& failure) {
        EXPECT_STREQ(failure.what(),
                     "cannot open '/nonexistent/picture.ppm': No such file or directory");
    }
    // Opening a folder succeeds on Linux; the first read is what fails.
    std::FILE* folder = pm_openr("/");
    int cols = 0, rows = 0;
    pixval maxval = 0;
    try {
        ppm_readppm(folder, &cols, &rows, &maxval);
        ADD_FAILURE() << "read an image from a folder";
    } catch (const pm_failure& failure) {
        EXPECT_STREQ(failure.what(), "/: error reading input: Is a directory");
    }
    pm_close(folder);

    // Both reading interfaces name the file, at the header and in the pixels.
    const std::string truncated = temp_file("P6\n2 2\n255\nabc", "truncated.ppm");
    // The two files fail at different stages: this one already at its first bytes, the truncated
    // one after a valid header, with 3 of its 12 raster bytes present. The .gif name is not needed
    // for the message to be right about the content, which starts with the GIF signature.
    const std::string not_an_image = temp_file("GIF89a", "picture.gif");
    const std::string cut = truncated + ": truncated pixel data: premature end of file";
    const std::string magic =
        not_an_image + ": input is a GIF image, not an image format vorlix reads (PNM, PAM, PNG, "
                       "JPEG, TIFF, WebP)";
    const struct {
        const std::string* path;
        bool compact;
        const std::string* message;
    } cases[] = {{&truncated, false, &cut},
                 {&truncated, true, &cut},
                 {&not_an_image, false, &magic},
                 {&not_an_image, true, &magic}};
    for (const auto& c : cases) {
        std::FILE* file = pm_openr(c.path->c_str());
        try {
            // The compact interface works in two steps: the header call returns what the pixel
            // call takes. A failure in either one reaches the same handler.
            if (c.compact) {
                image_header header;
                pm_freeimage(pm_readimagepixels(pm_readimageheader(file, &header), 0, 0, 0));
            } else {
                ppm_freearray(ppm_readppm(file, &cols, &rows, &maxval), rows);
            }
            ADD_FAILURE() << *c.path << " was read";
        } catch (const pm_failure& failure) {
            EXPECT_EQ(failure.what(), *c.message) << c.compact;
        }
        // The reader's failure leaves the stream with the caller, so it is closed here whichever
        // interface was used.
        pm_close(file);
    }
}

TEST(Reader, OpensNamedFilesAndStandardInput) {
    pm_error_throws(true);
    // The name "-" must give stdin itself, not a new stream on it. Nothing is read from it here.
    EXPECT_EQ(pm_openr("-"), stdin);
    std::FILE* file = pm_openr(temp_file("P2 2 1 3 1 2").c_str());
    int cols = 0, rows = 0;
    pixval maxval = 0;
    pixel** pixels = ppm_readppm(file, &cols, &rows, &maxval);
    // The file is closed before the pixels are looked at: the returned rows do not depend on the
    // stream and stay valid until ppm_freearray.
    pm_close(file);
    EXPECT_EQ(cols, 2);
    EXPECT_EQ(maxval, 3);
    EXPECT_EQ(pixels[0][1], (pixel{2, 2, 2}));
    pixels[0][1] = {3, 0, 0};  // the rows are the caller's to rewrite
    ppm_freearray(pixels, rows);
}

// What reading an image on some threads gave: the image, or the failure's message.
struct read_result {
    // Empty when the image was read. After a failure the other fields keep their defaults, so two
    // failed reads still compare equal field by field.
    std::string failure;
    int cols = 0;
    int rows = 0;
    pixval maxval = 0;
    image_layout layout = image_layout::rgb8;
    std::string samples;  // every row's bytes in turn
};

// Turns a failure into text, so that reads can be compared whether they succeed or not. The stream
// stays open, and closing it is left to the caller.
read_result read_stream(std::FILE* file, int threads) {
    pm_error_throws(true);
    read_result result;
    try {
        image_header header;
        compact_image* image =
            pm_readimagepixels_threads(pm_readimageheader(file, &header), 0, 0, 0, threads);
        result.cols = image->cols;
        result.rows = image->rows;
        result.maxval = image->maxval;
        result.layout = image->layout;
        // Just row_bytes of each row are taken, and the rows are joined without gaps, which is
        // what lets the result be compared with a file's raster directly.
        for (int y = 0; y < image->rows; ++y)
            result.samples.append(reinterpret_cast<const char*>(image->row[y]), image->row_bytes);
        pm_freeimage(image);
    } catch (const pm_failure& failure) {
        result.failure = failure.what();
    }
    return result;
}

// The edits are applied before the size change, and their offsets count from the first raster
// byte, not from the start of the file.
struct whole_file_case {
    const char* name;
    const char* magic;
    int cols;
    int rows;
    int maxval;  // 0 for a bitmap
    std::vector<std::pair<std::size_t, std::string>> edits;  // bytes put at raster offsets
    long size_change;     // bytes added after the raster (cut from its end when negative)
    const char* message;  // the failure's message, or "" for an image
};

// A raw PNM file of random samples from 0 to maxval (any bits for a bitmap, its padding too).
std::string raw_file(const whole_file_case& c, std::string* raster_out) {
    const bool wide = c.maxval > 255;
    const auto cols = static_cast<std::size_t>(c.cols), rows = static_cast<std::size_t>(c.rows);
    const std::size_t samples = std::string(c.magic) == "P6" ? 3 * cols : cols;
    // Bitmap rows are rounded up to whole bytes: 30001 columns take 3751 bytes, the last holding
    // one pixel and seven padding bits.
    const std::size_t row_bytes = c.maxval == 0 ? (cols + 7) / 8 : samples * (wide ? 2 : 1);
    std::string raster(row_bytes * rows, '\0');
    // The range is one more than the largest value, so maxval itself can occur. A bitmap uses 256
    // to fill whole bytes with random bits.
    const std::uint64_t range = c.maxval == 0 ? 256 : static_cast<std::uint64_t>(c.maxval) + 1;
    std::uint64_t state = cols * 31 + rows;  // a linear congruential sequence: cheap, and enough
    for (std::size_t i = 0; i < raster.size(); i += wide ? 2 : 1) {
        state = state * 6364136223846793005U + 1442695040888963407U;
        // The upper 32 bits of the state are scaled to 0 to range - 1 by a multiplication and a
        // shift. An upper half of 0x80000000 with a range of 101 gives 50. The range is at most
        // 65536, so the product fits 64 bits.
        const auto v = static_cast<std::uint32_t>(((state >> 32) * range) >> 32);
        if (wide) {
            raster[i] = static_cast<char>(v >> 8);
            raster[i + 1] = static_cast<char>(v & 0xFF);
        } else {
            raster[i] = static_cast<char>(v);
        }
    }
    // Each edit overwrites as many bytes as it has, so the raster keeps its length and later
    // offsets still hold.
    for (const auto& [at, bytes] : c.edits) raster.replace(at, bytes.size(), bytes);
    *raster_out = raster;
    // The caller's copy was taken above, with the edits but without this change, so it is the
    // raster the reader should deliver even when extra bytes follow.
    if (c.size_change < 0)
        raster.resize(raster.size() - static_cast<std::size_t>(-c.size_change));
    else
        raster.append(static_cast<std::size_t>(c.size_change), '\x7f');
    return header(c.magic, c.cols, c.rows, c.maxval) + raster;
}

// A raw image in a regular file that holds all of it is read in parts of 4 MiB, on one thread
// or several: the image and the message are those of the same bytes read in order from a
// stream that is not a file, wherever the parts fall.
TEST(Reader, WholeFilesReadInPartsGiveWhatAStreamGives) {
    // The large rasters have 9 to 10.5 million bytes and so span three parts. In the cases with
    // two bad samples, offsets near 5 and 9 million fall into the second and third part. The one
    // that comes first in the file must be reported, 0x78 = 120 and not 130, whichever part is
    // finished first. The single-row cases leave no row boundary to divide at.
    const std::vector<whole_file_case> cases = {
        {"small colour", "P6", 37, 23, 255, {}, 0, ""},
        {"colour, odd height", "P6", 1501, 2003, 255, {}, 0, ""},
        {"colour, bytes after the raster", "P6", 1501, 2003, 255, {}, 100, ""},
        {"grey 16-bit, odd width", "P5", 1999, 2501, 65535, {}, 0, ""},
        {"colour 16-bit below 65535", "P6", 1001, 1601, 4095, {}, 0, ""},
        {"grey below 255", "P5", 3001, 3001, 200, {}, 0, ""},
        {"bitmap, padded rows", "P4", 30001, 2801, 0, {}, 0, ""},
        {"one row", "P5", 9000001, 1, 255, {}, 0, ""},
        {"one row of 16-bit colour", "P6", 1500001, 1, 65535, {}, 0, ""},
        {"small, a sample above maxval", "P5", 40, 30, 100, {{700, "\x65"}}, 0,
         "sample value 101 is above maxval 100"},
        {"samples above maxval in two parts", "P5", 3001, 3001, 100,
         {{5000001, "\x78"}, {9000001, "\x82"}}, 0, "sample value 120 is above maxval 100"},
        {"16-bit samples above maxval in two parts", "P6", 1201, 1401, 1000,
         {{5000000, "\x03\xea"}, {9000000, "\x03\xe9"}}, 0,
         "sample value 1002 is above maxval 1000"},
        {"short by a byte", "P6", 1501, 2003, 255, {}, -1,
         "truncated pixel data: premature end of file"},
    };
    // One file serves all the cases: it is created empty here and rewritten for each of them.
    const std::string path = temp_file("", "whole.pnm");
    for (const whole_file_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string raster;
        std::string bytes = raw_file(c, &raster);
        write_file(path, bytes);
        // The memory stream is not a regular file, so this read, on one thread, is the reference
        // for those below. It uses the buffer of bytes directly, which therefore has to stay
        // unchanged until the stream is closed.
        std::FILE* memory = fmemopen(bytes.data(), bytes.size(), "rb");
        ASSERT_NE(memory, nullptr);
        const read_result in_order = read_stream(memory, 1);
        std::fclose(memory);
        EXPECT_EQ(in_order.failure, c.message);
        if (*c.message == '\0') {
            EXPECT_EQ(in_order.rows, c.rows);
            // Bytes are stored as the file has them.
            if (c.maxval != 0 && c.maxval <= 255) {
                // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of raster,
                // as EXPECT_EQ would try to do.
                EXPECT_TRUE(in_order.samples == raster);
            }
        }
        // Seven threads are more than the three parts of the largest rasters, so some of them can
        // be left without work. The file is opened anew for each count, so each read starts at its
        // beginning.
        for (const int threads : {1, 2, 3, 7}) {
            std::FILE* file = pm_openr(path.c_str());
            const read_result parts = read_stream(file, threads);
            pm_close(file);
            // A named file puts its path before the message. The memory stream has no name, so its
            // message was compared without one.
            EXPECT_EQ(parts.failure, *c.message == '\0' ? "" : path + ": " + c.message)
                << threads << " threads";
            EXPECT_EQ(parts.cols, in_order.cols);
            EXPECT_EQ(parts.rows, in_order.rows);
            EXPECT_EQ(parts.maxval, in_order.maxval);
            EXPECT_EQ(parts.layout, in_order.layout);
            EXPECT_TRUE(parts.samples == in_order.samples)
                << threads << " threads: the pixels differ";
        }
    }
}

// Memory follows the data read: under a 1 GB address-space limit the 5.4 GB claim still ends as
// a truncated file, through pm_error's real exit. (The sanitizers need the address space.)
// Caps the address space at 1 GB; the sanitizers need far more, so they go without the cap.
void limit_address_space() {
#if !defined(__SANITIZE_ADDRESS__)
    // Both the soft and the hard limit are set, and an ordinary process cannot raise the hard one
    // again. Call this only in a process that is about to end, as the death test below does.
    const rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
    setrlimit(RLIMIT_AS, &limit);
#endif
}

// Memory follows the data read: under the cap the 5.4 GB claim still ends as a truncated file,
// through pm_error's real exit.
TEST(ReaderDeathTest, HugeClaimFailsAsTruncatedWithinBoundedMemory) {
    const std::string path = temp_file("P6 30000 30000 255\n1");
    // EXPECT_EXIT runs this in a child process, so neither the address-space cap nor the switch
    // away from exceptions reaches the other tests.
    const auto read_it = [&path] {
        // With throwing off a failure ends the process, and that exit is what this test observes.
        pm_error_throws(false);
        limit_address_space();
        std::FILE* file = pm_openr(path.c_str());
        int cols = 0, rows = 0;
        pixval maxval = 0;
        ppm_readppm(file, &cols, &rows, &maxval);
        // Reached only if the read succeeds. Status 0 then fails the expectation of status 1.
        std::exit(0);
    };
    // The pattern is searched for in the child's error output. It starts at the colon after the
    // file name, so it does not depend on where the temporary file lies.
    EXPECT_EXIT(read_it(), testing::ExitedWithCode(1),
                ": truncated pixel data: premature end of file\n");
}

}  // namespace
