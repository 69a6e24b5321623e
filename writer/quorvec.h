// One conversion as a value (its settings, destination and palette) and the drawing writer's
// entry points.
#pragma once

#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdio>

#include "palette.h"
#include "vorlix.h"

// How the drawing is made, as the command line asks for it.
struct settings_record {
    bool filled = false;       // runs become filled rectangles instead of vectors
    bool interchange = false;  // write a KVF file; always implies filled
    int background = -1;       // palette entry that becomes the background, -1 for none
    double aspect = 1.0;       // aspect ratio of a pixel, always > 0
    int palette_size = 256;    // 256, or 8 with -8
    bool dither = false;       // labels by error diffusion instead of by distinct colour
    int threads = 1;           // threads a conversion may use, at least 1
};

// How far write_drawing is, for a progress display on another thread: the image's rows while
// it writes (0 before it starts, -1 once the drawing is complete) and the rows scanned.
struct drawing_progress {
    std::atomic<int> rows_total{0};
    std::atomic<int> rows_done{0};
};

// One conversion: how the drawing is made, where it goes, and the palette it is drawn in
// (made from the settings' background by make_drawing_job), and what follows its progress.
struct drawing_job {
    settings_record settings;
    std::FILE* output = stdout;
    // What messages call the destination: "standard output", or the output file's name.
    const char* output_name = "standard output";
    palette_table palette = base_palette;
    drawing_progress* progress = nullptr;  // null when nothing follows it
    // The rows of each band of the filled scan of a dithered drawing on several threads; 0
    // chooses them by the image's width (for tests, which need many bands of small images).
    int filled_band_rows = 0;
};

drawing_job make_drawing_job(const settings_record& settings, std::FILE* output = stdout,
                             const char* output_name = "standard output",
                             drawing_progress* progress = nullptr);

// What a drawing holds, counted as its records are written.
struct drawing_summary {
    long long shapes = 0;          // vectors, or filled rectangles or solids
    long long colour_changes = 0;  // colour records
    std::bitset<256> colours;      // the palette colours drawn
    long long drawn_pixels = 0;    // the pixels the shapes cover, each once
    long long pixels = 0;          // all pixels of the image
    long long bytes = 0;           // the size of the drawing
};


// True, with the reason in message, when an image of cols x rows would need coordinates that
// the chosen format cannot hold; the driver asks as soon as the header is read, so that no
// pixel of a hopeless image is read.
bool drawing_size_problem(const settings_record& settings, int cols, int rows, char* message,
                          std::size_t size);

struct colour_reduction;

// Writes the whole drawing of image, whose colours are those of the reduction, as job asks,
// and returns what it holds. Ends through pm_error when the image is too large for the format
// or the drawing cannot be written.
drawing_summary write_drawing(const compact_image& image, const colour_reduction& colours,
                              const drawing_job& job);
