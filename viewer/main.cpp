// quorvec-view: reads a slide or KVF drawing and writes it as a PPM picture, an SVG document or a
// text dump.
#include <cerrno>
#include <cstdio>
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
    "                    [-svg|-dump] [drawingfile]";

constexpr int max_scale = 100;

enum class output_kind { picture, svg, dump };

struct view_options {
    output_kind output = output_kind::picture;
    int background = -1;  // -1 until -white or -background is given
    int scale = 0;       // 0 until -scale is given
    picture_size size;   // 0 x 0 until -size is given
    const char* input = nullptr;
};

// An option value as "%d" reads it (leading digits, anything after them ignored), saturated
// so that a value beyond int fails the option's range check.
int int_value(int argc, char** argv, int argn) {
    int value = 0;
    if (argn >= argc || !read_int_value(argv[argn], &value)) pm_usage(usage_text);
    return value;
}

view_options parse_options(int argc, char** argv) {
    view_options options;
    bool output_given = false;
    int argn = 1;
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
            const int value = int_value(argc, argv, ++argn);
            if (value < 1 || value > max_scale) pm_error("scale must be >= 1 and <= %d", max_scale);
            options.scale = value;
        } else if (pm_keymatch(arg, "-size", 2)) {
            if (options.size.width != 0) pm_error("already specified a picture size");
            const int width = int_value(argc, argv, ++argn);
            const int height = int_value(argc, argv, ++argn);
            if (width < 1 || width > max_picture_side || height < 1 || height > max_picture_side)
                pm_error("picture width and height must be >= 1 and <= %d", max_picture_side);
            options.size = {width, height};
        } else {
            pm_usage(usage_text);
        }
        ++argn;
    }
    if (argn < argc) options.input = argv[argn++];
    if (argn != argc) pm_usage(usage_text);
    if (options.scale == 0) options.scale = 1;
    return options;
}

// The whole input in memory: the drawing is checked completely before anything is written.
std::vector<unsigned char> read_input(std::FILE* in) {
    std::vector<unsigned char> data;
    std::size_t used = 0;
    for (;;) {
        if (data.size() - used < 65536) data.resize(data.size() < 65536 ? 131072 : 2 * data.size());
        const std::size_t got = std::fread(data.data() + used, 1, data.size() - used, in);
        used += got;
        if (got == 0) break;
    }
    if (std::ferror(in)) pm_error("cannot read the drawing: %s", std::strerror(errno));
    data.resize(used);
    return data;
}

}  // namespace

int main(int argc, char** argv) {
    ppm_init(&argc, argv);
    const view_options options = parse_options(argc, argv);

    std::vector<unsigned char> data;
    try {
        std::FILE* in = options.input != nullptr ? pm_openr(options.input) : stdin;
        data = read_input(in);
        pm_close(in);
    } catch (const std::bad_alloc&) {
        pm_error("out of memory");
    }

    read_result result = read_drawing(data);
    if (!result.ok) pm_error("%s", result.message.c_str());
    data = {};

    try {
        if (options.output == output_kind::dump) {
            write_dump(result.drawing, stdout);
        } else {
            picture_size size = options.size.width != 0 ? options.size : drawing_extent(result.drawing);
            if (size.width == 0 || size.height == 0)
                pm_error("the drawing has no extent: give the picture size with -size");
            swap_background(options.background);
            if (options.output == output_kind::svg)
                write_svg(result.drawing, size, options.scale, drawing_palette, stdout);
            else
                write_ppm(result.drawing, size, options.scale, drawing_palette, stdout);
        }
    } catch (const std::bad_alloc&) {
        pm_error("out of memory");
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        pm_error("cannot write to standard output: %s", std::strerror(errno));
    return 0;
}
