// quorvec-view: reads a slide or KVF drawing and writes it as a PPM or PNG picture, an SVG
// document or a text dump; or writes the drawing palette.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "drawing_reader.h"
#include "palette.h"
#include "palette_options.h"
#include "png_output.h"
#include "render.h"
#include "vorlix.h"

namespace {

const char* const usage_text =
    "[-white] [-background <col>] [-scale <n>] [-size <w> <h>]\n"
    "                    [-svg|-png|-dump] [-palette [-8]] [-help] [-version] [drawingfile]";

constexpr int max_scale = 100;

enum class output_kind { picture, svg, png, dump };

struct view_options {
    output_kind output = output_kind::picture;
    int background = -1;  // -1 until -white or -background is given
    int scale = 0;        // 0 until -scale is given
    picture_size size;    // 0 x 0 until -size is given
    bool palette = false;     // write the palette instead of a drawing
    int palette_size = 256;   // 8 with -8
    const char* input = nullptr;
};

const char* const option_help =
    "  -white             white is the background; colour 7 is shown black\n"
    "  -background <col>  colour <col> (0 to 255) is the background; it is shown black\n"
    "  -scale <n>         draw every drawing unit as n x n pixels (1 to 100)\n"
    "  -size <w> <h>      a picture of w x h units instead of the drawing's extent\n"
    "  -svg               an SVG document instead of a PPM picture\n"
    "  -png               a PNG picture instead of a PPM picture\n"
    "  -dump              every record of the drawing as text instead of a picture\n"
    "  -palette           the drawing palette as a 16 x 16 PPM (a table with -dump)\n"
    "  -8                 with -palette, the first eight colours only\n"
    "  -help              print this help and exit\n"
    "  -version           print the version and exit\n";

// The value of option after it, as "%d" reads it (leading digits, anything after them
// ignored), saturated so that a value beyond int fails the option's range check.
int int_value(int argc, char** argv, int argn, const char* option) {
    int value = 0;
    if (argn >= argc) pm_badusage(usage_text, "%s needs a value", option);
    if (!read_int_value(argv[argn], &value))
        pm_badusage(usage_text, "%s needs a number, not '%s'", option, argv[argn]);
    return value;
}

const char* output_option(output_kind kind) {
    if (kind == output_kind::svg) return "-svg";
    if (kind == output_kind::png) return "-png";
    return "-dump";
}

// One of -svg, -png and -dump, which exclude each other.
void set_output(view_options& options, bool& given, output_kind kind) {
    if (given && options.output != kind)
        pm_error("%s and %s cannot be used together", output_option(options.output),
                 output_option(kind));
    options.output = kind;
    given = true;
}

view_options parse_options(int argc, char** argv) {
    view_options options;
    bool output_given = false;
    // Without even argv[0] there are no arguments at all.
    int argn = argc > 0 ? 1 : 0;
    while (argn < argc && argv[argn][0] == '-' && argv[argn][1] != '\0') {
        const char* arg = argv[argn];
        if (parse_background_option(argc, argv, &argn, &options.background, usage_text)) {
            // -white or -background, with its value
        } else if (pm_keymatch(arg, "-svg", 2) || pm_keymatch(arg, "-dump", 2)) {
            const output_kind kind = pm_keymatch(arg, "-svg", 2) ? output_kind::svg : output_kind::dump;
            set_output(options, output_given, kind);
        } else if (pm_keymatch(arg, "-scale", 2)) {
            if (options.scale != 0) pm_error("already specified a scale");
            const int value = int_value(argc, argv, ++argn, "-scale");
            if (value < 1 || value > max_scale) pm_error("scale must be >= 1 and <= %d", max_scale);
            options.scale = value;
        } else if (pm_keymatch(arg, "-size", 2)) {
            if (options.size.width != 0) pm_error("already specified a picture size");
            const int width = int_value(argc, argv, ++argn, "-size");
            const int height = int_value(argc, argv, ++argn, "-size");
            if (width < 1 || width > max_picture_side || height < 1 || height > max_picture_side)
                pm_error("picture width and height must be >= 1 and <= %d", max_picture_side);
            options.size = {width, height};
        } else if (pm_keymatch(arg, "-palette", 2)) {
            options.palette = true;
        } else if (pm_keymatch(arg, "-png", 2)) {
            set_output(options, output_given, output_kind::png);
        } else if (pm_keymatch(arg, "-8", 2)) {
            options.palette_size = 8;
        } else if (pm_keymatch(arg, "-help", 2)) {
            pm_help(usage_text, option_help);
        } else {
            pm_badusage(usage_text, "unknown option '%s'", arg);
        }
        ++argn;
    }
    if (argn < argc) options.input = argv[argn++];
    if (argn != argc)
        pm_badusage(usage_text, "unexpected argument '%s' after the drawing file", argv[argn]);
    if (options.palette) {
        if (options.output == output_kind::svg) pm_error("-palette and -svg cannot be used together");
        if (options.output == output_kind::png) pm_error("-palette and -png cannot be used together");
        if (options.size.width != 0) pm_error("-palette and -size cannot be used together");
        if (options.input != nullptr) pm_error("-palette reads no drawing: give no drawing file");
    }
    if (options.scale == 0) options.scale = 1;
    return options;
}

// The drawing, checked completely before anything is written: a regular file through a window
// from where its reading would start, anything else (a pipe, a terminal) held whole.
struct input_drawing {
    file_window window;
    held_stream held;
    read_result result;
};

void read_input_drawing(std::FILE* in, const char* name, input_drawing& input) {
    struct stat info {};
    const int fd = fileno(in);
    const off_t base = lseek(fd, 0, SEEK_CUR);
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && base >= 0) {
        const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size - base, 0));
        open_window(input.window, fd, static_cast<std::uint64_t>(base), size, name);
        input.result = read_drawing(input.window);
    } else {
        if (!hold_stream(input.held, in))
            pm_inputerror(in, "cannot read the drawing: %s", std::strerror(errno));
        input.result = read_drawing(input.held);
    }
    if (!input.result.ok) pm_inputerror(in, "%s", input.result.message.c_str());
}

// The size of the PPM picture, refused before anything is written when it is too large.
void check_picture_size(picture_size size, int scale) {
    const long long width = static_cast<long long>(size.width) * scale;
    const long long height = static_cast<long long>(size.height) * scale;
    if (width > max_scaled_side || height > max_scaled_side)
        pm_error("a picture of %lld x %lld pixels is too large: its width and height must be at "
                 "most %lld pixels",
                 width, height, max_scaled_side);
}

[[noreturn]] void write_failed(int error) {
    pm_error("error writing to standard output: %s", std::strerror(error));
}

void view(const view_options& options) {
    const palette_table palette = drawing_palette(options.background);
    if (options.palette) {
        const int error =
            options.output == output_kind::dump
                ? write_palette_table(palette, options.palette_size, stdout)
                : write_palette_ppm(palette, options.palette_size, options.scale, stdout);
        if (error != 0) write_failed(error);
        return;
    }

    const bool named = options.input != nullptr && std::strcmp(options.input, "-") != 0;
    std::FILE* in = options.input != nullptr ? pm_openr(options.input) : stdin;
    input_drawing input;
    read_input_drawing(in, named ? options.input : "standard input", input);
    const read_result& result = input.result;

    int error = 0;
    if (options.output == output_kind::dump) {
        error = write_dump(result.drawing, stdout);
    } else {
        const picture_size size =
            options.size.width != 0 ? options.size : drawing_extent(result.drawing);
        if (size.width == 0 || size.height == 0)
            pm_error("the drawing has no extent: give the picture size with -size");
        if (options.output == output_kind::svg) {
            error = write_svg(result.drawing, size, options.scale, palette, stdout);
        } else if (options.output == output_kind::png) {
            check_picture_size(size, options.scale);
            error = write_png(result.drawing, size, options.scale, palette, stdout);
        } else {
            check_picture_size(size, options.scale);
            error = write_ppm(result.drawing, size, options.scale, palette, stdout);
        }
    }
    pm_close(in);
    if (error != 0) write_failed(error);
}

}  // namespace

int main(int argc, char** argv) {
    pm_setprogname("quorvec-view");
    // A cut picture or document is an error worth naming: with SIGPIPE ignored the write fails
    // with EPIPE, and that is reported with status 1. A reader that goes away ends a text dump
    // quietly, killed by SIGPIPE as text tools are.
    std::signal(SIGPIPE, SIG_IGN);
    ppm_init(&argc, argv);
    const view_options options = parse_options(argc, argv);
    if (options.output == output_kind::dump) std::signal(SIGPIPE, SIG_DFL);
    const bool binary = options.output == output_kind::picture || options.output == output_kind::png;
    if (binary && isatty(STDOUT_FILENO))
        pm_error("the picture is binary: redirect standard output to a file or a pipe, or use "
                 "-svg or -dump");
    try {
        view(options);
    } catch (const std::bad_alloc&) {
        pm_error("out of memory");
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) write_failed(errno != 0 ? errno : EIO);
    return 0;
}
