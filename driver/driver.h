// The conversion driver: command line, reading the image and the hand-over to the drawing
// writer, split so that a whole conversion can also run inside a test.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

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
    std::vector<const char*> images;  // the image file names in order; "-" is standard input
    int jobs = 0;                     // -jobs, or 0 when not given
    bool threads_given = false;       // whether -threads was given
};

// The command line from the options of argv (as left by ppm_init), which may stand before,
// between and after the file names; "--" ends the options. -help prints the usage and the
// options on standard output and ends the program.
command_line parse_command_line(int argc, char** argv);

// parse_command_line into line for one image at most, which it opens and returns: the named
// file, or standard input when none is named. A second file name is a usage error.
std::FILE* parse_options(int argc, char** argv, command_line& line);

// True when the command line is a batch: several images, or one going into an -output folder.
bool is_batch(const command_line& line);

// Converts every image of line as if alone with the same settings, each drawing written beside
// its image or into the -output folder, up to line.jobs at once. Ends the program: status 0
// when every image was converted, 1 otherwise or when the call is refused before any starts.
[[noreturn]] void convert_batch(const command_line& line);

// The whole conversion of input (closed by it) into the destination line names: the output
// file, which appears only once the drawing is complete, or standard output, refused when it
// is a terminal. Then reports what was written. progress, when not null, follows the drawing.
// Everything is cleaned up, the temporary file included, also when a pm_failure is thrown
// through it.
void convert_to_output(std::FILE* input, const command_line& line,
                       drawing_progress* progress = nullptr);

// The closing progress message about a drawing made with settings that holds counts.
std::string drawing_report(const drawing_summary& counts, const settings_record& settings);

// Reads the image from input (and closes it), reduces its colours and writes the drawing as
// job asks; returns what the drawing holds. Everything it allocates is freed again, also when
// a pm_failure is thrown through it.
drawing_summary convert_image(std::FILE* input, const drawing_job& job);
