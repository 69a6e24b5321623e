// The conversion driver: command line, reading the image and the hand-over to the drawing
// writer, split so that a whole conversion can also run inside a test.
#pragma once

#include <cstdio>
#include <string>

#include "colour_reduction.h"
#include "quorvec.h"
#include "vorlix.h"

// The usage text after "usage: quorvec "; its second line is indented by 18 spaces.
extern const char* const usage_text;

// What the command line asks for.
struct command_line {
    settings_record settings;
    // The file named by -output ("-" for standard output), or null when none was given.
    const char* output_name = nullptr;
};

// Fills options (from the defaults) from the options of argv (as left by ppm_init) and returns
// the input stream: the named file, or standard input. -help prints the usage and the options
// on standard output and ends the program.
std::FILE* parse_options(int argc, char** argv, command_line& options);

// The whole conversion of input (closed by it) into the destination options name: the output
// file, which appears only once the drawing is complete, or standard output, refused when it
// is a terminal. Then reports what was written. Everything is cleaned up, the temporary file
// included, also when a pm_failure is thrown through it.
void convert_to_output(std::FILE* input, const command_line& options);

// The closing progress message about a drawing made with settings that holds counts.
std::string drawing_report(const drawing_summary& counts, const settings_record& settings);

// Reads the image from input (and closes it), reduces its colours and writes the drawing as
// job asks; returns what the drawing holds. Everything it allocates is freed again, also when
// a pm_failure is thrown through it.
drawing_summary convert_image(std::FILE* input, const drawing_job& job);
