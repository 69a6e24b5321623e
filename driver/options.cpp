// The command line: options into a command_line value, in any order with the image file names.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver.h"
#include "fork_join.h"
#include "palette_options.h"
#include "quorvec.h"

// Walks argv once from left to right, sorting each word into an image name or an option, and
// gathers the result in one command_line value. A malformed call ends in pm_badusage with the
// usage text, a repeated or out-of-range value in pm_error. Options that take a value move the
// loop's index on to it themselves. The thread default is settled only after the loop, once it is
// known whether -threads was given. parse_options wraps the same walk for a single image and opens
// it.
const char* const usage_text =
    "[-poly] [-kvf] [-white] [-background <col>]\n"
    "                  [-aspect <f>] [-8] [-dither] [-output <file|folder>]\n"
    "                  [-jobs <n>] [-threads <n>] [-quiet] [-help] [-version]\n"
    "                  [imagefile ...]";

namespace {

// -quiet and -version are listed here but have no branch in parse_command_line: ppm_init has
// already taken them out of argv.
const char* const option_help =
    "  -poly              filled rectangles instead of vectors\n"
    "  -kvf               a KVF interchange file of filled solids instead of a slide\n"
    "  -white             white is the background (not drawn); black is drawn in colour 7\n"
    "  -background <col>  colour <col> (0 to 255) is the background; black is drawn in it\n"
    "  -aspect <f>        the width of a pixel divided by its height (greater than 0)\n"
    "  -8                 match the image against the first eight colours only\n"
    "  -dither            error diffusion to the palette instead of the nearest colour\n"
    "  -output <file>     write the drawing to <file>, replacing it only when complete\n"
    "  -output <folder>   with several images: write each drawing into <folder>\n"
    "  -jobs <n>          convert up to <n> images at once (default: the usable processors)\n"
    "  -threads <n>       threads for one image (default: the usable processors; 1 in a batch)\n"
    "  -help              print this help and exit\n"
    "  -quiet             no progress messages\n"
    "  -version           print the version and exit\n";

// The most threads one conversion uses, whatever -threads asks.
constexpr int most_threads = 256;

// sscanf returns 0 for text that is not a number and EOF for empty text, so comparing with 1
// refuses both.
bool read_double(const char* text, double* value) {
    return std::sscanf(text, "%lf", value) == 1;
}

// A whole number of at least 1 that fits an int, and nothing after it.
bool read_count(const char* text, int* value) {
    // strtol would skip leading blanks and accept a sign; asking for a digit first refuses " 4",
    // "+4", "-4" and the empty string.
    if (*text < '0' || *text > '9') return false;
    // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
    // look like a failure.
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    // "12x" fails because end stops at the x, and "0" by the lower bound. Where long is 64 bits,
    // 3000000000 sets no errno and only the INT_MAX test catches it. On failure *value keeps what
    // it held.
    if (errno != 0 || *end != '\0' || n < 1 || n > INT_MAX) return false;
    *value = static_cast<int>(n);
    return true;
}

}  // namespace

// The image names and output_name are pointers into argv, not copies, so argv must outlive the
// result. Plain switches may be repeated, while a second -aspect, -output, -jobs or -threads is
// refused.
command_line parse_command_line(int argc, char** argv) {
    command_line line;
    settings_record& settings = line.settings;
    const char*& output_name = line.output_name;
    bool aspect_given = false;
    bool threads_given = false;
    bool options_ended = false;

    // Without even argv[0] there are no arguments at all.
    for (int argn = argc > 0 ? 1 : 0; argn < argc; ++argn) {
        const char* option = argv[argn];
        // A lone "-" is standard input, and everything after "--" is a file name.
        if (options_ended || option[0] != '-' || option[1] == '\0') {
            line.images.push_back(option);
            continue;
        }
        if (std::strcmp(option, "--") == 0) {
            options_ended = true;
        } else if (pm_keymatch(option, "-kvf", 2)) {
            // A KVF file holds filled solids, so -kvf implies filled; no option clears either
            // flag, so its order with -poly does not matter.
            settings.interchange = true;
            settings.filled = true;
        } else if (pm_keymatch(option, "-poly", 2)) {
            settings.filled = true;
        } else if (parse_background_option(argc, argv, &argn, &settings.background,
                                           usage_text)) {
            // -white or -background, with its value
        } else if (pm_keymatch(option, "-aspect", 2)) {
            if (aspect_given) pm_error("already specified an aspect ratio");
            // Steps on to the value, and the loop's own increment then steps past it. The end of
            // argv must be tested before the value is read.
            ++argn;
            double value = 0.0;
            if (argn == argc) pm_badusage(usage_text, "-aspect needs a value");
            if (!read_double(argv[argn], &value))
                pm_badusage(usage_text, "-aspect needs a number, not '%s'", argv[argn]);
            // Written so that a NaN, which "%lf" reads from "nan", fails it too.
            if (!(value > 0)) pm_error("aspect ratio must be greater than 0");
            // "inf" and overflowing values such as 1e999 would make every coordinate meaningless.
            if (!std::isfinite(value)) pm_error("aspect ratio must be a finite number");
            settings.aspect = value;
            aspect_given = true;
        } else if (pm_keymatch(option, "-8", 2)) {
            settings.palette_size = 8;
        } else if (pm_keymatch(option, "-output", 2)) {
            if (output_name != nullptr) pm_error("already specified an output file");
            ++argn;
            if (argn == argc) pm_badusage(usage_text, "-output needs a value");
            // The value is taken whatever it starts with, so "-output -" selects standard output
            // instead of adding an image.
            output_name = argv[argn];
        } else if (pm_keymatch(option, "-jobs", 2)) {
            // 0 can stand for "not given" because read_count never stores less than 1.
            if (line.jobs != 0) pm_error("already specified a number of jobs");
            ++argn;
            if (argn == argc) pm_badusage(usage_text, "-jobs needs a value");
            if (!read_count(argv[argn], &line.jobs))
                pm_badusage(usage_text, "-jobs needs a whole number of at least 1, not '%s'",
                            argv[argn]);
        } else if (pm_keymatch(option, "-threads", 2)) {
            if (threads_given) pm_error("already specified a number of threads");
            ++argn;
            if (argn == argc) pm_badusage(usage_text, "-threads needs a value");
            if (!read_count(argv[argn], &settings.threads))
                pm_badusage(usage_text, "-threads needs a whole number of at least 1, not '%s'",
                            argv[argn]);
            // More threads than this only share the same bands out thinner, each with its own
            // colour bits and label band.
            if (settings.threads > most_threads) settings.threads = most_threads;
            // Set for a capped value too: -threads 1000 becomes 256 and still counts as given.
            threads_given = true;
        } else if (pm_keymatch(option, "-help", 2)) {
            pm_help(usage_text, option_help);
        } else if (pm_keymatch(option, "-dither", 2)) {
            settings.dither = true;
        } else {
            pm_badusage(usage_text, "unknown option '%s'", option);
        }
    }
    // The default has the same cap. threads_given stays false here, which lets convert_batch
    // replace this number with 1 for each image.
    if (!threads_given) settings.threads = std::min(available_processors(), most_threads);
    line.threads_given = threads_given;
    return line;
}

// Replaces the whole of line, and refuses a second name before opening anything.
std::FILE* parse_options(int argc, char** argv, command_line& line) {
    line = parse_command_line(argc, argv);
    if (line.images.size() > 1)
        pm_badusage(usage_text, "unexpected argument '%s' after the image file", line.images[1]);
    return line.images.empty() ? stdin : pm_openr(line.images[0]);
}
