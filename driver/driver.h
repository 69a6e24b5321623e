// The conversion driver: command line, reading the image, colour preparation and the hand-over
// to the drawing writer, split so that a whole conversion can also run inside a test.
#pragma once

#include <cstdio>
#include <string>

#include "colour_reduction.h"
#include "vorlix.h"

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
