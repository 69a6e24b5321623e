// vorlix: the image library behind quorvec: PNM reading, colour lists and hashes,
// messages and error exits, and little-endian output.
#pragma once

#include <cstdint>
#include <cstdio>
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
// options -quiet and -version out of the argument vector, lowering *argc.
VORLIX_API void ppm_init(int* argc, char** argv);
VORLIX_API const char* pm_progname();

// Nonzero when arg is a case-insensitive prefix of keyword at least minchars long;
// a leading "--" counts as "-".
VORLIX_API int pm_keymatch(const char* arg, const char* keyword, int minchars);

// Messages go to standard error, each line prefixed with the program name and a colon.
VORLIX_API void pm_message(const char* format, ...) VORLIX_PRINTF(1, 2);
[[noreturn]] VORLIX_API void pm_error(const char* format, ...) VORLIX_PRINTF(1, 2);
[[noreturn]] VORLIX_API void pm_usage(const char* usage);
// Makes pm_error and pm_usage throw pm_failure instead of printing and exiting with status 1.
VORLIX_API void pm_error_throws(bool enable);

// Opens a file for reading in binary mode; "-" is standard input. Ends the program on failure.
VORLIX_API std::FILE* pm_openr(const char* name);
VORLIX_API void pm_close(std::FILE* file);

// Reads the first PNM image of the stream (P1 to P6) as colour pixels. Ends the program on a
// malformed or truncated image. The rows live until ppm_freearray.
VORLIX_API pixel** ppm_readppm(std::FILE* file, int* cols, int* rows, pixval* maxval);
VORLIX_API void ppm_freearray(pixel** pixels, int rows);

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

// A hash from colour to list index; independent of the list once built.
VORLIX_API colorhash_table ppm_colorhisttocolorhash(colorhist_vector hist, int colors);
VORLIX_API void ppm_freecolorhash(colorhash_table hash);
// The list index of the pixel's colour, or -1 when the colour is not in the hash.
VORLIX_API int ppm_lookupcolor(colorhash_table hash, const pixel* p);

// count * size bytes; ends the program with "out of memory" when they cannot be had.
VORLIX_API unsigned char* pm_allocrow(int count, int size);
VORLIX_API void pm_freerow(void* block);

// Little-endian words through the stream's ordinary buffer, so they interleave in order with
// putchar and fwrite on the same stream.
VORLIX_API void pm_writelittleshort(std::FILE* out, int value);
VORLIX_API void pm_writelittlelong(std::FILE* out, std::int32_t value);
