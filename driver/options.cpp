// The command line: options into a command_line value, then at most one input file name.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "driver.h"
#include "palette_options.h"
#include "quorvec.h"

const char* const usage_text =
    "[-poly] [-kvf] [-white] [-background <col>]\n"
    "                  [-aspect <f>] [-8] [ppmfile]";

namespace {

const char* const option_help =
    "  -poly              filled rectangles instead of vectors\n"
    "  -kvf               a KVF interchange file of filled solids instead of a slide\n"
    "  -white             white is the background (not drawn); black is drawn in colour 7\n"
    "  -background <col>  colour <col> (0 to 255) is the background; black is drawn in it\n"
    "  -aspect <f>        the width of a pixel divided by its height (greater than 0)\n"
    "  -8                 match the image against the first eight colours only\n"
    "  -output <file>     write the drawing to <file>, replacing it only when complete\n"
    "  -help              print this help and exit\n"
    "  -quiet             no progress messages\n"
    "  -version           print the version and exit\n";

bool read_double(const char* text, double* value) {
    return std::sscanf(text, "%lf", value) == 1;
}

}  // namespace

std::FILE* parse_options(int argc, char** argv, command_line& options) {
    options = command_line{};
    settings_record& settings = options.settings;
    const char*& output_name = options.output_name;
    bool aspect_given = false;

    // Without even argv[0] there are no arguments at all.
    int argn = argc > 0 ? 1 : 0;
    while (argn < argc && argv[argn][0] == '-' && argv[argn][1] != '\0') {
        const char* option = argv[argn];
        if (pm_keymatch(option, "-kvf", 2)) {
            settings.interchange = true;
            settings.filled = true;
        } else if (pm_keymatch(option, "-poly", 2)) {
            settings.filled = true;
        } else if (parse_background_option(argc, argv, &argn, &settings.background,
                                           usage_text)) {
            // -white or -background, with its value
        } else if (pm_keymatch(option, "-aspect", 2)) {
            if (aspect_given) pm_error("already specified an aspect ratio");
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
            output_name = argv[argn];
        } else if (pm_keymatch(option, "-help", 2)) {
            pm_help(usage_text, option_help);
        } else {
            pm_badusage(usage_text, "unknown option '%s'", option);
        }
        ++argn;
    }

    std::FILE* input = stdin;
    if (argn < argc) {
        input = pm_openr(argv[argn]);
        ++argn;
    }
    if (argn != argc) {
        // Only matters in-process, where pm_usage throws instead of ending the program.
        if (input != stdin) pm_close(input);
        pm_badusage(usage_text, "unexpected argument '%s' after the image file", argv[argn]);
    }
    return input;
}
