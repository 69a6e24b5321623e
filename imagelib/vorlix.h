// vorlix: the image library behind quorvec: images of every format it knows read into a
// compact store, colour lists and hashes, messages and error exits, input streams and output
// files, and little-endian output.
#pragma once

#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>

// The library is built with hidden visibility; only what carries this macro is exported.
#define VORLIX_API __attribute__((visibility("default")))

#define VORLIX_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// One image sample; raw files store 8 bits for maxval up to 255 and 16 bits big-endian above.
using pixval = std::uint16_t;
constexpr pixval ppm_maxmaxval = 65535;

struct pixel {
    pixval r;
    pixval g;
    pixval b;
    bool operator==(const pixel&) const = default;
};
static_assert(sizeof(pixel) == 6, "a pixel is three 16-bit components");

// One distinct colour of an image and the number of pixels that have it.
struct colorhist_item {
    pixel color;
    int value;
};
using colorhist_vector = colorhist_item*;

// Map from colour to its index in the list it was built from (opaque).
struct colorhash;
using colorhash_table = colorhash*;

// Thrown instead of exiting once pm_error_throws(true) was called: lets tests and fuzz
// targets carry on in-process. what() is the message without the program-name prefix.
class VORLIX_API pm_failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~pm_failure() override;
};

// Start-up: records the program name (last component of argv[0]) and takes the common
// options -quiet and -version out of the argument vector, lowering *argc. Arguments after
// "--" are left as they are.
VORLIX_API void ppm_init(int* argc, char** argv);
VORLIX_API const char* pm_progname();
// True once -quiet was given: pm_message prints nothing.
VORLIX_API bool pm_quiet();
// The name messages carry until ppm_init finds one in argv[0]; it is kept when argv[0] is
// missing or empty. A program calls this before ppm_init so that it never goes by the library's.
VORLIX_API void pm_setprogname(const char* name);

// Nonzero when arg is a case-insensitive prefix of keyword at least minchars long;
// a leading "--" counts as "-".
VORLIX_API int pm_keymatch(const char* arg, const char* keyword, int minchars);

// Messages go to standard error, each line prefixed with the program name and a colon.
VORLIX_API void pm_message(const char* format, ...) VORLIX_PRINTF(1, 2);
[[noreturn]] VORLIX_API void pm_error(const char* format, ...) VORLIX_PRINTF(1, 2);
[[noreturn]] VORLIX_API void pm_usage(const char* usage);
// pm_usage after a line, prefixed like an error, saying what was wrong with the command line.
// Thrown, what() is that line, a line feed and the usage.
[[noreturn]] VORLIX_API void pm_badusage(const char* usage, const char* format, ...)
    VORLIX_PRINTF(2, 3);
// pm_error with the message about an input stream opened by pm_openr, prefixed with its name
// ("photo.ppm: ...", "standard input: ...").
[[noreturn]] VORLIX_API void pm_inputerror(std::FILE* file, const char* format, ...)
    VORLIX_PRINTF(2, 3);
// The usage line and the options' help (one line each, already formatted) on standard output,
// then the end of the program with status 0.
[[noreturn]] VORLIX_API void pm_help(const char* usage, const char* options);
// Calls before just ahead of writing each message to standard error and after just behind it
// (null for none): lets a program keep a line of its own on a terminal, such as progress.
VORLIX_API void pm_setmessagehooks(void (*before)(), void (*after)());
// Makes pm_error and pm_usage throw pm_failure instead of printing and exiting with status 1.
VORLIX_API void pm_error_throws(bool enable);

// Opens a file for reading in binary mode; "-" is standard input. Ends the program on failure.
// The name is kept until pm_close: reading errors on the stream begin with it ("standard
// input" for stdin), so that a batch of conversions tells which file failed.
VORLIX_API std::FILE* pm_openr(const char* name);
VORLIX_API void pm_close(std::FILE* file);

// An output file that is replaced only by a complete one. pm_openoutput creates a temporary
// file beside name (where a file that exists keeps its permissions, and a symbolic link keeps
// leading where it did); pm_closeoutput flushes it, syncs it to disk, closes it and renames it
// over name. Until then pm_error, pm_usage, pm_discardoutput and SIGHUP, SIGINT or SIGTERM
// remove it, and name stays as it was. A name that is neither a regular file nor absent (a
// device such as /dev/null, a pipe) is written in place; a folder is refused. One at a time.
VORLIX_API std::FILE* pm_openoutput(const char* name);
VORLIX_API void pm_closeoutput(std::FILE* file);
// Closes the open output file without writing what is buffered and removes the temporary
// file; nothing happens when no output file is open.
VORLIX_API void pm_discardoutput();

// Reads the first image of the stream (of any format pm_readimageheader knows; transparent
// pixels over black) as colour pixels. Ends the program on a malformed or truncated image. The
// rows live until ppm_freearray.
VORLIX_API pixel** ppm_readppm(std::FILE* file, int* cols, int* rows, pixval* maxval);
VORLIX_API void ppm_freearray(pixel** pixels, int rows);

// The image as its file stores it, for callers that want no more memory than that: every row
// is row_bytes bytes of samples in one of these layouts, most significant sample first within
// each pixel (red, green, blue).
//   bitmap  packed bits, 8 pixels a byte, high bit first, the last byte padded; a set bit is
//           black (0, 0, 0), a clear bit white (1, 1, 1); maxval is 1
//   grey8   one byte a pixel (v, v, v), maxval at most 255
//   grey16  one native-order 16-bit word a pixel, maxval above 255
//   rgb8    three bytes a pixel, maxval at most 255
//   rgb16   three native-order 16-bit words a pixel, maxval above 255
enum class image_layout : std::uint8_t { bitmap, grey8, grey16, rgb8, rgb16 };

struct compact_image {
    int cols = 0;
    int rows = 0;
    pixval maxval = 0;
    image_layout layout = image_layout::rgb8;
    std::size_t row_bytes = 0;
    unsigned char** row = nullptr;  // row[y]: the samples of row y, row 0 at the top
};

// What the header of an image says, before any pixel is read.
struct image_header {
    int cols = 0;
    int rows = 0;
    pixval maxval = 0;
    // The layout the pixels will be stored in; with alpha over a background that is not grey,
    // a grey image is stored as colour instead.
    image_layout layout = image_layout::rgb8;
    // The pixels carry transparency. Such an image with a maxval below 255 in its file is
    // stored at 255 times that maxval, which is what maxval says then.
    bool alpha = false;
    const char* format = "";                   // "PNM", "PNG", ...: for messages
};

// An input whose header has been read (opaque).
struct image_reader;

// Reads the header of the first image of the stream, telling its format by its first bytes.
// Ends the program on a malformed header. The reader lives until pm_readimagepixels or
// pm_closeimagereader; the stream stays the caller's.
VORLIX_API image_reader* pm_readimageheader(std::FILE* file, image_header* header);
// Reads the pixels and frees the reader. Transparent pixels are composited over the colour
// (red, green, blue) given on the 0 to 255 scale, which is first brought to the image's maxval.
// Ends the program on a malformed or truncated image.
VORLIX_API compact_image* pm_readimagepixels(image_reader* reader, unsigned char red,
                                             unsigned char green, unsigned char blue);
// The same on up to threads threads where that pays (a large raw PNM image in a regular file
// that holds all of it); the image and every message are the same for every count.
VORLIX_API compact_image* pm_readimagepixels_threads(image_reader* reader, unsigned char red,
                                                     unsigned char green, unsigned char blue,
                                                     int threads);
VORLIX_API void pm_closeimagereader(image_reader* reader);
VORLIX_API void pm_freeimage(compact_image* image);

// The pixel at column x of a row of image, as colour samples.
inline pixel compact_pixel(const compact_image& image, const unsigned char* row, int x) {
    const auto i = static_cast<std::size_t>(x);
    switch (image.layout) {
    case image_layout::bitmap: {
        const auto v = static_cast<pixval>(((row[i >> 3] >> (7 - (i & 7))) & 1U) ^ 1U);
        return {v, v, v};
    }
    case image_layout::grey8: return {row[i], row[i], row[i]};
    case image_layout::grey16: {
        pixval v;
        std::memcpy(&v, row + 2 * i, sizeof v);
        return {v, v, v};
    }
    case image_layout::rgb8: return {row[3 * i], row[3 * i + 1], row[3 * i + 2]};
    case image_layout::rgb16: {
        pixel p;
        std::memcpy(&p, row + 6 * i, sizeof p);
        return p;
    }
    }
    return {};
}

// The distinct colours of an image with their pixel counts, or nullptr (and *colors
// unspecified) as soon as there are more than maxcolors of them.
VORLIX_API colorhist_vector ppm_computecolorhist(pixel** pixels, int cols, int rows, int maxcolors,
                                                 int* colors);
// The same for the image with every sample v replaced by map[v]; map has map_size entries,
// one for every sample value present. The image itself is not changed. Small mapped samples
// (all below 128) are counted in a direct table rather than the hash, so an identity map
// makes this the faster count for images of maxval 127 and below.
VORLIX_API colorhist_vector ppm_computecolorhist_mapped(pixel** pixels, int cols, int rows,
                                                        int maxcolors, const pixval* map,
                                                        int map_size, int* colors);
VORLIX_API void ppm_freecolorhist(colorhist_vector hist);

// The distinct colours of a compact image with every sample v taken as map[v] (map has
// maxval + 1 entries; null for the samples as they are), in first-seen order and without pixel
// counts, or nullptr (and *colors unspecified) as soon as there are more than maxcolors. The
// image is not changed. The list goes back through pm_freerow.
VORLIX_API pixel* pm_computeimagecolours(const compact_image* image, int maxcolors,
                                         const pixval* map, int* colors);

// A hash from colour to list index; independent of the list once built.
VORLIX_API colorhash_table ppm_colorhisttocolorhash(colorhist_vector hist, int colors);
VORLIX_API void ppm_freecolorhash(colorhash_table hash);
// The list index of the pixel's colour, or -1 when the colour is not in the hash.
VORLIX_API int ppm_lookupcolor(colorhash_table hash, const pixel* p);

// count * size bytes; ends the program with "out of memory" when they cannot be had.
VORLIX_API unsigned char* pm_allocrow(int count, int size);
// bytes bytes for a large plane, on huge pages where the system gives them (much cheaper to
// supply than small ones); ends the program like pm_allocrow. Freed with pm_freerow.
VORLIX_API unsigned char* pm_alloclarge(std::size_t bytes);
VORLIX_API void pm_freerow(void* block);

// Little-endian words through the stream's ordinary buffer, so they interleave in order with
// putchar and fwrite on the same stream.
VORLIX_API void pm_writelittleshort(std::FILE* out, int value);
VORLIX_API void pm_writelittlelong(std::FILE* out, std::int32_t value);
// The low 16 bits of each of count values, low byte first: a whole record in one call.
VORLIX_API void pm_writelittleshorts(std::FILE* out, const int* values, int count);
