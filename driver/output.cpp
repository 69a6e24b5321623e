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
void convert_into(std::FILE* input, std::FILE* file, const char* name) {
    std::FILE* const saved_output = drawing_output;
    const char* const saved_name = drawing_output_name;
    drawing_output = file;
    drawing_output_name = name;
    try {
        convert_image(input);
        pm_closeoutput(file);
    } catch (...) {
        // pm_error has removed the temporary file already; anything else has not.
        pm_discardoutput();
        drawing_output = saved_output;
        drawing_output_name = saved_name;
        throw;
    }
    drawing_output = saved_output;
    drawing_output_name = saved_name;
}

}  // namespace

std::string drawing_report() {
    const drawing_summary& c = drawing_counts;
    const char* shape = "vector";
    const char* shapes = "vectors";
    if (conversion_settings.interchange) {
        shape = "solid";
        shapes = "solids";
    } else if (conversion_settings.filled) {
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

void convert_to_output(std::FILE* input) {
    if (output_name == nullptr || std::strcmp(output_name, "-") == 0) {
        if (isatty(STDOUT_FILENO)) {
            if (input != stdin) pm_close(input);
            pm_error("the drawing is binary: redirect standard output to a file or a pipe, or "
                     "use -output");
        }
        convert_image(input);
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
        convert_into(input, file, output_name);
    }
    pm_message("%s", drawing_report().c_str());
}
