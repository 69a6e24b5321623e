// Fuzz target for a whole conversion in-process: an option set from the first two bytes, then
// the image bytes, through parse_options and convert_image into a memory stream.
//
// Byte 0 picks the options: bit 0 -poly, bit 1 -kvf, bit 2 -8, bit 3 -white, bit 4
// -background with byte 1 as its value, bits 5 to 7 an -aspect from a small table (0: none).
// Without bit 4, bit 0 of byte 1 adds -dither.
// A refused conversion must leave the drawing empty, a finished one must be a whole file, and
// a small input converted twice must give the same bytes, whatever a conversion between the
// two did.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

// Inputs up to this size are converted a second time to check that the result is repeatable.
constexpr std::size_t repeat_limit = 8192;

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

outcome convert(std::vector<std::string> args, const std::uint8_t* image, std::size_t size) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A writable copy with one spare byte, so that an empty image still has a buffer.
    std::vector<char> bytes(image, image + size);
    bytes.push_back('\0');

    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* memory = open_memstream(&buffer, &length);
    if (memory == nullptr) std::abort();

    outcome result;
    try {
        // Without a file name the options give standard input, which is left alone here.
        command_line options;
        std::FILE* input = parse_options(static_cast<int>(args.size()), argv.data(), options);
        if (input != stdin) std::abort();
        // One thread: the options would give every processor, whose threads, started and joined
        // for a picture of a few pixels, cost more than the conversion.
        options.settings.threads = 1;
        std::FILE* file = fmemopen(bytes.data(), size, "rb");
        if (file == nullptr) std::abort();
        convert_image(file, make_drawing_job(options.settings, memory));  // closes file
    } catch (const pm_failure& failure) {
        result.failed = true;
        result.failure = failure.what();
    }
    std::fclose(memory);
    result.drawing.assign(buffer, length);
    std::free(buffer);
    return result;
}

// A conversion with settings, a background swap and colours unlike most inputs, run between
// the two runs of an input so that anything it left behind would show as a difference. At
// maxval 3 its colour tables are a few bytes, where maxval 255 takes megabytes, which the
// sanitizer's poisoning makes cost more than the rest of a run.
void disturb_program_state() {
    static const char image[] = "P3 3 1 3 3 0 0 0 0 0 0 0 3";
    convert({"quorvec", "-kvf", "-background", "5", "-8", "-aspect", "2"},
            reinterpret_cast<const std::uint8_t*>(image), sizeof image - 1);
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

    const std::vector<std::string> args = arguments_of(data);
    const bool interchange = (data[0] & 0x02U) != 0;
    const outcome first = convert(args, data + 2, size - 2);

    // Nothing is written before a refusal (and, under the sanitizer, nothing of the image
    // outlives the run).
    if (first.failed && !first.drawing.empty()) __builtin_trap();
    if (first.failed && first.failure.empty()) __builtin_trap();
    if (!first.failed && !is_whole_drawing(first.drawing, interchange)) __builtin_trap();

    if (size <= repeat_limit) {
        disturb_program_state();
        const outcome second = convert(args, data + 2, size - 2);
        if (second.failed != first.failed || second.failure != first.failure ||
            second.drawing != first.drawing)
            __builtin_trap();
    }
    return 0;
}
