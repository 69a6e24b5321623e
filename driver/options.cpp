// The command line: options into conversion_settings, then at most one input file name.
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

bool read_double(const char* text, double* value) {
    return std::sscanf(text, "%lf", value) == 1;
}

}  // namespace

std::FILE* parse_options(int argc, char** argv) {
    conversion_settings = settings_record{};
    bool aspect_given = false;

    int argn = 1;
    while (argn < argc && argv[argn][0] == '-' && argv[argn][1] != '\0') {
        const char* option = argv[argn];
        if (pm_keymatch(option, "-kvf", 2)) {
            conversion_settings.interchange = true;
            conversion_settings.filled = true;
        } else if (pm_keymatch(option, "-poly", 2)) {
            conversion_settings.filled = true;
        } else if (parse_background_option(argc, argv, &argn, &conversion_settings.background,
                                           usage_text)) {
            // -white or -background, with its value
        } else if (pm_keymatch(option, "-aspect", 2)) {
            if (aspect_given) pm_error("already specified an aspect ratio");
            ++argn;
            double value = 0.0;
            if (argn == argc || !read_double(argv[argn], &value)) pm_usage(usage_text);
            // Written so that a NaN, which "%lf" reads from "nan", fails it too.
            if (!(value > 0)) pm_error("aspect ratio must be greater than 0");
            // "inf" and overflowing values such as 1e999 would make every coordinate meaningless.
            if (!std::isfinite(value)) pm_error("aspect ratio must be a finite number");
            conversion_settings.aspect = value;
            aspect_given = true;
        } else if (pm_keymatch(option, "-8", 2)) {
            conversion_settings.palette_size = 8;
        } else {
            pm_usage(usage_text);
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
        pm_usage(usage_text);
    }
    return input;
}
