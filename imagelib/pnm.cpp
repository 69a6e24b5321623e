// The PNM decoder: P1 to P6, plain and raw, into the compact store in the file's own sample
// width.
//
// Layout: "P1" to "P6", then width, height and (except for bitmaps) maxval as decimal numbers
// separated by white space and "#" comments, one white-space byte, then the samples. P1 to P3
// are plain: decimal samples (for P1 one digit a pixel, 1 black). P4 packs a row's pixels eight
// to a byte, high bit first, 1 black, padded to a whole byte. P5 and P6 hold one or three
// samples a pixel, one byte each for maxval up to 255, else two, most significant first.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "image_store.h"
#include "internal.h"
#include "vorlix.h"

namespace {

using vorlix_detail::checked_malloc;
using vorlix_detail::checked_realloc;
using vorlix_detail::image_store;
using vorlix_detail::max_block;
using vorlix_detail::min_block;
using vorlix_detail::read_outcome;
using vorlix_detail::store_adopt_row;
using vorlix_detail::store_next_row;

// Raw samples are fetched with one fread per this many bytes at most.
constexpr std::size_t read_block = std::size_t{256} << 10;

enum class pnm_format { plain_bitmap, plain_grey, plain_colour, raw_bitmap, raw_grey, raw_colour };

struct reader {
    std::FILE* file;
    read_outcome* outcome;
    pnm_format format = pnm_format::raw_colour;
    int cols = 0;
    int rows = 0;
    unsigned maxval = 0;
    bool wide = false;  // 16-bit samples
    int samples = 3;    // samples a pixel: 3 for colour, 1 for grey
};

VORLIX_PRINTF(2, 3) bool fail(reader& r, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(r.outcome->message, sizeof r.outcome->message, format, args);
    va_end(args);
    return false;
}

// Called when the stream gave less than asked: a read error or the end of the data.
bool fail_short(reader& r, int saved_errno, const char* end_message) {
    if (std::ferror(r.file)) return fail(r, "error reading input: %s", std::strerror(saved_errno));
    return fail(r, "%s", end_message);
}

const char truncated[] = "truncated pixel data: premature end of file";

inline bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A comment runs from '#' to the end of the line; returns the byte that ends it.
inline int skip_comment(std::FILE* file) {
    int c = getc_unlocked(file);
    while (c != '\n' && c != '\r' && c != EOF) c = getc_unlocked(file);
    return c;
}

// Next byte of the header or of plain data, a comment counting as the line end that ends it.
inline int next_char(std::FILE* file) {
    const int c = getc_unlocked(file);
    return c == '#' ? skip_comment(file) : c;
}

inline int next_nonspace(std::FILE* file) {
    int c = next_char(file);
    while (is_space(c)) c = next_char(file);
    return c;
}

// Reads an unsigned decimal number after optional white space and comments. It must end in
// white space, a comment or the end of the file; the single byte after it is taken (a comment
// counting as its line end), which is what raw formats need before their samples. A value
// above limit is reported as too_big, with its leading digits kept for the message.
enum class number_status { ok, missing, too_big, read_error };

struct number {
    unsigned long value = 0;
    char digits[24] = {};
    int saved_errno = 0;
};

number_status read_number(std::FILE* file, unsigned long limit, number& n) {
    int c = next_nonspace(file);
    if (c < '0' || c > '9') {
        n.saved_errno = errno;
        return c == EOF && std::ferror(file) ? number_status::read_error : number_status::missing;
    }
    bool too_big = false;
    std::size_t length = 0;
    n.value = 0;
    for (; c >= '0' && c <= '9'; c = getc_unlocked(file)) {
        if (length + 4 < sizeof n.digits)
            n.digits[length++] = static_cast<char>(c);
        else if (length + 4 == sizeof n.digits) {
            std::memcpy(n.digits + length, "...", 4);
            length += 3;
        }
        const unsigned long digit = static_cast<unsigned long>(c - '0');
        if (!too_big && n.value > (limit - digit) / 10) too_big = true;
        if (!too_big) n.value = n.value * 10 + digit;
    }
    if (c == '#') c = skip_comment(file);
    if (c == EOF && std::ferror(file)) {
        n.saved_errno = errno;
        return number_status::read_error;
    }
    if (c != EOF && !is_space(c)) return number_status::missing;
    return too_big ? number_status::too_big : number_status::ok;
}

bool read_header_field(reader& r, const char* name, unsigned long limit, unsigned long& value) {
    number n;
    switch (read_number(r.file, limit, n)) {
    case number_status::ok: value = n.value; return true;
    case number_status::missing: return fail(r, "missing or malformed %s in the header", name);
    case number_status::too_big:
        if (std::strcmp(name, "maxval") == 0)
            return fail(r, "maxval must be between 1 and 65535, not %s", n.digits);
        return fail(r, "%s too large: %s (at most %lu)", name, n.digits, limit);
    case number_status::read_error: break;
    }
    return fail(r, "error reading input: %s", std::strerror(n.saved_errno));
}

// The header after the magic "P1" to "P6"; digit is the magic's second byte.
bool read_header_fields(reader& r, int digit) {
    static constexpr pnm_format formats[] = {pnm_format::plain_bitmap, pnm_format::plain_grey,
                                             pnm_format::plain_colour, pnm_format::raw_bitmap,
                                             pnm_format::raw_grey,     pnm_format::raw_colour};
    r.format = formats[digit - '1'];

    unsigned long width = 0, height = 0, maxval = 1;
    if (!read_header_field(r, "width", INT_MAX, width)) return false;
    if (!read_header_field(r, "height", INT_MAX, height)) return false;
    if (r.format != pnm_format::plain_bitmap && r.format != pnm_format::raw_bitmap) {
        if (!read_header_field(r, "maxval", ppm_maxmaxval, maxval)) return false;
    }
    if (width == 0 || height == 0) return fail(r, "width and height must be at least 1");
    if (maxval == 0) return fail(r, "maxval must be between 1 and 65535, not 0");
    if (width * height > static_cast<unsigned long>(INT_MAX))
        return fail(r, "image too large: %lu x %lu pixels", width, height);
    r.cols = static_cast<int>(width);
    r.rows = static_cast<int>(height);
    r.maxval = static_cast<unsigned>(maxval);
    return true;
}

bool sample_too_big(reader& r, unsigned long value) {
    return fail(r, "sample value %lu is above maxval %u", value, r.maxval);
}

bool out_of_memory(reader& r) { return fail(r, "out of memory"); }

// Stores sample v of pixel i of a row (k = 0, 1, 2 for red, green, blue; grey has only 0).
inline void put_sample(reader& r, unsigned char* row, std::size_t i, int k, pixval v) {
    const std::size_t at = i * static_cast<std::size_t>(r.samples) + static_cast<std::size_t>(k);
    if (r.wide) {
        std::memcpy(row + 2 * at, &v, sizeof v);
    } else {
        row[at] = static_cast<unsigned char>(v);
    }
}

// Plain samples: decimal numbers separated by white space and comments.
bool read_plain_samples(reader& r, unsigned char* row, std::size_t first, std::size_t count) {
    for (std::size_t i = first; i < first + count; ++i) {
        for (int k = 0; k < r.samples; ++k) {
            number n;
            switch (read_number(r.file, 65535, n)) {
            case number_status::ok:
                if (n.value > r.maxval) return sample_too_big(r, n.value);
                put_sample(r, row, i, k, static_cast<pixval>(n.value));
                break;
            case number_status::too_big:
                return fail(r, "sample value %s is above maxval %u", n.digits, r.maxval);
            case number_status::missing:
                if (std::feof(r.file)) return fail(r, "%s", truncated);
                return fail(r, "malformed sample in the pixel data");
            case number_status::read_error:
                return fail(r, "error reading input: %s", std::strerror(n.saved_errno));
            }
        }
    }
    return true;
}

// Plain bitmaps: one digit per pixel, white space optional; 1 is black, a set bit. first is a
// multiple of 8.
bool read_plain_bits(reader& r, unsigned char* row, std::size_t first, std::size_t count) {
    std::memset(row + first / 8, 0, (count + 7) / 8);
    for (std::size_t i = first; i < first + count; ++i) {
        const int c = next_nonspace(r.file);
        if (c == '1')
            row[i >> 3] = static_cast<unsigned char>(row[i >> 3] | (0x80U >> (i & 7)));
        else if (c == EOF)
            return fail_short(r, errno, truncated);
        else if (c != '0')
            return fail(r, "malformed bitmap data: a pixel must be 0 or 1");
    }
    return true;
}

bool fetch(reader& r, unsigned char* to, std::size_t bytes) {
    const std::size_t got = std::fread(to, 1, bytes, r.file);
    if (got == bytes) return true;
    return fail_short(r, errno, truncated);
}

// Samples of up to 255 are stored as the file has them; below maxval 255 they are checked.
bool check_bytes(reader& r, const unsigned char* at, std::size_t bytes) {
    if (r.maxval >= 255) return true;
    unsigned char top = 0;
    for (std::size_t i = 0; i < bytes; ++i) top = at[i] > top ? at[i] : top;
    if (top > r.maxval) {
        for (std::size_t i = 0; i < bytes; ++i)
            if (at[i] > r.maxval) return sample_too_big(r, at[i]);
    }
    return true;
}

// Samples above 255 take two bytes in the file, most significant first; they are turned into
// 16-bit words where they lie, and checked.
bool words_from_file(reader& r, unsigned char* at, std::size_t words) {
    pixval top = 0;
    // A word loaded whole and its bytes swapped: a loop the compiler vectorises, where one
    // that assembles each word from its two bytes costs a tenth of the whole conversion.
    for (std::size_t i = 0; i < words; ++i) {
        pixval v;
        std::memcpy(&v, at + 2 * i, sizeof v);
        if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap16(v);
        std::memcpy(at + 2 * i, &v, sizeof v);
        top |= v;
    }
    // The bitwise or bounds the largest sample from above; only then is the exact check run.
    if (top > r.maxval) {
        for (std::size_t i = 0; i < words; ++i) {
            pixval v;
            std::memcpy(&v, at + 2 * i, sizeof v);
            if (v > r.maxval) return sample_too_big(r, v);
        }
    }
    return true;
}

// Raw samples, fetched straight into the row.
bool read_raw_bytes(reader& r, unsigned char* row, std::size_t first, std::size_t count) {
    const auto per_pixel = static_cast<std::size_t>(r.samples);
    unsigned char* at = row + first * per_pixel;
    while (count > 0) {
        const std::size_t n = count < read_block / per_pixel ? count : read_block / per_pixel;
        const std::size_t bytes = n * per_pixel;
        if (!fetch(r, at, bytes) || !check_bytes(r, at, bytes)) return false;
        at += bytes;
        count -= n;
    }
    return true;
}

bool read_raw_words(reader& r, unsigned char* row, std::size_t first, std::size_t count) {
    const std::size_t per_pixel = 2 * static_cast<std::size_t>(r.samples);
    unsigned char* at = row + first * per_pixel;
    while (count > 0) {
        const std::size_t n = count < read_block / per_pixel ? count : read_block / per_pixel;
        const std::size_t words = n * per_pixel / 2;
        if (!fetch(r, at, 2 * words) || !words_from_file(r, at, words)) return false;
        at += 2 * words;
        count -= n;
    }
    return true;
}

// The padding bits of a bitmap row's last byte are cleared.
void clear_padding(const reader& r, unsigned char* row) {
    const auto cols = static_cast<std::size_t>(r.cols);
    if (cols % 8 != 0)
        row[cols / 8] = static_cast<unsigned char>(row[cols / 8] & (0xFF00U >> (cols % 8)));
}

// Raw bitmap rows are packed eight pixels to a byte, high bit first, as the store keeps them.
// first is a multiple of 8.
bool read_raw_bits(reader& r, unsigned char* row, std::size_t first, std::size_t count) {
    const std::size_t end = first + count;
    while (count > 0) {
        const std::size_t max_pixels = read_block * 8;
        const std::size_t n = count < max_pixels ? count : max_pixels;
        if (!fetch(r, row + first / 8, (n + 7) / 8)) return false;
        first += n;
        count -= n;
    }
    if (end == static_cast<std::size_t>(r.cols)) clear_padding(r, row);
    return true;
}

// Pixels first to first + count - 1 of a row, stored in the row's layout.
bool read_pixels(reader& r, unsigned char* row, std::size_t first, std::size_t count) {
    switch (r.format) {
    case pnm_format::plain_bitmap: return read_plain_bits(r, row, first, count);
    case pnm_format::plain_grey:
    case pnm_format::plain_colour: return read_plain_samples(r, row, first, count);
    case pnm_format::raw_bitmap: return read_raw_bits(r, row, first, count);
    case pnm_format::raw_grey:
    case pnm_format::raw_colour:
        return r.wide ? read_raw_words(r, row, first, count) : read_raw_bytes(r, row, first, count);
    }
    return false;
}

// Where the data of one row is read in pieces, and how large they are, counts 6 bytes a pixel
// whatever the layout, so that which of two faults in one row is reported (a sample above
// maxval, the data ending) does not depend on the layout the row is stored in.
constexpr std::size_t scheduled_pixel_bytes = 6;

// A row larger than anything read so far is read into a block that doubles as its samples
// arrive (realloc of large blocks remaps pages rather than copying them), then handed to the
// store.
bool read_wide_row(reader& r, image_store& store, std::size_t allowance) {
    const auto cols = static_cast<std::size_t>(r.cols);
    const image_layout layout = store.image->layout;
    std::size_t capacity = (allowance / scheduled_pixel_bytes) & ~std::size_t{7};
    if (capacity < 8) capacity = 8;
    if (capacity > cols) capacity = cols;
    auto* block = static_cast<unsigned char*>(
        checked_malloc(vorlix_detail::layout_row_bytes(layout, static_cast<int>(capacity)), 1));
    if (block == nullptr) return out_of_memory(r);
    std::size_t filled = 0;
    while (filled < cols) {
        if (filled == capacity) {
            capacity = capacity * 2 < cols ? capacity * 2 : cols;
            void* grown = checked_realloc(
                block, vorlix_detail::layout_row_bytes(layout, static_cast<int>(capacity)), 1);
            if (grown == nullptr) {
                std::free(block);
                return out_of_memory(r);
            }
            block = static_cast<unsigned char*>(grown);
        }
        const std::size_t piece = capacity - filled;
        if (!read_pixels(r, block, filled, piece)) {
            std::free(block);
            return false;
        }
        filled += piece;
    }
    return store_adopt_row(store, block) || out_of_memory(r);
}

bool read_raster(reader& r, image_store& store) {
    const auto cols = static_cast<std::size_t>(r.cols);
    const auto rows = static_cast<std::size_t>(r.rows);
    const std::size_t scheduled_row = cols * scheduled_pixel_bytes;
    std::size_t scheduled = 0;  // scheduled bytes of the rows read so far
    for (std::size_t row = 0; row < rows; ++row) {
        std::size_t allowance = scheduled < min_block ? min_block : scheduled;
        if (allowance > max_block) allowance = max_block;
        if (scheduled_row > allowance && scheduled_row > scheduled) {
            if (!read_wide_row(r, store, allowance)) return false;
        } else {
            unsigned char* dst = store_next_row(store);
            if (dst == nullptr) return out_of_memory(r);
            if (!read_pixels(r, dst, 0, cols)) return false;
        }
        scheduled += scheduled_row;
    }
    return true;
}

// A raw image in a regular file that holds its whole raster is read in parts of this many bytes
// (whole huge pages of the store's one block, so that no two threads supply the same page),
// each by one pread straight into the rows and checked there, on up to the threads given: the
// kernel's copying and its supply of fresh pages, nearly all the cost of reading, then run on
// all of them, and even on one thread a part costs one call where the stream takes two a row.
// Everything else (plain images, pipes, short files) is read in order through the stream. No
// part can end early, so both ways give the same pixels and the same first failure.
constexpr std::size_t part_bytes = std::size_t{4} << 20;

bool is_raw(pnm_format format) {
    return format == pnm_format::raw_bitmap || format == pnm_format::raw_grey ||
           format == pnm_format::raw_colour;
}

// Where the raster starts in the file when it can be read in parts, else -1.
off_t whole_raster_start(const reader& r, std::size_t raster_bytes) {
    if (!is_raw(r.format)) return -1;
    const int fd = fileno(r.file);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
    const off_t start = ftello(r.file);
    if (start < 0 || status.st_size < start ||
        static_cast<std::uintmax_t>(status.st_size - start) < raster_bytes)
        return -1;
    return start;
}

bool pread_all(reader& r, int fd, unsigned char* to, std::size_t bytes, off_t offset) {
    while (bytes > 0) {
        const ssize_t got = pread(fd, to, bytes, offset);
        if (got > 0) {
            to += got;
            bytes -= static_cast<std::size_t>(got);
            offset += got;
        } else if (got == 0) {
            return fail(r, "%s", truncated);  // the file shrank while being read
        } else if (errno != EINTR) {
            return fail(r, "error reading input: %s", std::strerror(errno));
        }
    }
    return true;
}

// One part of the raster read and its samples checked; false with r's outcome filled.
bool read_part(reader& r, int fd, off_t offset, unsigned char* at, std::size_t bytes) {
    if (!pread_all(r, fd, at, bytes, offset)) return false;
    if (r.format == pnm_format::raw_bitmap) return true;  // padding is cleared by rows later
    return r.wide ? words_from_file(r, at, bytes / 2) : check_bytes(r, at, bytes);
}

// The parts are handed out in order, so when one fails every part before it has been handed
// out too: the failure reported is that of the first part that fails, the one the reading in
// order would have met first.
struct raster_parts {
    const reader* source = nullptr;
    int fd = -1;
    off_t start = 0;
    unsigned char* raster = nullptr;  // where byte start of the file goes
    std::size_t bytes = 0;
    std::size_t parts = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_failed{0};
    std::mutex lock;
    read_outcome failure;  // of part first_failed, under lock
};

void read_parts(raster_parts& job) {
    for (std::size_t part = job.next++; part < job.parts && part < job.first_failed;
         part = job.next++) {
        const std::size_t offset = part * part_bytes;
        const std::size_t bytes =
            job.bytes - offset < part_bytes ? job.bytes - offset : part_bytes;
        reader r = *job.source;
        read_outcome outcome;
        r.outcome = &outcome;
        if (read_part(r, job.fd, job.start + static_cast<off_t>(offset), job.raster + offset,
                      bytes))
            continue;
        const std::lock_guard<std::mutex> hold(job.lock);
        if (part < job.first_failed) {
            job.first_failed = part;
            job.failure = outcome;
        }
    }
}

// False with r's outcome filled on failure.
bool read_raster_in_parts(reader& r, image_store& store, unsigned char* raster, off_t start,
                          int threads) {
    raster_parts job;
    job.source = &r;
    job.fd = fileno(r.file);
    job.start = start;
    job.raster = raster;
    job.bytes = static_cast<std::size_t>(r.rows) * store.image->row_bytes;
    job.parts = (job.bytes + part_bytes - 1) / part_bytes;
    job.first_failed = job.parts;
    const std::size_t helpers_wanted =
        static_cast<std::size_t>(threads) < job.parts ? static_cast<std::size_t>(threads) - 1
                                                      : job.parts - 1;
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(helpers_wanted);
        for (std::size_t t = 0; t < helpers_wanted; ++t)
            helpers.emplace_back([&job] { read_parts(job); });
    } catch (...) {
        // No thread to be had: the ones started and this one share the parts.
    }
    read_parts(job);
    for (std::thread& helper : helpers) helper.join();
    if (job.first_failed < job.parts) {
        *r.outcome = job.failure;
        return false;
    }
    if (r.format == pnm_format::raw_bitmap)
        for (int y = 0; y < r.rows; ++y) clear_padding(r, store.image->row[y]);
    // The stream is left where reading in order would leave it: at the end of the raster.
    if (fseeko(r.file, start + static_cast<off_t>(job.bytes), SEEK_SET) != 0)
        return fail(r, "error reading input: %s", std::strerror(errno));
    return true;
}

pnm_format format_of(int digit) {
    static constexpr pnm_format formats[] = {pnm_format::plain_bitmap, pnm_format::plain_grey,
                                             pnm_format::plain_colour, pnm_format::raw_bitmap,
                                             pnm_format::raw_grey,     pnm_format::raw_colour};
    return formats[digit - '1'];
}

}  // namespace

namespace vorlix_detail {

image_layout layout_of(pnm_format format, unsigned maxval) {
    switch (format) {
    case pnm_format::plain_bitmap:
    case pnm_format::raw_bitmap: return image_layout::bitmap;
    case pnm_format::plain_grey:
    case pnm_format::raw_grey: return maxval > 255 ? image_layout::grey16 : image_layout::grey8;
    case pnm_format::plain_colour:
    case pnm_format::raw_colour: break;
    }
    return maxval > 255 ? image_layout::rgb16 : image_layout::rgb8;
}

read_outcome pnm_open(reader_state& state) noexcept {
    read_outcome outcome;
    reader r{state.file, &outcome};
    if (!read_header_fields(r, state.magic[1])) return outcome;
    state.header.cols = r.cols;
    state.header.rows = r.rows;
    state.header.maxval = static_cast<pixval>(r.maxval);
    state.header.layout = layout_of(r.format, r.maxval);
    state.header.alpha = false;
    state.header.format = "PNM";
    outcome.ok = true;
    return outcome;
}

// PNM has no transparency, so the background colour is not needed.
read_outcome pnm_read(reader_state& state, image_store& store, const pixel& /*background*/) noexcept {
    read_outcome outcome;
    reader r{state.file, &outcome};
    r.format = format_of(state.magic[1]);
    r.cols = state.header.cols;
    r.rows = state.header.rows;
    r.maxval = state.header.maxval;
    const image_layout layout = state.header.layout;
    r.wide = layout == image_layout::grey16 || layout == image_layout::rgb16;
    r.samples = layout == image_layout::rgb8 || layout == image_layout::rgb16 ? 3 : 1;
    if (!store_begin(store, r.cols, r.rows, state.header.maxval, layout)) {
        out_of_memory(r);
        return outcome;
    }
    const off_t start =
        whole_raster_start(r, static_cast<std::size_t>(r.rows) * store.image->row_bytes);
    // Without the memory for the whole image at once, the reading in order finds what it
    // would have found (a bad sample, say) before it runs out.
    unsigned char* raster = start >= 0 ? vorlix_detail::store_all_rows(store) : nullptr;
    if (raster != nullptr ? read_raster_in_parts(r, store, raster, start, state.threads)
                          : read_raster(r, store))
        outcome.ok = true;
    return outcome;
}

}  // namespace vorlix_detail
