// The converter's program-wide state and the drawing writer's entry point.
#pragma once

#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdio>

#include "vorlix.h"

// How the drawing is made; written only by the command line, read by the writer.
struct settings_record {
    bool filled = false;       // runs become filled rectangles instead of vectors
    bool interchange = false;  // write a KVF file; always implies filled
    int background = -1;       // palette entry that becomes the background, -1 for none
    double aspect = 1.0;       // aspect ratio of a pixel, always > 0
    int palette_size = 256;    // 256, or 8 with -8
};

extern settings_record conversion_settings;

// Where the drawing goes: standard output in the program, a memory stream in tests.
extern std::FILE* drawing_output;
// What messages call it: "standard output", or the name of the output file.
extern const char* drawing_output_name;

// What the last drawing holds, counted as its records are written.
struct drawing_summary {
    long long shapes = 0;          // vectors, or filled rectangles or solids
    long long colour_changes = 0;  // colour records
    std::bitset<256> colours;      // the palette colours drawn
    long long drawn_pixels = 0;    // the pixels the shapes cover, each once
    long long pixels = 0;          // all pixels of the image
    long long bytes = 0;           // the size of the drawing
};
extern drawing_summary drawing_counts;

// How far write_drawing is, for a progress display on another thread: the image's rows while
// it writes (0 before it starts, -1 once the drawing is complete) and the rows scanned.
extern std::atomic<int> drawing_rows_total;
extern std::atomic<int> drawing_rows_done;

// True, with the reason in message, when an image of cols x rows would need coordinates that
// the chosen format cannot hold; the driver asks as soon as the header is read, so that no
// pixel of a hopeless image is read.
bool drawing_size_problem(int cols, int rows, char* message, std::size_t size);
// The same ending through pm_error; write_drawing checks it too.
void check_drawing_size(int cols, int rows);

struct colour_reduction;

// Writes the whole drawing of image, whose colours are those of the reduction, with
// red/green/blue its 8-bit colour table (one entry per colour of the reduction).
void write_drawing(const compact_image& image, const colour_reduction& colours,
                   const unsigned char* red, const unsigned char* green,
                   const unsigned char* blue);
