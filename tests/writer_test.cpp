// In-process tests of the drawing writer: run scanning and growth, record layouts, the
// aspect field and the write-error path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "back_ends.h"
#include "colour_reduction.h"
#include "quorvec.h"
#include "records.h"
#include "support.h"
#include "support_drawing.h"

using namespace std::string_literals;

namespace {

// Image colours that are exact palette colours, so that each digit names its palette entry:
// '.' is black (the background), 1 red, 2 yellow, 3 green, 5 blue, 7 white.
pixel colour_of(char c) {
    switch (c) {
        case '1': return {255, 0, 0};
        case '2': return {255, 255, 0};
        case '3': return {0, 255, 0};
        case '5': return {0, 0, 255};
        case '7': return {255, 255, 255};
        default: return {0, 0, 0};
    }
}

int label_of(char c) { return c == '.' ? 0 : c - '0'; }

struct mode {
    bool filled = false;
    bool interchange = false;
    double aspect = 1.0;
    int background = -1;
};

class DrawingWriter : public ::testing::Test {
protected:
    void SetUp() override { pm_error_throws(true); }
    void TearDown() override {
        release_image();
        pm_error_throws(false);
    }

    // The settings of the drawings that follow.
    void apply(const mode& m) {
        settings_ = settings_record{};
        settings_.filled = m.filled || m.interchange;
        settings_.interchange = m.interchange;
        settings_.aspect = m.aspect;
        settings_.background = m.background;
    }

    // Loads a picture of one character per pixel (see colour_of) as the prepared image: the
    // compact image and its colours.
    void load(const std::vector<std::string>& picture) {
        std::vector<pixel> pixels;
        for (const std::string& row : picture)
            for (const char c : row) pixels.push_back(colour_of(c));
        load(static_cast<int>(picture.at(0).size()), static_cast<int>(picture.size()), pixels);
    }

    // Loads a picture of cols x rows pixels, row by row, as the prepared image.
    void load(int cols, int rows, const std::vector<pixel>& pixels) {
        release_image();
        rows_ = rows;
        cols_ = cols;
        image_ = read_compact(make_ppm(cols_, rows_, 255, pixels));
        int count = 0;
        pixel* colours = pm_computeimagecolours(image_, 32767, nullptr, &count);
        ASSERT_NE(colours, nullptr);
        reduction_ = colour_reduction{};
        reduction_.maxval = 255;
        reduction_.colours.assign(colours, colours + count);
        pm_freerow(colours);
    }

    drawing_summary write_loaded(std::FILE* output) {
        drawing_job job = make_drawing_job(settings_, output);
        job.filled_band_rows = band_rows_;
        return write_drawing(*image_, reduction_, job);
    }

    // The whole file write_drawing makes of the loaded picture.
    std::string draw() {
        memory_output out;
        write_loaded(out.stream());
        return out.bytes();
    }

    std::string draw(const std::vector<std::string>& picture) {
        load(picture);
        return draw();
    }

    void release_image() {
        pm_freeimage(image_);
        image_ = nullptr;
    }

    settings_record settings_;
    int band_rows_ = 0;  // of the filled scan of a dithered drawing on several threads
    int cols_ = 0;
    int rows_ = 0;
    compact_image* image_ = nullptr;
    colour_reduction reduction_;
};

TEST_F(DrawingWriter, RunsComeOutInScanOrderAndGrowGreedily) {
    const mode vectors{};
    const mode filled{.filled = true};
    const mode kvf{.interchange = true};
    const struct {
        const char* name;
        mode settings;
        std::vector<std::string> picture;
        std::vector<std::string> records;
    } cases[] = {
        {"all background", vectors, {"....", "....", "...."}, {"header 3 2 15000000", "end"}},
        {"single pixel, vector",
         vectors,
         {"1...", "....", "...."},
         {"header 3 2 15000000", "colour 1", "vector 0 2 0 2", "end"}},
        {"single pixel, filled",
         filled,
         {"1...", "....", "...."},
         {"header 4 3 13333333", "colour 1", "fill 0 1 3 2", "end"}},
        {"2 x 2 block becomes one rectangle",
         filled,
         {".55.", ".55.", "...."},
         {"header 4 3 13333333", "colour 5", "fill 1 3 3 1", "end"}},
        {"longer row below leaves two one-pixel runs, one colour change",
         filled,
         {".55.", "5555", "...."},
         {"header 4 3 13333333", "colour 5", "fill 1 3 3 1", "fill 0 1 2 1", "fill 3 4 2 1",
          "end"}},
        {"growth reaches the bottom row",
         filled,
         {"1", "1", "1"},
         {"header 1 3 3333333", "colour 1", "fill 0 1 3 0", "end"}},
        {"growth past the largest depth stays one rectangle",
         filled,
         std::vector<std::string>(600, "111"),
         {"header 3 600 50000", "colour 1", "fill 0 3 600 0", "end"}},
        {"growth stops at a row that matches only in part",
         filled,
         {"111", "11.", "11."},
         {"header 3 3 10000000", "colour 1", "fill 0 3 3 2", "fill 0 2 2 0", "end"}},
        {"growth is greedy from the top row",
         filled,
         {"..1", "111"},
         {"header 3 2 15000000", "colour 1", "fill 2 3 2 0", "fill 0 2 1 0", "end"}},
        {"growth stops at another colour and does not jump it",
         filled,
         {"11", "22", "11"},
         {"header 2 3 6666666", "colour 1", "fill 0 2 3 2", "colour 2", "fill 0 2 2 1",
          "colour 1", "fill 0 2 1 0", "end"}},
        {"runs separated by background share one colour change",
         vectors,
         {"1.1.", "...1"},
         {"header 3 1 30000000", "colour 1", "vector 0 1 0 1", "vector 2 1 2 1",
          "vector 3 0 3 0", "end"}},
        {"alternating colours change colour before every run",
         vectors,
         {"1212"},
         {"header 3 0 2147483647", "colour 1", "vector 0 0 0 0", "colour 2", "vector 1 0 1 0",
          "colour 1", "vector 2 0 2 0", "colour 2", "vector 3 0 3 0", "end"}},
        {"vector mode never merges rows",
         vectors,
         {".55.", ".55.", "...."},
         {"header 3 2 15000000", "colour 5", "vector 1 2 2 2", "vector 1 1 2 1", "end"}},
        {"white background draws black in colour 7",
         mode{.background = 7},
         {"7.", "17"},
         {"header 1 1 10000000", "colour 7", "vector 1 1 1 1", "colour 1", "vector 0 0 0 0",
          "end"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        apply(c.settings);
        EXPECT_EQ(records_of(draw(c.picture)), c.records);
    }

    const struct {
        const char* name;
        mode settings;
        std::vector<std::string> picture;
        std::vector<std::string> records;
    } kvf_cases[] = {
        {"all background", kvf, {"....", "....", "...."}, {"header", "end"}},
        {"single pixel",
         kvf,
         {"1...", "....", "...."},
         {"header", "colour 1", "solid 0 1 3 2", "end"}},
        {"longer row below, x scaled by 2",
         mode{.interchange = true, .aspect = 2.0},
         {".55.", "5555", "...."},
         {"header", "colour 5", "solid 2 6 3 1", "solid 0 2 2 1", "solid 6 8 2 1", "end"}},
        {"x scaled by 1.5 rounds exact halves down",
         mode{.interchange = true, .aspect = 1.5},
         {".111", "2..."},
         {"header", "colour 1", "solid 1 6 2 1", "colour 2", "solid 0 1 1 0", "end"}},
    };
    for (const auto& c : kvf_cases) {
        SCOPED_TRACE(c.name);
        apply(c.settings);
        EXPECT_EQ(records_of(draw(c.picture)), c.records);
    }
}

TEST_F(DrawingWriter, RepeatedRunsGiveTheSameFile) {
    // The current colour belongs to one drawing, so the second drawing again opens with a
    // colour change.
    apply(mode{.filled = true});
    const std::string first = draw({"1.", ".1"});
    EXPECT_EQ(draw({"1.", ".1"}), first);
    EXPECT_EQ(records_of(first).at(1), "colour 1");
}

// Pictures with blocks, runs and stray pixels of a few colours; a new colour comes in 3 times
// out of 10, or once in 80 pixels for long runs.
std::vector<std::string> random_picture(std::mt19937& random, int max_cols = 12,
                                        int max_rows = 12, bool long_runs = false) {
    const int cols = std::uniform_int_distribution<int>(1, max_cols)(random);
    const int rows = std::uniform_int_distribution<int>(1, max_rows)(random);
    const std::string colours = "..1125";
    std::vector<std::string> picture(static_cast<std::size_t>(rows), std::string(cols, '.'));
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            int choice = std::uniform_int_distribution<int>(0, 9)(random);
            if (long_runs) {
                const int draw = std::uniform_int_distribution<int>(0, 79)(random);
                choice = draw == 0 ? 9 : draw % 2 == 0 ? 0 : 5;  // new, above, left
            }
            char& p = picture[y][x];
            if (choice < 4 && y > 0) {
                p = picture[y - 1][x];
            } else if (choice < 7 && x > 0) {
                p = picture[y][x - 1];
            } else {
                p = colours[std::uniform_int_distribution<std::size_t>(0, colours.size() - 1)(
                    random)];
            }
        }
    }
    return picture;
}

// Splits "fill 1 3 3 1" into its name and numbers.
std::vector<int> numbers_of(const std::string& record) {
    std::vector<int> n;
    std::size_t at = record.find(' ');
    while (at != std::string::npos) {
        n.push_back(std::stoi(record.substr(at + 1)));
        at = record.find(' ', at + 1);
    }
    return n;
}

TEST_F(DrawingWriter, EveryPictureIsCoveredExactlyOnce) {
    std::mt19937 random(20240611);
    // Small pictures of every shape, then wide ones of long runs: rows cut into several pieces
    // by the scan, runs passed over four pixels at a time and rectangles compared and cleared
    // a block at a time.
    for (int trial = 0; trial < 320; ++trial) {
        const bool wide = trial >= 300;
        const std::vector<std::string> picture =
            wide ? random_picture(random, 2600, 6, true) : random_picture(random);
        const int rows = static_cast<int>(picture.size());
        const int cols = static_cast<int>(picture[0].size());
        SCOPED_TRACE(::testing::PrintToString(picture));

        for (const bool filled : {false, true}) {
            apply(mode{.filled = filled});
            const std::vector<std::string> records = records_of(draw(picture));
            ASSERT_GE(records.size(), 2u);
            EXPECT_EQ(records.back(), "end");
            // Paint every record; each pixel must be drawn once, in its own colour.
            std::vector<std::vector<int>> canvas(rows, std::vector<int>(cols, 0));
            int colour = -1;
            int last_top = rows;
            for (std::size_t i = 1; i + 1 < records.size(); ++i) {
                const std::string& r = records[i];
                const std::vector<int> n = numbers_of(r);
                if (r.starts_with("colour ")) {
                    EXPECT_NE(n[0], colour) << "colour change to the colour in use";
                    colour = n[0];
                    continue;
                }
                ASSERT_NE(colour, -1) << "a run before the first colour change";
                int left, right, top, bottom;
                if (!filled) {
                    ASSERT_TRUE(r.starts_with("vector ")) << r;
                    ASSERT_EQ(n[1], n[3]) << r;
                    left = n[0];
                    right = n[2] + 1;
                    top = n[1] + 1;
                    bottom = n[1];
                    // A vector is a whole run: its neighbours in the row have other colours.
                    const int y = rows - top;
                    if (left > 0) {
                        EXPECT_NE(label_of(picture[y][left - 1]), colour) << r;
                    }
                    if (right < cols) {
                        EXPECT_NE(label_of(picture[y][right]), colour) << r;
                    }
                } else {
                    ASSERT_TRUE(r.starts_with("fill ")) << r;
                    left = n[0];
                    right = n[1];
                    top = n[2];
                    bottom = n[3];
                }
                ASSERT_TRUE(0 <= left && left < right && right <= cols) << r;
                ASSERT_TRUE(0 <= bottom && bottom < top && top <= rows) << r;
                EXPECT_LE(top, last_top) << "rectangles out of scan order: " << r;
                last_top = top;
                for (int y = rows - top; y < rows - bottom; ++y) {
                    for (int x = left; x < right; ++x) {
                        EXPECT_EQ(canvas[y][x], 0) << "pixel drawn twice by " << r;
                        canvas[y][x] = colour;
                    }
                }
            }
            for (int y = 0; y < rows; ++y) {
                for (int x = 0; x < cols; ++x) {
                    EXPECT_EQ(canvas[y][x], label_of(picture[y][x])) << "at " << x << "," << y;
                }
            }

            if (filled) {
                // A KVF file at aspect 1 holds the same rectangles as the filled slide.
                apply(mode{.interchange = true});
                std::vector<std::string> solids = records_of(draw(picture));
                std::vector<std::string> fills(records.begin() + 1, records.end());
                for (std::string& s : solids) {
                    if (s.starts_with("solid ")) s.replace(0, 5, "fill");
                }
                solids.erase(solids.begin());
                EXPECT_EQ(solids, fills);
            }
        }
    }
}

// Pictures for error diffusion, cols x rows: a kind of each, from seed.
std::vector<pixel> dither_picture(const std::string& kind, int cols, int rows, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> sample(0, 255);
    std::uniform_int_distribution<int> corner(0, std::max(cols, rows));
    const pixel flat[] = {{255, 0, 0}, {0, 255, 0}, {255, 255, 255}, {0, 0, 0}};
    std::vector<pixel> pixels;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const auto any = [&] {
                return pixel{static_cast<pixval>(sample(random)), static_cast<pixval>(sample(random)),
                             static_cast<pixval>(sample(random))};
            };
            if (kind == "noise") {
                pixels.push_back(any());
            } else if (kind == "staircase") {
                // Steps of saturated colours, which dither to themselves: tall rectangles
                // whose cutting depends on where the scan began.
                pixels.push_back(flat[((x + y / 3) / 5) % 4]);
            } else if (kind == "cut") {
                // A red column beside one that is green, red, green and red again: a scan
                // begun in the second red part ends a rectangle over both columns at row 40
                // and begins one in the red column at row 41; one from the top has the red
                // column in one rectangle from row 0. From there both take the same, and only
                // the colour last changed to tells them apart.
                const bool green = x == 0 && (y < 10 || (y > 40 && y <= 60));
                pixels.push_back(green ? flat[1] : flat[0]);
            } else if (kind == "blocks") {
                pixels.push_back(flat[0]);
            } else {  // "sparse": background with a few dots of any colour
                pixels.push_back(sample(random) < 8 ? any() : pixel{0, 0, 0});
            }
        }
    if (kind == "noise" || kind == "blocks") {
        // Tall blocks of flat colour, across many bands; overlapping, so that how they are cut
        // into rectangles depends on the row the scan began in.
        const int blocks = kind == "noise" ? 6 : cols * rows / 40;
        for (int block = 0; block < blocks; ++block) {
            const int left = corner(random) % cols, top = corner(random) % rows;
            const int right = std::min(cols, left + 1 + corner(random) % 9);
            const int bottom = std::min(rows, top + 10 + corner(random) % 60);
            for (int y = top; y < bottom; ++y)
                for (int x = left; x < right; ++x)
                    pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(cols) +
                           static_cast<std::size_t>(x)] = flat[block % 4];
        }
    }
    return pixels;
}

// The filled scan of a dithered drawing on several threads, in bands that are scanned first
// from a guess of what the rows above take and then again in their turn, makes the drawing of
// one scan down the image, byte for byte and count for count, whatever the bands' height and
// however many threads scan them.
TEST_F(DrawingWriter, DitheredBandsOnThreadsAreOneScan) {
    const struct {
        const char* kind;
        int cols;
        int rows;
    } pictures[] = {{"noise", 48, 150}, {"staircase", 40, 160}, {"sparse", 60, 120},
                    {"noise", 1, 150},  {"staircase", 300, 7}, {"blocks", 12, 300},
                    {"blocks", 30, 200}, {"cut", 2, 100}};
    for (const auto& picture : pictures) {
        load(picture.cols, picture.rows,
             dither_picture(picture.kind, picture.cols, picture.rows, 7));
        for (const mode& m : {mode{.filled = true}, mode{.interchange = true}}) {
            apply(m);
            settings_.dither = true;
            settings_.threads = 1;
            band_rows_ = 0;
            memory_output one;
            const drawing_summary one_counts = write_loaded(one.stream());
            const std::string one_bytes = one.bytes();
            for (const int threads : {3, 8, 15}) {
                for (const int rows : {1, 3, 8, 32}) {
                    SCOPED_TRACE(std::string(picture.kind) + " " + std::to_string(picture.cols) +
                                 (m.interchange ? " kvf" : " poly") + ", " +
                                 std::to_string(threads) + " threads, bands of " +
                                 std::to_string(rows));
                    settings_.threads = threads;
                    band_rows_ = rows;
                    memory_output more;
                    const drawing_summary counts = write_loaded(more.stream());
                    EXPECT_TRUE(more.bytes() == one_bytes) << "the drawings differ";
                    EXPECT_EQ(counts.shapes, one_counts.shapes);
                    EXPECT_EQ(counts.colour_changes, one_counts.colour_changes);
                    EXPECT_EQ(counts.colours, one_counts.colours);
                    EXPECT_EQ(counts.drawn_pixels, one_counts.drawn_pixels);
                    EXPECT_EQ(counts.pixels, one_counts.pixels);
                    EXPECT_EQ(counts.bytes, one_counts.bytes);
                }
            }
        }
    }
}

TEST_F(DrawingWriter, ReportsAFailedWrite) {
    // Far more output than the stream buffer, so that the failure shows during the scan.
    std::string row;
    for (int x = 0; x < 2000; ++x) row += x % 2 ? '1' : '2';
    load(std::vector<std::string>(20, row));
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    try {
        write_loaded(full);
        ADD_FAILURE() << "no error reported";
    } catch (const pm_failure& e) {
        EXPECT_STREQ(e.what(),
                     "error writing the drawing to standard output: No space left on device");
    }
    std::fclose(full);
}

TEST_F(DrawingWriter, RefusesCoordinatesAbove15BitsBeforeWriting) {
    const struct {
        mode settings;
        int cols;
        int rows;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {mode{}, 32768, 1, nullptr},
        {mode{}, 32769, 1,
         "image too large for a slide file: highest x coordinate 32768 is above 32767"},
        {mode{}, 1, 32769,
         "image too large for a slide file: highest y coordinate 32768 is above 32767"},
        {mode{.filled = true}, 32767, 1, nullptr},
        {mode{.filled = true}, 32768, 1,
         "image too large for a slide file: highest x coordinate 32768 is above 32767"},
        {mode{.filled = true}, 1, 32768,
         "image too large for a slide file: highest y coordinate 32768 is above 32767"},
        {mode{.interchange = true}, 32767, 1, nullptr},
        {mode{.interchange = true}, 1, 32768,
         "image too large for a KVF file: highest y coordinate 32768 is above 32767"},
        // 16383 x 2 + 0.4999 is 32766.4999; 16384 x 2 is the first width past the limit.
        {mode{.interchange = true, .aspect = 2.0}, 16383, 1, nullptr},
        {mode{.interchange = true, .aspect = 2.0}, 16384, 1,
         "image too large for a KVF file: scaled highest x coordinate 32768 is above 32767"},
        // 21845 x 1.5 + 0.4999 = 32767.9999 still truncates to 32767.
        {mode{.interchange = true, .aspect = 1.5}, 21845, 1, nullptr},
        {mode{.interchange = true, .aspect = 1e300}, 1, 1,
         "image too large for a KVF file: scaled highest x coordinate 1e+300 is above 32767"},
        {mode{.interchange = true, .aspect = std::numeric_limits<double>::infinity()}, 1, 1,
         "image too large for a KVF file: scaled highest x coordinate inf is above 32767"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + " x " + std::to_string(c.rows) + " at aspect " +
                     std::to_string(c.settings.aspect));
        apply(c.settings);
        load(std::vector<std::string>(static_cast<std::size_t>(c.rows),
                                      std::string(static_cast<std::size_t>(c.cols), '1')));
        memory_output out;
        try {
            write_loaded(out.stream());
            EXPECT_EQ(c.error, nullptr) << "accepted";
            EXPECT_FALSE(out.bytes().empty());
        } catch (const pm_failure& e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.error);
            EXPECT_EQ(out.bytes(), "");
        }
    }
}

// The records a back end makes, as its stream receives them once the block is passed on.
template <typename back_end, typename Write>
std::string records_written(const settings_record& settings, Write write) {
    memory_output out;
    {
        record_block block(out.stream());
        back_end writer(block, settings);
        write(writer);
        block.pass();
    }
    return out.bytes();
}

TEST(SlideRecords, WriteEachFieldInOrderAsLittleEndianWords) {
    // A vector drawing of 4 x 3 pixels has highest coordinates 3 and 2.
    const std::string written = records_written<slide_writer>(settings_record{}, [](auto& w) {
        w.header(4, 3);
        w.colour(5);
        w.colour(255);
        w.vector(0, 2, 0x1234, 7);
        // Values past 16 bits keep only their low 16 bits.
        w.vector(70000, 65536 + 3, -2, 0x8000);
        w.fill(1, 3, 3, 1);
        w.end();
    });
    const std::string expected =
        "Quorval Slide\r\n\x1a\0"s + "V\x02" + "\x03\0\x02\0"s + "\xC0\xE1\xE4\0"s + "\x02\0"s +
        "\x34\x12" + "\x05\xFF" + "\xFF\xFF" + "\0\0\x02\0\x34\x12\x07\0"s +
        "\x70\x11\x03\0\xFE\xFF\0\x80"s + "\0\xFD\x04\0\xFE\xFF"s + "\0\xFD\x01\0\x03\0"s +
        "\0\xFD\x03\0\x03\0"s + "\0\xFD\x03\0\x01\0"s + "\0\xFD\x01\0\x01\0"s +
        "\0\xFD\x04\0\xFE\xFF"s + "\0\xFC"s;
    EXPECT_EQ(written, expected);
}

TEST(SlideRecords, AspectFieldIsTheRatioTimesTenMillionSaturated) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr std::int32_t most = std::numeric_limits<std::int32_t>::max();
    const struct {
        int highest_x, highest_y;
        double aspect;
        std::int32_t field;
    } cases[] = {
        {3, 2, 1.0, 15000000},     {4, 3, 1.0, 13333333},   {4, 3, 0.5, 6666666},
        {214, 1, 1.0, 2140000000}, {215, 1, 1.0, most},     {1, 0, 1.0, most},
        {32767, 0, 1e-300, most},  {0, 0, 1.0, 10000000},   {0, 0, 2.5, 25000000},
        {0, 0, 1e300, most},       {0, 5, 1.0, 0},          {0, 5, inf, 0},
        {1, 3, 1e-9, 0},           {1, 32767, 1.0, 305},    {3, 2, 1e300, most},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(slide_aspect_field(c.highest_x, c.highest_y, c.aspect), c.field)
            << c.highest_x << " / " << c.highest_y << " at aspect " << c.aspect;
    }
}

TEST(KvfRecords, WriteEachFieldInOrder) {
    settings_record settings;
    settings.filled = settings.interchange = true;
    const std::string written = records_written<kvf_writer>(settings, [](auto& w) {
        w.header(3, 3);
        w.colour(1);
        w.colour(255);
        w.fill(0, 1, 3, 2);
        w.fill(70000, 1, 65536 + 3, 0);
        w.end();
    });
    const std::string expected =
        "Quorval KVF 1.0\r\n\x1a\0"s + "\x87\0\0"s + "\x88\x01\0"s + "\x88\xFF\0"s +
        "\x0B\0\0\x03\0\x01\0\x03\0\0\0\x02\0\x01\0\x02\0"s +
        "\x0B\x70\x11\x03\0\x01\0\x03\0\x70\x11\0\0\x01\0\0\0"s + "\0"s;
    EXPECT_EQ(written, expected);
}

TEST(KvfRecords, ScalesXByTheAspectRoundingHalvesDown) {
    settings_record settings;
    settings.aspect = 1.5;
    EXPECT_EQ(records_written<kvf_writer>(settings, [](auto& w) { w.fill(1, 3, 9, 8); }),
              "\x0B\x01\0\x09\0\x04\0\x09\0\x01\0\x08\0\x04\0\x08\0"s);
    EXPECT_EQ(kvf_scaled_x(2, 1.5), 3);
    EXPECT_EQ(kvf_scaled_x(5, 0.1), 0);  // 0.5 + 0.4999 stays below 1
    EXPECT_EQ(kvf_scaled_x(7, 0.1), 1);
    // Values that do not fit 32 bits give 0 rather than an undefined conversion.
    EXPECT_EQ(kvf_scaled_x(2, 1e10), 0);
    EXPECT_EQ(kvf_scaled_x(1, std::numeric_limits<double>::infinity()), 0);
}

}  // namespace
