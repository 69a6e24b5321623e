// The drawing writer: palette steps, the row scan into runs, and the growth of runs into
// rectangles, written out as a slide or a KVF file.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kvf_format.h"
#include "palette.h"
#include "relabel.h"
#include "pixel_blocks.h"
#include "quorvec.h"
#include "records.h"
#include "slide_format.h"

settings_record conversion_settings;
pixel** pixel_rows = nullptr;
colorhash_table colour_hash = nullptr;
const pixval* sample_map = nullptr;
int sample_map_size = 0;
std::FILE* drawing_output = stdout;
const char* drawing_output_name = "standard output";
drawing_summary drawing_counts;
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
        pm_error("error writing the drawing to %s: %s", drawing_output_name,
                 std::strerror(reason));
    }
    pm_error("error writing the drawing to %s", drawing_output_name);
}

// During write_drawing the rows are relabelled as the scan and the growth of rectangles reach
// them, so that each row is relabelled while it is in cache rather than in a pass of its own
// over the whole image. Outside it (null) every row already carries palette numbers.
relabel_state* row_relabel = nullptr;
int relabel_cols = 0;
int relabelled_rows = 0;  // rows 0 to relabelled_rows - 1 carry palette numbers

// Makes sure that rows up to and including row carry palette numbers.
inline void relabel_through(int row) {
    if (row_relabel == nullptr) return;
    while (relabelled_rows <= row)
        relabel_row(*row_relabel, pixel_rows[relabelled_rows++], relabel_cols);
}

// Installs the row relabelling for one drawing, and takes it away again however the drawing
// ends, an exception from a missing colour included.
class row_relabel_scope {
public:
    row_relabel_scope(const unsigned char* palette_index, int cols) {
        start_relabel(state_, palette_index);
        row_relabel = &state_;
        relabel_cols = cols;
        relabelled_rows = 0;
    }
    ~row_relabel_scope() {
        row_relabel = nullptr;
        finish_relabel(state_);
    }
    row_relabel_scope(const row_relabel_scope&) = delete;
    row_relabel_scope& operator=(const row_relabel_scope&) = delete;

private:
    relabel_state state_;
};

// Sets count (at least 1) pixels to (0, 0, 0), all their bytes zero. Most runs of a photograph
// are a few pixels, too short to be worth a call to memset: they take 8 bytes at a time, the
// last 8 overlapping.
inline void clear_pixels(pixel* p, std::size_t count) {
    auto* bytes = reinterpret_cast<unsigned char*>(p);
    const std::size_t size = count * sizeof(pixel);
    if (size >= 128) {
        std::memset(bytes, 0, size);
        return;
    }
    const std::uint64_t zero = 0;
    if (size < sizeof zero) {  // a single pixel
        std::memcpy(bytes, &zero, sizeof(pixel));
        return;
    }
    for (std::size_t i = 0; i + sizeof zero < size; i += sizeof zero)
        std::memcpy(bytes + i, &zero, sizeof zero);
    std::memcpy(bytes + size - sizeof zero, &zero, sizeof zero);
}

// One row, cut into runs of one palette colour; background runs are skipped. Rectangles
// only ever clear rows below their own, so the row can be read ahead of its runs: a piece at a
// time it is cut into run starts without a branch per pixel (the runs of a photograph are a
// few pixels long, and a mispredicted branch at each would cost more than the whole cut), and
// then the runs of the piece are emitted in order.
void scan_row(int cols, int rows, int y) {
    constexpr int piece = 1024;
    int starts[piece];
    if (cols <= 0) return;
    const pixel* line = pixel_rows[y];
    // Read now: a rectangle from a row above may have cleared these pixels.
    int run_colour = line[0].r;
    int run_start = 0;
    for (int base = 1; base < cols; base += piece) {
        const int end = cols - base > piece ? base + piece : cols;
        int found = 0;
        int previous = line[base - 1].r;
        int x = base;
        // Four pixels at a time, passed over at once when all four continue the run.
        for (; x + 4 <= end; x += 4) {
            if (four_continue_run(line, x)) continue;
            for (int k = x; k < x + 4; ++k) {
                const int c = line[k].r;
                starts[found] = k;
                found += c != previous ? 1 : 0;
                previous = c;
            }
        }
        for (; x < end; ++x) {
            const int c = line[x].r;
            starts[found] = x;
            found += c != previous ? 1 : 0;
            previous = c;
        }
        for (int k = 0; k < found; ++k) {
            const int x = starts[k];
            if (run_colour > 0) emit_run(run_colour, rows - 1, y, run_start, x - 1);
            run_colour = line[x].r;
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
    // clearing them so that the scan of their own row sees background there. Every pixel of
    // the run has the run's colour, so the rows below are compared with that.
    const auto run_colour = static_cast<pixval>(colour);
    const pixel* run = pixel_rows[row] + first;
    const auto width = static_cast<std::size_t>(last - first + 1);
    // In a drawing being written every pixel is (palette number, 0, 0) or cleared to (0, 0, 0),
    // so equal red components are equal bytes, and a wide run is compared by memcmp.
    const bool compare_bytes = row_relabel != nullptr && width >= 8;
    int below = row + 1;
    while (below <= last_row) {
        relabel_through(below);
        pixel* under = pixel_rows[below] + first;
        if (compare_bytes) {
            if (std::memcmp(under, run, width * sizeof(pixel)) != 0) break;
        } else {
            std::size_t x = 0;
            while (x < width && under[x].r == run_colour) ++x;
            if (x < width) break;
        }
        clear_pixels(under, width);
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
    drawing_counts = drawing_summary{};
    drawing_counts.pixels = static_cast<long long>(cols) * rows;

    swap_background(conversion_settings.background);
    unsigned char* palette_index = pm_allocrow(colour_count, 1);

    if (conversion_settings.interchange) {
        write_kvf_header();
    } else {
        const extent e = slide_extent(cols, rows);
        write_slide_header(e.highest_x, e.highest_y);
    }

    match_colours(colour_count, red, green, blue, palette_index,
                  conversion_settings.palette_size);

    // A failed write stops the scan early: there is no point converting the rest of a huge
    // image into a pipe that has gone.
    bool failed = false;
    {
        const row_relabel_scope relabelling(palette_index, cols);
        for (int y = 0; y < rows && !failed; ++y) {
            relabel_through(y);
            scan_row(cols, rows, y);
            failed = std::ferror(drawing_output) != 0;
        }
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
