// The drawing writer: palette steps, the row scan into runs, and the growth of runs into
// rectangles, written out as a slide or a KVF file.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "colour_reduction.h"
#include "kvf_format.h"
#include "labels.h"
#include "palette.h"
#include "quorvec.h"
#include "records.h"
#include "slide_format.h"

settings_record conversion_settings;
std::FILE* drawing_output = stdout;
const char* drawing_output_name = "standard output";
drawing_summary drawing_counts;
std::atomic<int> drawing_rows_total{0};
std::atomic<int> drawing_rows_done{0};
int current_colour = -1;
record_buffer drawing_records;

void pass_records() {
    const std::size_t used = drawing_records.used;
    drawing_records.used = 0;
    drawing_counts.bytes += static_cast<long long>(used);
    errno = 0;
    if (used != 0 && std::fwrite(drawing_records.bytes, 1, used, drawing_output) != used &&
        drawing_records.failure == 0)
        drawing_records.failure = errno;
}

namespace {

// A KVF file has no vectors, so interchange mode is filled whatever the settings say.
bool drawing_is_filled() { return conversion_settings.filled || conversion_settings.interchange; }

struct extent {
    int highest_x;
    int highest_y;
};

// The slide header's highest coordinates: pixel centres in vector mode, pixel corners when
// filled.
extent slide_extent(int cols, int rows) {
    if (drawing_is_filled()) return {cols, rows};
    return {cols - 1, rows - 1};
}

// Pushes out what is still buffered; a full disk or a closed pipe would otherwise end the
// program with status 0 and a cut drawing.
void finish_output() {
    errno = 0;
    const bool flushed = std::fflush(drawing_output) == 0;
    // A large block that failed went past the stream's buffer, which may then hold nothing to
    // fail again: its reason was kept.
    const int reason = errno != 0 ? errno : drawing_records.failure;
    if (flushed && !std::ferror(drawing_output)) return;
    if (reason != 0) {
        pm_error("error writing the drawing to %s: %s", drawing_output_name,
                 std::strerror(reason));
    }
    pm_error("error writing the drawing to %s", drawing_output_name);
}

inline std::uint64_t eight_labels(const unsigned char* at) {
    std::uint64_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// Eight copies of a label: a word that equals eight labels in memory exactly when each of
// them is this one, whatever the host's byte order.
inline std::uint64_t repeated(unsigned char label) {
    return std::uint64_t{label} * 0x0101010101010101ULL;
}

// The end of the run of label that starts at x: the first column after it.
inline int run_end(const unsigned char* line, int x, int cols, unsigned char label) {
    const std::uint64_t all = repeated(label);
    ++x;
    while (x + 8 <= cols && eight_labels(line + x) == all) x += 8;
    while (x < cols && line[x] == label) ++x;
    return x;
}

// The fewest of count depths.
inline int least(const unsigned char* depths, std::size_t count) {
    unsigned char m = depths[0];
    for (std::size_t x = 1; x < count; ++x) m = depths[x] < m ? depths[x] : m;
    return m;
}

// One row of labels, cut into runs of one palette colour; background runs are skipped.
void scan_row(const unsigned char* line, int cols, int rows, int y, fill_area* area) {
    for (int x = 0; x < cols;) {
        const unsigned char label = line[x];
        const int end = run_end(line, x, cols, label);
        if (label != 0) emit_run(area, label, rows - 1, y, x, end - 1);
        x = end;
    }
}

// Row y as the scan sees it: background where a rectangle from above took it.
void hide_taken(const int* taken_through, int cols, int y, unsigned char* line) {
    for (int x = 0; x < cols; ++x) line[x] = taken_through[x] >= y ? 0 : line[x];
}

}  // namespace

// Coordinates go out as 16-bit words that readers take as signed, and in a slide a first
// vector word of 0x8000 or more reads as a command: refuse such drawings before any output.
bool drawing_size_problem(int cols, int rows, char* message, std::size_t size) {
    if (conversion_settings.interchange) {
        // The widest solid's right edge, scaled as write_kvf_solid scales it; kept in double
        // so that no width or aspect can make the conversion overflow.
        const double right =
            std::trunc(static_cast<double>(cols) * conversion_settings.aspect + kvf_x_rounding);
        if (!(right <= kvf_max_coordinate)) {
            std::snprintf(
                message, size,
                "image too large for a KVF file: scaled highest x coordinate %.15g is above %d",
                right, kvf_max_coordinate);
            return true;
        }
        if (rows > kvf_max_coordinate) {
            std::snprintf(message, size,
                          "image too large for a KVF file: highest y coordinate %d is above %d",
                          rows, kvf_max_coordinate);
            return true;
        }
        return false;
    }
    const extent e = slide_extent(cols, rows);
    if (e.highest_x > slide_max_coordinate) {
        std::snprintf(message, size,
                      "image too large for a slide file: highest x coordinate %d is above %d",
                      e.highest_x, slide_max_coordinate);
        return true;
    }
    if (e.highest_y > slide_max_coordinate) {
        std::snprintf(message, size,
                      "image too large for a slide file: highest y coordinate %d is above %d",
                      e.highest_y, slide_max_coordinate);
        return true;
    }
    return false;
}

void check_drawing_size(int cols, int rows) {
    char message[160];
    if (drawing_size_problem(cols, rows, message, sizeof message)) pm_error("%s", message);
}

void emit_run(fill_area* area, int colour, int last_row, int row, int first, int last) {
    if (colour == 0) return;
    if (colour != current_colour) {
        if (conversion_settings.interchange) {
            write_kvf_colour(colour);
        } else {
            write_slide_colour(colour);
        }
        current_colour = colour;
    }
    if (!drawing_is_filled()) {
        const int y = last_row - row;
        write_slide_vector(first, y, last, y);
        return;
    }

    // Greedy growth: take each following row whose labels under the run all match it, as
    // many as the least depth under the run's pixels (at the largest depth, the rows below
    // that depth tell the rest). None of those rows has been taken yet: a rectangle from a
    // row above that reached them would have taken the run's own pixels too.
    const auto width = static_cast<std::size_t>(last - first + 1);
    int below = row + 1;
    for (int from = row;;) {
        const int depth = least(area->depths->row(from) + first, width);
        below += depth;
        if (depth < max_depth) break;
        from += max_depth;
    }
    for (int x = first; x <= last; ++x) area->taken_through[x] = below - 1;

    const int top = last_row - row + 1;
    const int bottom = top - (below - row);
    if (conversion_settings.interchange) {
        write_kvf_solid(first, last + 1, top, bottom);
    } else {
        write_slide_fill(first, last + 1, top, bottom);
    }
}

void write_drawing(const compact_image& image, const colour_reduction& colours,
                   const unsigned char* red, const unsigned char* green,
                   const unsigned char* blue) {
    const int cols = image.cols;
    const int rows = image.rows;
    check_drawing_size(cols, rows);
    current_colour = -1;
    drawing_counts = drawing_summary{};
    drawing_counts.pixels = static_cast<long long>(cols) * rows;
    drawing_rows_done.store(0, std::memory_order_relaxed);
    drawing_rows_total.store(rows > 0 ? rows : 1, std::memory_order_relaxed);

    swap_background(conversion_settings.background);
    std::optional<hold_records> held(std::in_place);
    const auto colour_count = static_cast<int>(colours.colours.size());
    std::vector<unsigned char> palette_index(static_cast<std::size_t>(colour_count));

    if (conversion_settings.interchange) {
        write_kvf_header();
    } else {
        const extent e = slide_extent(cols, rows);
        write_slide_header(e.highest_x, e.highest_y);
    }

    match_colours(colour_count, red, green, blue, palette_index.data(),
                  conversion_settings.palette_size);
    label_lookup lookup;
    make_label_lookup(lookup, image, colours, palette_index.data());

    // A failed write stops the scan early (it shows once the buffer is next passed on): there
    // is no point converting the rest of a huge image into a pipe that has gone. Each row is
    // labelled as it is scanned; growth looks at the rows below, so the filled modes first
    // measure how far every label continues down.
    bool failed = false;
    if (drawing_is_filled()) {
        depth_plane depths;
        measure_depths(depths, lookup, image);
        std::vector<int> taken_through(static_cast<std::size_t>(cols), -1);
        std::vector<unsigned char> line(static_cast<std::size_t>(cols));
        fill_area area{&depths, taken_through.data()};
        for (int y = 0; y < rows && !failed; ++y) {
            label_row(lookup, image, y, line.data());
            hide_taken(taken_through.data(), cols, y, line.data());
            scan_row(line.data(), cols, rows, y, &area);
            failed = std::ferror(drawing_output) != 0;
            drawing_rows_done.store(y + 1, std::memory_order_relaxed);
        }
    } else {
        std::vector<unsigned char> line(static_cast<std::size_t>(cols));
        for (int y = 0; y < rows && !failed; ++y) {
            label_row(lookup, image, y, line.data());
            scan_row(line.data(), cols, rows, y, nullptr);
            failed = std::ferror(drawing_output) != 0;
            drawing_rows_done.store(y + 1, std::memory_order_relaxed);
        }
    }

    if (!failed) {
        if (conversion_settings.interchange) {
            write_kvf_end();
        } else {
            write_slide_end();
        }
    }
    held.reset();
    finish_output();
    drawing_rows_total.store(-1, std::memory_order_relaxed);
}
