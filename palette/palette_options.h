// The command-line options shared by the converter and the viewer: -white and -background, and
// the integer reader behind every numeric option value.
#pragma once

// Reads a decimal integer the way "%d" does (leading white space, a sign, then digits up to
// the first other character, so "12abc" is 12). A value beyond int saturates instead of
// wrapping, so that it fails its option's range check rather than passing as some other
// number. False when text does not begin with a number.
bool read_int_value(const char* text, int* value);

// Takes argv[*argn] when it names -white or -background (tried in that order, as pm_keymatch
// with 2), setting *background; the value of -background is the next argument and *argn is
// left on it. False, with nothing changed, for any other argument. A second background choice
// (*background already 0 or more) and a value outside 0 to 255 end through pm_error; a missing
// or unreadable value through pm_badusage(usage, ...), which names what was wrong.
bool parse_background_option(int argc, char** argv, int* argn, int* background,
                             const char* usage);
