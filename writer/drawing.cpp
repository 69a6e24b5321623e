// The drawing writer: palette steps, the row scan into runs, and the growth of runs into
// rectangles, written out as a slide or a KVF file.
#include <cerrno>
#include <cmath>
#include <cstring>

#include "kvf_format.h"
#include "palette.h"
#include "quorvec.h"
#include "records.h"
#include "slide_format.h"

settings_record conversion_settings;
pixel** pixel_rows = nullptr;
colorhash_table colour_hash = nullptr;
std::FILE* drawing_output = stdout;
int current_colour = -1;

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
    const int reason = errno;
    if (flushed && !std::ferror(drawing_output)) return;
    if (reason != 0) {
        pm_error("error writing the drawing to standard output: %s", std::strerror(reason));
    }
    pm_error("error writing the drawing to standard output");
}

// One row, cut into runs of one palette colour; background runs are skipped.
void scan_row(int cols, int rows, int y) {
    const pixel* line = pixel_rows[y];
    int run_colour = -1;
    int run_start = 0;
    for (int x = 0; x < cols; ++x) {
        // Read now: a rectangle from a row above may have cleared this pixel.
        const int c = line[x].r;
        if (c != run_colour) {
            if (run_colour > 0) emit_run(run_colour, rows - 1, y, run_start, x - 1);
            run_colour = c;
            run_start = x;
        }
    }
    if (run_colour > 0) emit_run(run_colour, rows - 1, y, run_start, cols - 1);
}

}  // namespace

// Coordinates go out as 16-bit words that readers take as signed, and in a slide a first
// vector word of 0x8000 or more reads as a command: refuse such drawings before any output.
void check_drawing_size(int cols, int rows) {
    if (conversion_settings.interchange) {
        // The widest solid's right edge, scaled as write_kvf_solid scales it; kept in double
        // so that no width or aspect can make the conversion overflow.
        const double right =
            std::trunc(static_cast<double>(cols) * conversion_settings.aspect + kvf_x_rounding);
        if (!(right <= kvf_max_coordinate)) {
            pm_error(
                "image too large for a KVF file: scaled highest x coordinate %.15g is above %d",
                right, kvf_max_coordinate);
        }
        if (rows > kvf_max_coordinate) {
            pm_error("image too large for a KVF file: highest y coordinate %d is above %d", rows,
                     kvf_max_coordinate);
        }
        return;
    }
    const extent e = slide_extent(cols, rows);
    if (e.highest_x > slide_max_coordinate) {
        pm_error("image too large for a slide file: highest x coordinate %d is above %d",
                 e.highest_x, slide_max_coordinate);
    }
    if (e.highest_y > slide_max_coordinate) {
        pm_error("image too large for a slide file: highest y coordinate %d is above %d",
                 e.highest_y, slide_max_coordinate);
    }
}

void emit_run(int colour, int last_row, int row, int first, int last) {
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

    // Greedy growth: take each following row whose pixels under the run all match it,
    // clearing them so that the scan of their own row sees background there.
    const pixel* run = pixel_rows[row];
    int below = row + 1;
    while (below <= last_row) {
        pixel* under = pixel_rows[below];
        int x = first;
        while (x <= last && under[x].r == run[x].r) ++x;
        if (x <= last) break;
        for (x = first; x <= last; ++x) under[x] = pixel{0, 0, 0};
        ++below;
    }

    const int top = last_row - row + 1;
    const int bottom = top - (below - row);
    if (conversion_settings.interchange) {
        write_kvf_solid(first, last + 1, top, bottom);
    } else {
        write_slide_fill(first, last + 1, top, bottom);
    }
}

void write_drawing(int cols, int rows, int colour_count, const unsigned char* red,
                   const unsigned char* green, const unsigned char* blue) {
    check_drawing_size(cols, rows);
    current_colour = -1;

    swap_background();
    unsigned char* palette_index = pm_allocrow(colour_count, 1);

    if (conversion_settings.interchange) {
        write_kvf_header();
    } else {
        const extent e = slide_extent(cols, rows);
        write_slide_header(e.highest_x, e.highest_y);
    }

    match_colours(colour_count, red, green, blue, palette_index);
    relabel_pixels(cols, rows, palette_index);

    // A failed write stops the scan early: there is no point converting the rest of a huge
    // image into a pipe that has gone.
    bool failed = false;
    for (int y = 0; y < rows && !failed; ++y) {
        scan_row(cols, rows, y);
        failed = std::ferror(drawing_output) != 0;
    }

    if (!failed) {
        if (conversion_settings.interchange) {
            write_kvf_end();
        } else {
            write_slide_end();
        }
    }

    pm_freerow(palette_index);
    finish_output();
}
