// The conversion driver: command line, reading the image, colour preparation and the hand-over
// to the drawing writer, split so that a whole conversion can also run inside a test.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "vorlix.h"

// The colour list, the colour table and the colour hash are bounded by this many colours.
constexpr int colour_limit = 32767;

// The usage text after "usage: quorvec "; its second line is indented by 18 spaces.
extern const char* const usage_text;

// The file named by -output ("-" for standard output), or null when none was given.
extern const char* output_name;

// Resets conversion_settings to the defaults, fills it (and output_name) from the options of
// argv (as left by ppm_init) and returns the input stream: the named file, or standard input.
// -help prints the usage and the options on standard output and ends the program.
std::FILE* parse_options(int argc, char** argv);

// The whole conversion of input (closed by it) into its destination: the output file, which
// appears only once the drawing is complete, or standard output, refused when it is a
// terminal. Then reports what was written. Everything is cleaned up, the temporary file
// included, also when a pm_failure is thrown through it.
void convert_to_output(std::FILE* input);

// The closing progress message about the drawing just written, from drawing_counts.
std::string drawing_report();

// Reads the image from input (and closes it), prepares its colours and writes the drawing.
// Everything it allocates is freed again, also when a pm_failure is thrown through it.
void convert_image(std::FILE* input);

// Halves maxval (from old_maxval to new_maxval) on top of the sample map built so far:
// map[v] = (new_maxval * map[v] + old_maxval / 2) / old_maxval, rounding halves upward.
void compose_halving(std::span<pixval> map, unsigned old_maxval, unsigned new_maxval);

// Halves *maxval until the image has at most colour_limit colours, reporting each pass, and
// returns the final colour list (its count in *colour_count); the pixels are rescaled in place.
colorhist_vector reduce_colours(pixel** pixels, int cols, int rows, pixval* maxval,
                                int* colour_count);

// The same without touching the pixels: map becomes the rescaling of every sample 0 to the
// original maxval (a list and *maxval for the rescaled image), or empty when none was needed.
colorhist_vector choose_colours(pixel** pixels, int cols, int rows, pixval* maxval,
                                int* colour_count, std::vector<pixval>& map);

// The 8-bit colour table of a colour list: entry i is colour i on the 0 to 255 scale.
void fill_colour_table(const colorhist_item* list, int colour_count, pixval maxval,
                       unsigned char* red, unsigned char* green, unsigned char* blue);
