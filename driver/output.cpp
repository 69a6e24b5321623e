// Where the drawing goes, standard output or the -output file, and the report of what it holds.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "driver.h"
#include "quorvec.h"

namespace {

std::string counted(long long count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Runs the conversion with the drawing going to file, under the name shown in messages.
drawing_summary convert_into(std::FILE* input, const settings_record& settings, std::FILE* file,
                             const char* name, drawing_progress* progress) {
    try {
        const drawing_summary counts =
            convert_image(input, make_drawing_job(settings, file, name, progress));
        pm_closeoutput(file);
        return counts;
    } catch (...) {
        // pm_error has removed the temporary file already; anything else has not.
        pm_discardoutput();
        throw;
    }
}

// Bytes in decimal units to three figures: "812 bytes", "1.23 kB", "397 MB".
std::string size_text(long long bytes) {
    if (bytes < 1000) return counted(bytes, "byte", "bytes");
    static const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000;
    std::size_t unit = 0;
    while (value >= 999.5 && unit + 1 < std::size(units)) {
        value /= 1000;
        ++unit;
    }
    const int decimals = value < 9.995 ? 2 : value < 99.95 ? 1 : 0;
    char text[32];
    std::snprintf(text, sizeof text, "%.*f %s", decimals, value, units[unit]);
    return text;
}

// Past this a drawing is slow to open, and the report says what would make it smaller.
constexpr long long large_drawing = 100'000'000;

// A filled rectangle of a slide takes 36 bytes, a vector 8, and a rectangle of n pixels would be
// at most n vectors: below 4.5 pixels a rectangle, vector mode is sure to be smaller.
bool vectors_smaller(const drawing_summary& c, const settings_record& settings) {
    return settings.filled && !settings.interchange &&
           c.drawn_pixels * 8 < c.shapes * 36;
}

std::string smaller_choices(const drawing_summary& c, const settings_record& settings) {
    std::vector<std::string> choices;
    if (settings.dither) choices.emplace_back("without -dither");
    if (vectors_smaller(c, settings)) choices.emplace_back("in vector mode (without -poly)");
    if (settings.palette_size != 8) choices.emplace_back("with -8");
    choices.emplace_back("from a smaller image");
    std::string text = "; it would be smaller ";
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (i > 0) text += i + 1 == choices.size() ? " or " : ", ";
        text += choices[i];
    }
    return text;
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
           std::to_string(percent) + "% of the pixels background, " + size_text(c.bytes) +
           (c.bytes > large_drawing ? smaller_choices(c, settings) : "");
}

void convert_to_output(std::FILE* input, const command_line& options,
                       drawing_progress* progress) {
    const char* const output_name = options.output_name;
    drawing_summary counts;
    if (output_name == nullptr || std::strcmp(output_name, "-") == 0) {
        if (isatty(STDOUT_FILENO)) {
            if (input != stdin) pm_close(input);
            pm_error("the drawing is binary: redirect standard output to a file or a pipe, or "
                     "use -output");
        }
        counts = convert_image(
            input, make_drawing_job(options.settings, stdout, "standard output", progress));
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
        counts = convert_into(input, options.settings, file, output_name, progress);
    }
    pm_message("%s", drawing_report(counts, options.settings).c_str());
}
