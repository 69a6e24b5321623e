// Threads change how the work is shared, never the result: every drawing and every message is
// the same at every thread count, on images whose features cross the edges of the bands.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support.h"

namespace {

struct threads_case {
    const char* name;
    std::string image;
};

// Colour runs of random lengths that go on from row to row, over band edges.
std::string runs_image(char digit, int maxval, int cols, int rows, int colours, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> any(0, maxval), run(1, 3000);
    std::vector<pixel> palette;
    for (int i = 0; i < colours; ++i)
        palette.push_back({static_cast<pixval>(any(random)), static_cast<pixval>(any(random)),
                           static_cast<pixval>(any(random))});
    std::uniform_int_distribution<std::size_t> pick(0, palette.size() - 1);
    std::vector<pixel> px;
    const auto size = static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows);
    while (px.size() < size) {
        const pixel p = palette[pick(random)];
        for (int n = run(random); n > 0 && px.size() < size; --n) px.push_back(p);
    }
    return make_pnm(digit, maxval, cols, rows, px);
}

// Noise: a new colour nearly every pixel, so that the colours are halved.
std::string noise_image(int cols, int rows, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> any(0, 255);
    std::vector<pixel> px(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows));
    for (pixel& p : px)
        p = {static_cast<pixval>(any(random)), static_cast<pixval>(any(random)),
             static_cast<pixval>(any(random))};
    return make_pnm('6', 255, cols, rows, px);
}

// Blocks taller than a band, over a ground of one colour, and rows of one colour each that
// repeat the row before them for a while.
std::string blocks_image(int cols, int rows) {
    std::vector<pixel> px(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows));
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            pixel p{200, 200, 200};
            if (x >= 100 && x < 300 && y >= 20 && y < 1200) p = {250, 10, 10};
            if (x >= 500 && x < 520 && y >= 0 && y < rows - 1) p = {10, 10, 250};
            if (x >= 700) {
                const auto v = static_cast<pixval>((y / 37) * 40 % 256);
                p = {v, v, 0};
            }
            px[static_cast<std::size_t>(y) * static_cast<std::size_t>(cols) +
               static_cast<std::size_t>(x)] = p;
        }
    return make_pnm('6', 255, cols, rows, px);
}

TEST(Threads, EveryThreadCountWritesTheSameBytes) {
    // With 1024 columns a thread labels 256 rows at a time: 1300 rows cross those bands at 2
    // and 3 threads, and the shares of one band at 7.
    const std::vector<threads_case> cases = {
        {"photograph-like runs", runs_image('6', 255, 1024, 1300, 60000, 1)},
        {"noise, halved", noise_image(700, 900, 2)},
        {"tall blocks and repeated rows", blocks_image(1024, 1300)},
        {"16-bit colour through the hash", runs_image('6', 65535, 1024, 1300, 3000, 3)},
        {"16-bit colour halved", runs_image('6', 65535, 600, 900, 60000, 4)},
        {"grey", runs_image('5', 255, 1024, 1300, 200, 5)},
        {"grey 16-bit", runs_image('5', 65535, 1024, 1300, 40000, 6)},
        {"bitmap", runs_image('4', 1, 1024, 1300, 2, 7)},
        {"one row", runs_image('6', 255, 20000, 1, 5000, 8)},
        {"one column", runs_image('6', 255, 1, 5000, 300, 9)},
    };
    const std::vector<std::vector<std::string>> modes = {{}, {"-poly"}, {"-kvf", "-white"}};
    for (const threads_case& c : cases) {
        const std::string path = temp_file(c.image, "threads.pnm");
        for (const auto& mode : modes) {
            std::vector<std::string> args = mode;
            args.insert(args.end(), {"-threads", "1", path});
            const run_result one = run_program(quorvec_path(), args);
            ASSERT_EQ(one.status, 0) << c.name << "\n" << one.err;
            for (const char* threads : {"2", "3", "7"}) {
                args[mode.size() + 1] = threads;
                const run_result more = run_program(quorvec_path(), args);
                SCOPED_TRACE(std::string(c.name) + ", " + threads + " threads" +
                             (mode.empty() ? "" : ", " + mode[0]));
                EXPECT_EQ(more.status, one.status);
                EXPECT_EQ(more.err, one.err);
                EXPECT_TRUE(more.out == one.out) << "the drawings differ";
            }
        }
    }
}

// A soft gradient with noise, under blocks of exact palette colours (red, white, blue) that
// error diffusion leaves whole: rectangles taller than a depth count reaches and than the rows
// measured at a time, over the ring of rows of vector mode.
std::string dither_image(int cols, int rows, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> noise(-12, 12);
    std::vector<pixel> px(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows));
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const auto wobble = [&](int v) {
                v += noise(random);
                return static_cast<pixval>(v < 0 ? 0 : v > 255 ? 255 : v);
            };
            pixel p{wobble(x * 255 / cols), wobble(y * 255 / rows), wobble(128)};
            if (x >= cols / 8 && x < cols / 4 && y >= 10 && y < rows - 10) p = {255, 0, 0};
            if (x >= cols / 2 && x < cols / 2 + 3 && y < rows - 1) p = {255, 255, 255};
            if (x >= 3 * cols / 4 && y >= rows / 3 && y < rows / 3 + 300) p = {0, 0, 255};
            px[static_cast<std::size_t>(y) * static_cast<std::size_t>(cols) +
               static_cast<std::size_t>(x)] = p;
        }
    return make_pnm('6', 255, cols, rows, px);
}

TEST(Threads, DitheredDrawingsAreTheSameAtEveryThreadCount) {
    const std::vector<threads_case> cases = {
        {"blocks over a gradient", dither_image(300, 1700, 1)},
        {"wide", dither_image(4000, 90, 2)},
        {"one row", dither_image(3000, 1, 3)},
        {"one column", dither_image(1, 2000, 4)},
    };
    const std::vector<std::vector<std::string>> modes = {
        {"-dither"}, {"-dither", "-poly"}, {"-dither", "-kvf", "-8"}};
    for (const threads_case& c : cases) {
        const std::string path = temp_file(c.image, "dither.pnm");
        for (const auto& mode : modes) {
            std::vector<std::string> args = mode;
            args.insert(args.end(), {"-threads", "1", path});
            const run_result one = run_program(quorvec_path(), args);
            ASSERT_EQ(one.status, 0) << c.name << "\n" << one.err;
            for (const char* threads : {"2", "3", "7"}) {
                args[mode.size() + 1] = threads;
                const run_result more = run_program(quorvec_path(), args);
                SCOPED_TRACE(std::string(c.name) + ", " + threads + " threads, " + mode.back());
                EXPECT_EQ(more.status, one.status);
                EXPECT_EQ(more.err, one.err);
                EXPECT_TRUE(more.out == one.out) << "the drawings differ";
            }
        }
    }
}

// -threads takes a whole number of at least 1, once.
TEST(Threads, BadCountsAreRefused) {
    const std::string path = temp_file(small_image(), "small.ppm");
    for (const char* bad : {"0", "-2", "x", "3x", "", "99999999999"}) {
        const run_result r = run_program(quorvec_path(), {"-threads", bad, path});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.out, "") << bad;
        EXPECT_EQ(r.err.rfind(std::string("quorvec: -threads needs a whole number of at least 1, not '") +
                                  bad + "'\n",
                              0),
                  0U)
            << r.err;
    }
    const run_result twice = run_program(quorvec_path(), {"-threads", "2", "-threads", "2", path});
    EXPECT_EQ(twice.status, 1);
    EXPECT_EQ(twice.err, "quorvec: already specified a number of threads\n");
    const run_result none = run_program(quorvec_path(), {"-threads"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err.rfind("quorvec: -threads needs a value\n", 0), 0U) << none.err;
}

}  // namespace
