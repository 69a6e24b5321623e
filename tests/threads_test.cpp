// Threads change how the work is shared, never the result: every drawing and every message is
// the same at every thread count, on images whose features cross the edges of the bands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support.h"
#include "support_drawing.h"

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

// Exact palette colours, so that a label names its palette entry: 0 black (the background),
// 1 red, 2 yellow, 3 green, 5 blue, 7 white.
pixel palette_colour_of(int label) {
    switch (label) {
        case 1: return {255, 0, 0};
        case 2: return {255, 255, 0};
        case 3: return {0, 255, 0};
        case 5: return {0, 0, 255};
        case 7: return {255, 255, 255};
        default: return {0, 0, 0};
    }
}

// Labels whose rows meet in every way that the rows either side of a band's edge can, in turn
// (whatever the band's height, unless a multiple of five): the row goes on in the colour the
// row before ended in, or starts with background and then that colour, or starts with another
// colour, or is all background; and a stretch of background rows taller than a band, after
// which the colour before it goes on. Within a row, runs of 1 to 300 pixels, some background.
std::vector<int> band_edge_labels(int cols, int rows, int blank_first, int blank_end) {
    std::mt19937 random(11);
    const int colours[] = {1, 2, 3, 5, 7};
    std::uniform_int_distribution<int> pick(0, 4), run(1, 300), gap(1, 20);
    std::vector<int> labels;
    int last = 1;  // the last colour drawn
    for (int y = 0; y < rows; ++y) {
        std::vector<int> row;
        const int kind = y % 5;
        if (kind == 3 || (y >= blank_first && y < blank_end)) {
            row.assign(static_cast<std::size_t>(cols), 0);
        } else {
            if (kind == 1) row.assign(static_cast<std::size_t>(gap(random)), 0);
            int colour = last;
            if (kind == 2) {
                while (colour == last) colour = colours[pick(random)];
            }
            while (static_cast<int>(row.size()) < cols) {
                row.insert(row.end(), static_cast<std::size_t>(run(random)), colour);
                const int next = pick(random);
                colour = next == 4 && colour != 0 ? 0 : colours[next];
            }
            row.resize(static_cast<std::size_t>(cols));
            for (const int label : row) last = label != 0 ? label : last;
        }
        labels.insert(labels.end(), row.begin(), row.end());
    }
    return labels;
}

std::string labels_image(const std::vector<int>& labels, int cols, int rows) {
    std::vector<pixel> px;
    for (const int label : labels) px.push_back(palette_colour_of(label));
    return make_pnm('6', 255, cols, rows, px);
}

// The records of vector mode after the header, as the scan of one row after the other makes
// them, and the start of the summary line.
struct row_scan {
    std::vector<std::string> records;
    std::string summary;
};

row_scan scan_rows(const std::vector<int>& labels, int cols, int rows) {
    row_scan scan;
    int current = -1;
    long long vectors = 0, changes = 0;
    std::vector<bool> drawn(256);
    for (int y = 0; y < rows; ++y) {
        const int* row = labels.data() + static_cast<std::size_t>(y) * cols;
        for (int x = 0; x < cols;) {
            int end = x + 1;
            while (end < cols && row[end] == row[x]) ++end;
            if (row[x] != 0) {
                if (row[x] != current) {
                    current = row[x];
                    scan.records.push_back("colour " + std::to_string(current));
                    ++changes;
                    drawn[static_cast<std::size_t>(current)] = true;
                }
                char vector[64];
                std::snprintf(vector, sizeof vector, "vector %d %d %d %d", x, rows - 1 - y,
                              end - 1, rows - 1 - y);
                scan.records.emplace_back(vector);
                ++vectors;
            }
            x = end;
        }
    }
    scan.records.push_back("end");
    char summary[128];
    std::snprintf(summary, sizeof summary, "wrote %lld vectors in %d colours (%lld colour changes)",
                  vectors, static_cast<int>(std::count(drawn.begin(), drawn.end(), true)),
                  changes);
    scan.summary = summary;
    return scan;
}

TEST(Threads, VectorModeWritesTheRecordsOfTheRowScan) {
    // 2000 columns give bands of about a hundred rows: rows 400 to 699, all background, fill
    // whole bands.
    const int cols = 2000, rows = 1400;
    const std::vector<int> labels = band_edge_labels(cols, rows, 400, 700);
    const row_scan expected = scan_rows(labels, cols, rows);
    const std::string path = temp_file(labels_image(labels, cols, rows), "band-edges.ppm");
    for (const char* threads : {"1", "2", "3", "7"}) {
        SCOPED_TRACE(std::string(threads) + " threads");
        const run_result r = run_program(quorvec_path(), {"-threads", threads, path});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> records = records_of(r.out);
        ASSERT_FALSE(records.empty());
        records.erase(records.begin());
        EXPECT_TRUE(records == expected.records) << "the records differ from the row scan's";
        EXPECT_NE(r.err.find("quorvec: " + expected.summary + ", "), std::string::npos) << r.err;
    }
}

// In vector mode no colour change repeats the colour in use.
void expect_no_repeated_colour(const std::string& drawing) {
    int current = -1;
    for (const std::string& record : records_of(drawing)) {
        if (!record.starts_with("colour ")) continue;
        const int colour = std::stoi(record.substr(7));
        ASSERT_NE(colour, current) << "a colour change to the colour in use";
        current = colour;
    }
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
        {"bands meeting in every way, and bands of background",
         labels_image(band_edge_labels(2000, 1400, 400, 700), 2000, 1400)},
    };
    const std::vector<std::vector<std::string>> modes = {{}, {"-poly"}, {"-kvf", "-white"}};
    for (const threads_case& c : cases) {
        const std::string path = temp_file(c.image, "threads.pnm");
        for (const auto& mode : modes) {
            std::vector<std::string> args = mode;
            args.insert(args.end(), {"-threads", "1", path});
            const run_result one = run_program(quorvec_path(), args);
            ASSERT_EQ(one.status, 0) << c.name << "\n" << one.err;
            if (mode.empty()) expect_no_repeated_colour(one.out);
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
