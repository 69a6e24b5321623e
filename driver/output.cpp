// Where the drawing goes, standard output or the -output file, and the report of what it holds.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "driver.h"
#include "quorvec.h"

namespace {

std::string counted(long long count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Runs the conversion with the drawing going to file, under the name shown in messages.
drawing_summary convert_into(std::FILE* input, const settings_record& settings, std::FILE* file,
                             const char* name) {
    try {
        const drawing_summary counts = convert_image(input, make_drawing_job(settings, file, name));
        pm_closeoutput(file);
        return counts;
    } catch (...) {
        // pm_error has removed the temporary file already; anything else has not.
        pm_discardoutput();
        throw;
    }
}

}  // namespace

std::string drawing_report(const drawing_summary& c, const settings_record& settings) {
    const char* shape = "vector";
    const char* shapes = "vectors";
    if (settings.interchange) {
        shape = "solid";
        shapes = "solids";
    } else if (settings.filled) {
        shape = "filled rectangle";
        shapes = "filled rectangles";
    }
    // Whole percent, rounded down, so that 100% means that nothing at all was drawn.
    const long long background = c.pixels - c.drawn_pixels;
    const long long percent = c.pixels > 0 ? background * 100 / c.pixels : 100;
    return "wrote " + counted(c.shapes, shape, shapes) + " in " +
           counted(static_cast<long long>(c.colours.count()), "colour", "colours") + " (" +
           counted(c.colour_changes, "colour change", "colour changes") + "), " +
           std::to_string(percent) + "% of the pixels background";
}

void convert_to_output(std::FILE* input, const command_line& options) {
    const char* const output_name = options.output_name;
    drawing_summary counts;
    if (output_name == nullptr || std::strcmp(output_name, "-") == 0) {
        if (isatty(STDOUT_FILENO)) {
            if (input != stdin) pm_close(input);
            pm_error("the drawing is binary: redirect standard output to a file or a pipe, or "
                     "use -output");
        }
        counts = convert_image(input, make_drawing_job(options.settings));
    } else {
        std::FILE* file = nullptr;
        try {
            file = pm_openoutput(output_name);
            // /dev/tty, or /dev/stdout on a terminal, would put the drawing on the screen too.
            if (isatty(fileno(file))) {
                pm_discardoutput();
                pm_error("cannot write the drawing to %s: it is a terminal, and the drawing is "
                         "binary",
                         output_name);
            }
        } catch (...) {
            if (input != stdin) pm_close(input);
            throw;
        }
        counts = convert_into(input, options.settings, file, output_name);
    }
    pm_message("%s", drawing_report(counts, options.settings).c_str());
}
