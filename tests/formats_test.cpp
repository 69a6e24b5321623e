// The slide and KVF files the program writes, byte for byte, and its refusals and
// write-error exit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"
#include "support_drawing.h"

using namespace std::string_literals;

namespace {

const pixel black{0, 0, 0};
const pixel red{255, 0, 0};

// cols x rows of black with red at the given (column, row) places.
std::string image_with_red(int cols, int rows, const std::vector<std::pair<int, int>>& reds) {
    std::vector<pixel> pixels(static_cast<std::size_t>(cols) * rows, black);
    // A place {x, y} is pixel y * cols + x. Nothing checks the range, so each place must lie
    // inside the image.
    for (const auto& [x, y] : reds) pixels[static_cast<std::size_t>(y) * cols + x] = red;
    return make_ppm(cols, rows, 255, pixels);
}

// The 4 x 3 image of the worked examples: black except a red pixel at the top left.
std::string corner_image() { return image_with_red(4, 3, {{0, 0}}); }

run_result convert(const std::vector<std::string>& args, const std::string& image) {
    return run_program(quorvec_path(), args, image);
}

TEST(DrawingFiles, MatchTheWorkedExamplesByteForByte) {
    // The records hold NUL bytes, so the literals need the s suffix: a std::string built from a
    // plain literal would stop at the first \0 and lose the rest.
    const std::string fill_corner = "\0\xFD\x04\0\xFE\xFF"s + "\0\xFD\0\0\x03\0"s +
                                    "\0\xFD\x01\0\x03\0"s + "\0\xFD\x01\0\x02\0"s +
                                    "\0\xFD\0\0\x02\0"s + "\0\xFD\x04\0\xFE\xFF"s;
    const std::string kvf_corner =
        kvf_header() + "\x88\x01\0"s + "\x0B\0\0\x03\0\x01\0\x03\0\0\0\x02\0\x01\0\x02\0"s + "\0"s;
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string image;
        // The slide headers carry width / height x 10,000,000 with the fraction cut off: 3 / 2
        // gives 15000000, 4 / 3 gives 13333333, and 4 / 3 at aspect 0.5 gives 6666666. Without
        // -poly the two sizes are the highest coordinates (3 and 2), with it the column and row
        // counts (4 and 3).
        std::string expected;
        std::size_t size;
    } cases[] = {
        {"vector slide",
         {},
         corner_image(),
         slide_header(3, 2, 15000000) + "\x01\xFF" + "\0\0\x02\0\0\0\x02\0"s + "\0\xFC"s,
         43},
        {"filled slide", {"-poly"}, corner_image(),
         slide_header(4, 3, 13333333) + "\x01\xFF" + fill_corner + "\0\xFC"s, 71},
        {"kvf", {"-kvf"}, corner_image(), kvf_corner, 43},
        {"kvf with -poly", {"-kvf", "-poly"}, corner_image(), kvf_corner, 43},
        {"empty slide", {}, image_with_red(4, 3, {}), slide_header(3, 2, 15000000) + "\0\xFC"s,
         33},
        {"empty kvf", {"-kvf"}, image_with_red(4, 3, {}), kvf_header() + "\0"s, 23},
        {"filled slide at aspect 0.5", {"-poly", "-aspect", "0.5"}, image_with_red(4, 3, {}),
         slide_header(4, 3, 6666666) + "\0\xFC"s, 33},
        {"kvf at aspect 2",
         {"-kvf", "-aspect", "2"},
         image_with_red(4, 3, {{1, 0}, {2, 0}}),
         kvf_header() + "\x88\x01\0"s + "\x0B\x02\0\x03\0\x06\0\x03\0\x02\0\x02\0\x06\0\x02\0"s +
             "\0"s,
         43},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = convert(c.args, c.image);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.expected);
        // Checks the table itself, so that a literal that lost a byte shows up as such. The empty
        // slide's 33 bytes are a 31-byte header and 2 more; the vector slide is 31 + 2 + 8 + 2 =
        // 43.
        EXPECT_EQ(c.expected.size(), c.size);
    }
}

// Widths 215 and 214 lie on either side of the limit: 2,140,000,000 still fits below 2,147,483,647
// and is written as it is, while 2,150,000,000 is held at the limit.
TEST(DrawingFiles, AspectFieldSaturatesForFlatDrawings) {
    const struct {
        std::vector<std::string> args;
        int cols, rows;
        std::string header;
    } cases[] = {
        // 215 / 1 x 10,000,000 is past the 32-bit range.
        {{"-poly"}, 215, 1, slide_header(215, 1, 2147483647)},
        {{"-poly"}, 214, 1, slide_header(214, 1, 2140000000)},
        // One row in vector mode: highest y is 0, so the ratio is infinite.
        {{}, 2, 1, slide_header(1, 0, 2147483647)},
        // A single point is taken as square.
        {{}, 1, 1, slide_header(0, 0, 10000000)},
        {{"-aspect", "0.25"}, 1, 1, slide_header(0, 0, 2500000)},
        // One column in vector mode: no width, ratio 0.
        {{}, 1, 4, slide_header(0, 3, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + " x " + std::to_string(c.rows));
        const run_result r = convert(c.args, image_with_red(c.cols, c.rows, {}));
        EXPECT_EQ(r.status, 0) << r.err;
        // Only the header matters here, so the output is cut to its length. Output shorter than
        // that is left whole by substr and fails the comparison.
        EXPECT_EQ(r.out.substr(0, c.header.size()), c.header);
    }
}

// Pairs of sizes around the limit of 32767. Vector mode counts to the last column, so 32768
// columns pass (highest x 32767) and 32769 do not; -poly and -kvf count to the far edge, so 32768
// is already refused. For KVF the aspect multiplies x first: 4 columns at 1e300 give 4e+300.
TEST(DrawingFiles, RefuseCoordinatesThatDoNotFitBeforeWriting) {
    const struct {
        std::vector<std::string> args;
        int cols, rows;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {{}, 32768, 1, nullptr},
        {{}, 32769, 1,
         "image too large for a slide file: highest x coordinate 32768 is above 32767"},
        {{"-poly"}, 32768, 1,
         "image too large for a slide file: highest x coordinate 32768 is above 32767"},
        {{"-poly"}, 1, 32768,
         "image too large for a slide file: highest y coordinate 32768 is above 32767"},
        {{"-kvf"}, 32767, 1, nullptr},
        {{"-kvf", "-aspect", "1e6"}, 1, 1,
         "image too large for a KVF file: scaled highest x coordinate 1000000 is above 32767"},
        {{"-kvf", "-aspect", "1e300"}, 4, 1,
         "image too large for a KVF file: scaled highest x coordinate 4e+300 is above 32767"},
        {{"-kvf"}, 1, 32768,
         "image too large for a KVF file: highest y coordinate 32768 is above 32767"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + " x " + std::to_string(c.rows));
        // A red pixel in the last column: the run a vector would start there.
        const run_result r = convert(c.args, image_with_red(c.cols, c.rows, {{c.cols - 1, 0}}));
        if (c.error == nullptr) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_FALSE(r.out.empty());
        } else {
            EXPECT_EQ(r.status, 1);
            // Empty output shows that the refusal comes before the first byte, not after a partial
            // drawing.
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        }
    }
}

TEST(DrawingFiles, AFailedWriteEndsWithStatus1) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-kvf"}}) {
        // /dev/full opens normally and fails each write with ENOSPC, whose message ends the
        // expected text. The drawing is only 43 bytes in either format, so if output is buffered
        // the failure first appears when the buffer is flushed.
        const run_result r = run_program(quorvec_path(), args, corner_image(), "/dev/full");
        EXPECT_EQ(r.status, 1);
        const std::string error =
            "error writing the drawing to standard output: No space left on device";
        EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
    }
}

}  // namespace
