// The command line: options into conversion_settings, then at most one input file name.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "driver.h"
#include "quorvec.h"

const char* const usage_text =
    "[-poly] [-kvf] [-white] [-background <col>]\n"
    "                  [-aspect <f>] [-8] [ppmfile]";

namespace {

// Reads a decimal integer the way "%d" does (leading white space, a sign, then digits up to
// the first other character, so "12abc" is 12). A value beyond int saturates instead of
// wrapping, so that it fails the range check rather than passing as some other number.
bool read_int(const char* text, int* value) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text) return false;
    if (v > INT_MAX) {
        *value = INT_MAX;
    } else if (v < INT_MIN) {
        *value = INT_MIN;
    } else {
        *value = static_cast<int>(v);
    }
    return true;
}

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
        } else if (pm_keymatch(option, "-white", 2)) {
            if (conversion_settings.background >= 0)
                pm_error("already specified a background colour");
            conversion_settings.background = 7;
        } else if (pm_keymatch(option, "-background", 2)) {
            if (conversion_settings.background >= 0)
                pm_error("already specified a background colour");
            ++argn;
            int value = 0;
            if (argn == argc || !read_int(argv[argn], &value)) pm_usage(usage_text);
            if (value < 0 || value > 255)
                pm_error("background colour must be >= 0 and <= 255");
            conversion_settings.background = value;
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
