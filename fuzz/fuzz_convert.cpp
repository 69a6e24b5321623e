// Fuzz target for a whole conversion in-process: an option set from the first two bytes, then
// the image bytes, through parse_options (once per input) and convert_image into a string.
//
// Byte 0 picks the options: bit 0 -poly, bit 1 -kvf, bit 2 -8, bit 3 -white, bit 4
// -background with byte 1 as its value, bits 5 to 7 an -aspect from a small table (0: none).
// Without bit 4, bit 0 of byte 1 adds -dither.
// A refused conversion must leave the drawing empty, a finished one must be a whole file, and
// a small image converted twice must give the same bytes, whatever a conversion between the
// two did.
// A picture of more than window_pixels pixels (a few bytes of header can claim millions, and
// every pixel costs the tracing of the whole scan) is read whole, as the conversion would read
// it, but what is converted is its top left corner of at most window_side pixels a side,
// written as a PNM image of the pixels as read: one input costs at most that many pixels a
// conversion. A claim refused for its size, and an image that cannot be read, are converted
// as they are (they fail before or while their pixels are read). The tests convert the
// largest pictures whole.
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "driver.h"
#include "kvf_format.h"
#include "quorvec.h"
#include "slide_format.h"
#include "vorlix.h"

namespace {

// Ordinary ratios, one whose half rounds down, one too wide for any KVF drawing, and ones
// the command line refuses.
const char* const aspects[8] = {nullptr, "0.5", "1.5", "2", "3.25", "1e6", "0", "1e-3"};

// Images up to this size are converted a second time to check that the result is repeatable.
constexpr std::size_t repeat_limit = 8192;

constexpr int window_side = 32;
constexpr long long window_pixels = static_cast<long long>(window_side) * window_side;

// The buffers of every input and output stream, each closed before the next is opened: one
// allocated by the stream would be a large allocation per conversion, which the sanitizer
// makes costly (fresh pages, cleared).
char read_buffer[BUFSIZ];
char write_buffer[BUFSIZ];

// An input stream of the size bytes at image, read where they are: a stream opened for
// reading never writes to its buffer, and image is never null (an empty image lies at the
// end of the option bytes).
std::FILE* open_input(const std::uint8_t* image, std::size_t size) {
    std::FILE* file = fmemopen(const_cast<std::uint8_t*>(image), size, "rb");
    if (file == nullptr) std::abort();
    std::setvbuf(file, read_buffer, _IOFBF, sizeof read_buffer);
    return file;
}

// An output stream that appends to a string: what reaches the stream, and only that, ends up
// in the string, as in a file. No exception may pass through the stream's own code: a string
// that cannot grow is a failed write.
ssize_t append_to(void* cookie, const char* bytes, std::size_t size) {
    try {
        static_cast<std::string*>(cookie)->append(bytes, size);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return static_cast<ssize_t>(size);
}

std::FILE* open_output(std::string& into) {
    std::FILE* file = fopencookie(&into, "wb", {nullptr, append_to, nullptr, nullptr});
    if (file == nullptr) std::abort();
    std::setvbuf(file, write_buffer, _IOFBF, sizeof write_buffer);
    return file;
}

struct outcome {
    bool failed = false;
    std::string failure;
    std::string drawing;
};

std::vector<std::string> arguments_of(const std::uint8_t* data) {
    const unsigned flags = data[0];
    std::vector<std::string> args = {"quorvec"};
    if (flags & 0x01U) args.emplace_back("-poly");
    if (flags & 0x02U) args.emplace_back("-kvf");
    if (flags & 0x04U) args.emplace_back("-8");
    if (flags & 0x08U) args.emplace_back("-white");
    if (flags & 0x10U) {
        args.emplace_back("-background");
        args.push_back(std::to_string(data[1]));
    } else if (data[1] & 0x01U) {
        args.emplace_back("-dither");
    }
    if (const char* aspect = aspects[flags >> 5]; aspect != nullptr) {
        args.emplace_back("-aspect");
        args.emplace_back(aspect);
    }
    return args;
}

// The settings of an option set, or the message that refuses it.
struct parsed_options {
    settings_record settings;
    bool failed = false;
    std::string failure;
};

parsed_options parse(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    parsed_options result;
    try {
        // Without a file name the options give standard input, which is left alone here.
        command_line options;
        std::FILE* input = parse_options(static_cast<int>(args.size()), argv.data(), options);
        if (input != stdin) std::abort();
        result.settings = options.settings;
        // One thread: the options would give every processor, whose threads, started and joined
        // for a picture of a few pixels, cost more than the conversion.
        result.settings.threads = 1;
    } catch (const pm_failure& failure) {
        result.failed = true;
        result.failure = failure.what();
    }
    return result;
}

outcome convert(const parsed_options& options, const std::uint8_t* image, std::size_t size) {
    outcome result;
    if (options.failed) {
        result.failed = true;
        result.failure = options.failure;
        return result;
    }
    std::FILE* output = open_output(result.drawing);
    try {
        convert_image(open_input(image, size), make_drawing_job(options.settings, output));
    } catch (const pm_failure& failure) {
        result.failed = true;
        result.failure = failure.what();
    }
    // Whatever the conversion left in the stream's buffer reaches the drawing here.
    std::fclose(output);
    return result;
}

void put_sample(std::string& out, pixval v, bool wide) {
    if (wide) out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

// The top left window_side x window_side pixels of image as a PNM image of its own layout.
std::string window_of(const compact_image& image) {
    const int cols = std::min(image.cols, window_side);
    const int rows = std::min(image.rows, window_side);
    const bool bitmap = image.layout == image_layout::bitmap;
    const bool grey = image.layout == image_layout::grey8 || image.layout == image_layout::grey16;
    std::string out = bitmap ? "P4\n" : grey ? "P5\n" : "P6\n";
    out += std::to_string(cols) + " " + std::to_string(rows) + "\n";
    if (bitmap) {
        const auto row_bytes = static_cast<std::size_t>(cols + 7) / 8;
        for (int y = 0; y < rows; ++y)
            out.append(reinterpret_cast<const char*>(image.row[y]), row_bytes);
        return out;
    }
    out += std::to_string(image.maxval) + "\n";
    const bool wide = image.maxval > 255;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const pixel p = compact_pixel(image, image.row[y], x);
            put_sample(out, p.r, wide);
            if (!grey) {
                put_sample(out, p.g, wide);
                put_sample(out, p.b, wide);
            }
        }
    return out;
}

// The window of the picture in image when the options are accepted, the picture is larger
// than window_pixels, not refused for its size, and read; otherwise empty.
std::string large_picture_window(const parsed_options& options, const std::uint8_t* image,
                                 std::size_t size) {
    if (options.failed) return {};
    std::FILE* file = open_input(image, size);
    std::string window;
    image_reader* reader = nullptr;
    compact_image* read = nullptr;
    try {
        const palette_colour background = make_drawing_job(options.settings).palette[0];
        image_header header;
        reader = pm_readimageheader(file, &header);
        char too_large[160];
        if (static_cast<long long>(header.cols) * header.rows > window_pixels &&
            !drawing_size_problem(options.settings, header.cols, header.rows, too_large,
                                  sizeof too_large)) {
            read = pm_readimagepixels(std::exchange(reader, nullptr), background.red,
                                      background.green, background.blue);
            window = window_of(*read);
        }
    } catch (const pm_failure&) {
        window.clear();
    }
    pm_closeimagereader(reader);
    pm_freeimage(read);
    std::fclose(file);
    return window;
}

// A conversion with settings, a background swap and colours unlike most inputs, run between
// the two runs of an input so that anything it left behind would show as a difference. At
// maxval 3 its colour tables are a few bytes, where maxval 255 takes megabytes, which the
// sanitizer's poisoning makes cost more than the rest of a run.
void disturb_program_state() {
    static const char image[] = "P3 3 1 3 3 0 0 0 0 0 0 0 3";
    static const parsed_options options =
        parse({"quorvec", "-kvf", "-background", "5", "-8", "-aspect", "2"});
    convert(options, reinterpret_cast<const std::uint8_t*>(image), sizeof image - 1);
}

bool starts_with(const std::string& s, const unsigned char* prefix, std::size_t n) {
    return s.size() >= n && std::memcmp(s.data(), prefix, n) == 0;
}

// A finished drawing opens with its header and closes with its end marker, and its records
// fill the space between exactly.
bool is_whole_drawing(const std::string& d, bool interchange) {
    if (interchange) {
        return starts_with(d, kvf_magic.data(), kvf_magic.size()) &&
               d.size() >= kvf_header_size + 1 && d.back() == static_cast<char>(kvf_end_code);
    }
    const std::size_t end_word = 2;
    return starts_with(d, slide_magic.data(), slide_magic.size()) &&
           d.size() >= slide_header_size + end_word && (d.size() - slide_header_size) % 2 == 0 &&
           static_cast<unsigned char>(d[d.size() - 2]) == (slide_end_command & 0xFF) &&
           static_cast<unsigned char>(d[d.size() - 1]) == (slide_end_command >> 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool initialised = [] {
        // -quiet: the progress messages of millions of runs would only slow the fuzzer down.
        static char name[] = "quorvec";
        static char quiet[] = "-quiet";
        char* argv[] = {name, quiet, nullptr};
        int argc = 2;
        ppm_init(&argc, argv);
        pm_error_throws(true);
        return true;
    }();
    (void)initialised;
    if (size < 2) return 0;

    // The options are parsed once; each conversion of the input takes them as they came.
    const parsed_options options = parse(arguments_of(data));
    const bool interchange = (data[0] & 0x02U) != 0;
    const std::string window = large_picture_window(options, data + 2, size - 2);
    const auto* image =
        window.empty() ? data + 2 : reinterpret_cast<const std::uint8_t*>(window.data());
    const std::size_t image_size = window.empty() ? size - 2 : window.size();
    const outcome first = convert(options, image, image_size);

    // Nothing is written before a refusal (and, under the sanitizer, nothing of the image
    // outlives the run).
    if (first.failed && !first.drawing.empty()) __builtin_trap();
    if (first.failed && first.failure.empty()) __builtin_trap();
    if (!first.failed && !is_whole_drawing(first.drawing, interchange)) __builtin_trap();

    if (image_size <= repeat_limit) {
        disturb_program_state();
        const outcome second = convert(options, image, image_size);
        if (second.failed != first.failed || second.failure != first.failure ||
            second.drawing != first.drawing)
            __builtin_trap();
    }
    return 0;
}
