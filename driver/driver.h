// The conversion driver: command line, reading the image, colour preparation and the hand-over
// to the drawing writer, split so that a whole conversion can also run inside a test.
#pragma once

#include <cstdio>

#include "colour_reduction.h"
#include "vorlix.h"

// The usage text after "usage: quorvec "; its second line is indented by 18 spaces.
extern const char* const usage_text;

// Resets conversion_settings to the defaults, fills it from the options of argv (as left by
// ppm_init) and returns the input stream: the named file, or standard input.
std::FILE* parse_options(int argc, char** argv);

// Reads the image from input (and closes it), prepares its colours and writes the drawing.
// Everything it allocates is freed again, also when a pm_failure is thrown through it.
void convert_image(std::FILE* input);
