// quorvec-view: reads a slide or KVF drawing and writes it as a PPM picture, an SVG document or a
// text dump; or writes the drawing palette.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "drawing_reader.h"
#include "palette.h"
#include "palette_options.h"
#include "render.h"
#include "vorlix.h"

namespace {

const char* const usage_text =
    "[-white] [-background <col>] [-scale <n>] [-size <w> <h>]\n"
    "                    [-svg|-dump] [-palette [-8]] [drawingfile]";

constexpr int max_scale = 100;

enum class output_kind { picture, svg, dump };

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
            if (output_given && options.output != kind)
                pm_error("-svg and -dump cannot be used together");
            options.output = kind;
            output_given = true;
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
        if (options.size.width != 0) pm_error("-palette and -size cannot be used together");
        if (options.input != nullptr) pm_error("-palette reads no drawing: give no drawing file");
    }
    if (options.scale == 0) options.scale = 1;
    return options;
}

// The whole input in memory: the drawing is checked completely before anything is written.
std::vector<unsigned char> read_input(std::FILE* in) {
    std::vector<unsigned char> data;
    // A regular file is read into a buffer of its size, not one that doubled past it.
    struct stat info {};
    if (fstat(fileno(in), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        data.reserve(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t used = 0;
    for (;;) {
        if (data.size() == used) {
            const std::size_t more = data.capacity() > used ? data.capacity() : 2 * used + 65536;
            data.resize(more);
        }
        const std::size_t got = std::fread(data.data() + used, 1, data.size() - used, in);
        used += got;
        if (got == 0) break;
    }
    if (std::ferror(in)) pm_error("cannot read the drawing: %s", std::strerror(errno));
    data.resize(used);
    return data;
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

    std::FILE* in = options.input != nullptr ? pm_openr(options.input) : stdin;
    const std::vector<unsigned char> data = read_input(in);
    pm_close(in);
    const read_result result = read_drawing(data);
    if (!result.ok) pm_error("%s", result.message.c_str());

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
        } else {
            check_picture_size(size, options.scale);
            error = write_ppm(result.drawing, size, options.scale, palette, stdout);
        }
    }
    if (error != 0) write_failed(error);
}

}  // namespace

int main(int argc, char** argv) {
    pm_setprogname("quorvec-view");
    // A reader that goes away must not kill the program silently: with SIGPIPE ignored the
    // write fails with EPIPE, and that is reported with status 1.
    std::signal(SIGPIPE, SIG_IGN);
    ppm_init(&argc, argv);
    const view_options options = parse_options(argc, argv);
    const bool binary = options.output == output_kind::picture;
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
