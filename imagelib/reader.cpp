// The PNM reader: P1 to P6, plain and raw, into rows of colour pixels.
#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#include "image_store.h"
#include "internal.h"
#include "vorlix.h"

namespace {

using vorlix_detail::checked_malloc;
using vorlix_detail::checked_realloc;
using vorlix_detail::read_outcome;

// Pixel storage grows with what has been read: each new block of rows is at most as large as
// the pixels already stored (at least min_block bytes, at most max_block), so a short file that
// claims a huge image fails before much memory is taken, and nothing is ever copied.
constexpr std::size_t min_block = std::size_t{64} << 10;
constexpr std::size_t max_block = std::size_t{16} << 20;
// Raw samples are fetched with one fread per block of this many bytes.
constexpr std::size_t read_block = std::size_t{256} << 10;

// Blocks this large start on a huge-page boundary, so that the kernel can back them with 2 MiB
// pages: a 48-megapixel image is 288 MB, which in 4 KiB pages takes 70,000 first-touch faults
// (more time than reading the file) and misses the TLB all through the passes over it.
constexpr std::size_t huge_page = std::size_t{2} << 20;

// A block of count pixels: huge-page aligned when it spans whole huge pages, with only the
// huge pages it fills marked for them, so a partly used last page stays in small pages.
void* alloc_pixel_block(std::size_t count) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, sizeof(pixel), &bytes)) return nullptr;
    if (bytes < huge_page) return checked_malloc(count, sizeof(pixel));
    const std::size_t rounded = (bytes + huge_page - 1) & ~(huge_page - 1);
    void* block = std::aligned_alloc(huge_page, rounded);
#ifdef MADV_HUGEPAGE
    // Only advice: without transparent huge pages the call fails and nothing changes.
    if (block != nullptr) madvise(block, bytes & ~(huge_page - 1), MADV_HUGEPAGE);
#endif
    return block;
}

// Kept in front of the row pointers handed out, so ppm_freearray can find the blocks.
struct row_header {
    void** blocks;
    std::size_t block_count;
    std::size_t block_capacity;
    std::size_t row_capacity;
};
static_assert(sizeof(row_header) % alignof(pixel*) == 0);

pixel** rows_of(row_header* header) {
    return reinterpret_cast<pixel**>(reinterpret_cast<unsigned char*>(header) + sizeof(row_header));
}

row_header* header_of(pixel** rows) {
    return reinterpret_cast<row_header*>(reinterpret_cast<unsigned char*>(rows) -
                                         sizeof(row_header));
}

void free_store(row_header* header) {
    if (header == nullptr) return;
    for (std::size_t i = 0; i < header->block_count; ++i) std::free(header->blocks[i]);
    std::free(header->blocks);
    std::free(header);
}

enum class pnm_format { plain_bitmap, plain_grey, plain_colour, raw_bitmap, raw_grey, raw_colour };

struct reader {
    std::FILE* file;
    read_outcome* outcome;
    pnm_format format = pnm_format::raw_colour;
    int cols = 0;
    int rows = 0;
    unsigned maxval = 0;
    unsigned char* buffer = nullptr;  // read_block bytes for raw samples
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

bool read_header(reader& r) {
    const int c1 = getc_unlocked(r.file);
    if (c1 == EOF) return fail_short(r, errno, "empty input: no image");
    const int c2 = getc_unlocked(r.file);
    if (c2 == EOF && std::ferror(r.file)) return fail_short(r, errno, "");
    if (c1 != 'P' || c2 < '1' || c2 > '6') return fail(r, "bad magic number - not a PNM file");
    return read_header_fields(r, c2);
}

bool sample_too_big(reader& r, unsigned long value) {
    return fail(r, "sample value %lu is above maxval %u", value, r.maxval);
}

// Plain samples: decimal numbers separated by white space and comments.
bool read_plain_samples(reader& r, pixel* dst, std::size_t count) {
    const bool colour = r.format == pnm_format::plain_colour;
    for (std::size_t i = 0; i < count; ++i) {
        pixval v[3] = {};
        for (int k = 0; k < (colour ? 3 : 1); ++k) {
            number n;
            switch (read_number(r.file, 65535, n)) {
            case number_status::ok:
                if (n.value > r.maxval) return sample_too_big(r, n.value);
                v[k] = static_cast<pixval>(n.value);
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
        dst[i] = colour ? pixel{v[0], v[1], v[2]} : pixel{v[0], v[0], v[0]};
    }
    return true;
}

// Plain bitmaps: one digit per pixel, white space optional; 1 is black.
bool read_plain_bits(reader& r, pixel* dst, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const int c = next_nonspace(r.file);
        if (c == '0')
            dst[i] = {1, 1, 1};
        else if (c == '1')
            dst[i] = {0, 0, 0};
        else if (c == EOF)
            return fail_short(r, errno, truncated);
        else
            return fail(r, "malformed bitmap data: a pixel must be 0 or 1");
    }
    return true;
}

bool fetch(reader& r, std::size_t bytes) {
    const std::size_t got = std::fread(r.buffer, 1, bytes, r.file);
    if (got == bytes) return true;
    return fail_short(r, errno, truncated);
}

// The first sample of block that is above maxval, for the message.
template <typename Sample>
bool report_above(reader& r, const Sample* samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (samples[i] > r.maxval) return sample_too_big(r, samples[i]);
    return true;
}

bool read_raw_bytes(reader& r, pixel* dst, std::size_t count) {
    const bool colour = r.format == pnm_format::raw_colour;
    const std::size_t per_pixel = colour ? 3 : 1;
    const bool check = r.maxval < 255;
    while (count > 0) {
        const std::size_t n = count < read_block / per_pixel ? count : read_block / per_pixel;
        if (!fetch(r, n * per_pixel)) return false;
        const unsigned char* b = r.buffer;
        if (check) {
            unsigned char top = 0;
            for (std::size_t i = 0; i < n * per_pixel; ++i) top = b[i] > top ? b[i] : top;
            if (top > r.maxval) return report_above(r, b, n * per_pixel);
        }
        if (colour) {
            for (std::size_t i = 0; i < n; ++i) dst[i] = {b[3 * i], b[3 * i + 1], b[3 * i + 2]};
        } else {
            for (std::size_t i = 0; i < n; ++i) dst[i] = {b[i], b[i], b[i]};
        }
        dst += n;
        count -= n;
    }
    return true;
}

// Samples above 255 take two bytes, most significant first.
bool read_raw_words(reader& r, pixel* dst, std::size_t count) {
    const bool colour = r.format == pnm_format::raw_colour;
    const std::size_t per_pixel = colour ? 6 : 2;
    while (count > 0) {
        const std::size_t n = count < read_block / per_pixel ? count : read_block / per_pixel;
        if (!fetch(r, n * per_pixel)) return false;
        const unsigned char* b = r.buffer;
        pixval top = 0;
        if (colour) {
            for (std::size_t i = 0; i < n; ++i) {
                const unsigned char* s = b + 6 * i;
                const auto red = static_cast<pixval>(s[0] << 8 | s[1]);
                const auto green = static_cast<pixval>(s[2] << 8 | s[3]);
                const auto blue = static_cast<pixval>(s[4] << 8 | s[5]);
                dst[i] = {red, green, blue};
                top |= static_cast<pixval>(red | green | blue);
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                const auto v = static_cast<pixval>(b[2 * i] << 8 | b[2 * i + 1]);
                dst[i] = {v, v, v};
                top |= v;
            }
        }
        // The bitwise or bounds the largest sample from above; only then is the exact check run.
        if (top > r.maxval) {
            for (std::size_t i = 0; i < n; ++i)
                for (const pixval v : {dst[i].r, dst[i].g, dst[i].b})
                    if (v > r.maxval) return sample_too_big(r, v);
        }
        dst += n;
        count -= n;
    }
    return true;
}

// The eight pixels of every bitmap byte, high bit first; a set bit is black.
using bit_pixels = std::array<pixel, 8>;

constexpr std::array<bit_pixels, 256> build_bit_pixels() {
    std::array<bit_pixels, 256> table{};
    for (int byte = 0; byte < 256; ++byte)
        for (int bit = 0; bit < 8; ++bit) {
            const auto v = static_cast<pixval>(((byte >> (7 - bit)) & 1) == 0 ? 1 : 0);
            table[static_cast<std::size_t>(byte)][static_cast<std::size_t>(bit)] = {v, v, v};
        }
    return table;
}

constexpr std::array<bit_pixels, 256> pixels_of_byte = build_bit_pixels();

// Raw bitmap rows are packed eight pixels to a byte, high bit first, padded to a whole byte.
// count is a multiple of 8 except at the end of a row.
bool read_raw_bits(reader& r, pixel* dst, std::size_t count) {
    while (count > 0) {
        const std::size_t max_pixels = read_block * 8;
        const std::size_t n = count < max_pixels ? count : max_pixels;
        const std::size_t bytes = (n + 7) / 8;
        if (!fetch(r, bytes)) return false;
        // A whole byte at a time; the last one of a row may carry only some pixels.
        const std::size_t whole = n / 8;
        for (std::size_t i = 0; i < whole; ++i)
            std::memcpy(dst + 8 * i, pixels_of_byte[r.buffer[i]].data(), sizeof(bit_pixels));
        if (whole < bytes)
            std::memcpy(dst + 8 * whole, pixels_of_byte[r.buffer[whole]].data(),
                        (n - 8 * whole) * sizeof(pixel));
        dst += n;
        count -= n;
    }
    return true;
}

bool read_pixels(reader& r, pixel* dst, std::size_t count) {
    switch (r.format) {
    case pnm_format::plain_bitmap: return read_plain_bits(r, dst, count);
    case pnm_format::plain_grey:
    case pnm_format::plain_colour: return read_plain_samples(r, dst, count);
    case pnm_format::raw_bitmap: return read_raw_bits(r, dst, count);
    case pnm_format::raw_grey:
    case pnm_format::raw_colour:
        return r.maxval > 255 ? read_raw_words(r, dst, count) : read_raw_bytes(r, dst, count);
    }
    return false;
}

bool out_of_memory(reader& r) { return fail(r, "out of memory"); }

bool add_block(reader& r, row_header* header, void* block) {
    if (header->block_count == header->block_capacity) {
        const std::size_t capacity = header->block_capacity * 2;
        void* grown = checked_realloc(header->blocks, capacity, sizeof(void*));
        if (grown == nullptr) return out_of_memory(r);
        header->blocks = static_cast<void**>(grown);
        header->block_capacity = capacity;
    }
    header->blocks[header->block_count++] = block;
    return true;
}

// Makes room for row pointers up to and including row; the pointer array doubles as needed.
bool reserve_rows(reader& r, row_header*& header, std::size_t needed) {
    if (needed <= header->row_capacity) return true;
    std::size_t capacity = header->row_capacity * 2;
    if (capacity < needed) capacity = needed;
    if (capacity > static_cast<std::size_t>(r.rows)) capacity = static_cast<std::size_t>(r.rows);
    void* grown = checked_realloc(header, 1, sizeof(row_header) + capacity * sizeof(pixel*));
    if (grown == nullptr) return out_of_memory(r);
    header = static_cast<row_header*>(grown);
    header->row_capacity = capacity;
    return true;
}

// A row wider than the block allowance is read into a block that doubles as its samples
// arrive (realloc of large blocks remaps pages rather than copying them).
bool read_wide_row(reader& r, std::size_t allowance, pixel*& row) {
    const std::size_t cols = static_cast<std::size_t>(r.cols);
    std::size_t capacity = (allowance / sizeof(pixel)) & ~std::size_t{7};
    if (capacity < 8) capacity = 8;
    pixel* block = static_cast<pixel*>(checked_malloc(capacity, sizeof(pixel)));
    if (block == nullptr) return out_of_memory(r);
    std::size_t filled = 0;
    while (filled < cols) {
        if (filled == capacity) {
            capacity = capacity * 2 < cols ? capacity * 2 : cols;
            void* grown = checked_realloc(block, capacity, sizeof(pixel));
            if (grown == nullptr) {
                std::free(block);
                return out_of_memory(r);
            }
            block = static_cast<pixel*>(grown);
        }
        const std::size_t piece = (capacity < cols ? capacity : cols) - filled;
        if (!read_pixels(r, block + filled, piece)) {
            std::free(block);
            return false;
        }
        filled += piece;
    }
    row = block;
    return true;
}

bool read_raster(reader& r, row_header*& header) {
    const std::size_t cols = static_cast<std::size_t>(r.cols);
    const std::size_t rows = static_cast<std::size_t>(r.rows);
    const std::size_t row_bytes = cols * sizeof(pixel);
    std::size_t stored = 0;  // bytes of pixels read so far
    std::size_t row = 0;
    while (row < rows) {
        std::size_t allowance = stored < min_block ? min_block : stored;
        if (allowance > max_block) allowance = max_block;
        // A row larger than anything read so far grows with its data; once a whole row's worth
        // has arrived, rows wider than the block cap get a block of their own.
        if (row_bytes > allowance && row_bytes > stored) {
            if (!reserve_rows(r, header, row + 1)) return false;
            pixel* wide = nullptr;
            if (!read_wide_row(r, allowance, wide)) return false;
            if (!add_block(r, header, wide)) {
                std::free(wide);
                return false;
            }
            rows_of(header)[row++] = wide;
            stored += row_bytes;
            continue;
        }
        std::size_t block_rows = allowance / row_bytes;
        if (block_rows == 0) block_rows = 1;
        if (block_rows > rows - row) block_rows = rows - row;
        if (!reserve_rows(r, header, row + block_rows)) return false;
        auto* block = static_cast<pixel*>(alloc_pixel_block(block_rows * cols));
        if (block == nullptr) return out_of_memory(r);
        if (!add_block(r, header, block)) {
            std::free(block);
            return false;
        }
        for (std::size_t i = 0; i < block_rows; ++i) {
            pixel* dst = block + i * cols;
            if (!read_pixels(r, dst, cols)) return false;
            rows_of(header)[row++] = dst;
            stored += row_bytes;
        }
    }
    return true;
}

}  // namespace

namespace vorlix_detail {

read_outcome read_image(std::FILE* file, pixel*** pixels, int* cols, int* rows,
                        pixval* maxval) noexcept {
    read_outcome outcome;
    reader r{file, &outcome};
    if (!read_header(r)) return outcome;

    auto* header = static_cast<row_header*>(checked_malloc(1, sizeof(row_header)));
    r.buffer = static_cast<unsigned char*>(checked_malloc(read_block, 1));
    void** blocks = static_cast<void**>(checked_malloc(16, sizeof(void*)));
    if (header == nullptr || r.buffer == nullptr || blocks == nullptr) {
        std::free(header);
        std::free(r.buffer);
        std::free(blocks);
        fail(r, "out of memory");
        return outcome;
    }
    *header = {blocks, 0, 16, 0};

    const bool ok = read_raster(r, header);
    std::free(r.buffer);
    if (!ok) {
        free_store(header);
        return outcome;
    }
    *pixels = rows_of(header);
    *cols = r.cols;
    *rows = r.rows;
    *maxval = static_cast<pixval>(r.maxval);
    outcome.ok = true;
    return outcome;
}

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

// For now the rows are read as colour pixels and then packed into the store's layout.
read_outcome pnm_read(reader_state& state, image_store& store, const pixel& /*background*/) noexcept {
    read_outcome outcome;
    reader r{state.file, &outcome};
    r.format = static_cast<pnm_format>(0);
    {
        static constexpr pnm_format formats[] = {pnm_format::plain_bitmap, pnm_format::plain_grey,
                                                 pnm_format::plain_colour, pnm_format::raw_bitmap,
                                                 pnm_format::raw_grey,     pnm_format::raw_colour};
        r.format = formats[state.magic[1] - '1'];
    }
    r.cols = state.header.cols;
    r.rows = state.header.rows;
    r.maxval = state.header.maxval;
    auto* header = static_cast<row_header*>(checked_malloc(1, sizeof(row_header)));
    r.buffer = static_cast<unsigned char*>(checked_malloc(read_block, 1));
    void** blocks = static_cast<void**>(checked_malloc(16, sizeof(void*)));
    if (header == nullptr || r.buffer == nullptr || blocks == nullptr) {
        std::free(header);
        std::free(r.buffer);
        std::free(blocks);
        fail(r, "out of memory");
        return outcome;
    }
    *header = {blocks, 0, 16, 0};
    const bool ok = read_raster(r, header);
    std::free(r.buffer);
    if (!ok) {
        free_store(header);
        return outcome;
    }
    const image_layout layout = state.header.layout;
    if (!store_begin(store, r.cols, r.rows, state.header.maxval, layout)) {
        free_store(header);
        fail(r, "out of memory");
        return outcome;
    }
    pixel** rows = rows_of(header);
    for (int y = 0; y < r.rows; ++y) {
        unsigned char* dst = store_next_row(store);
        if (dst == nullptr) {
            free_store(header);
            fail(r, "out of memory");
            return outcome;
        }
        const pixel* src = rows[y];
        switch (layout) {
        case image_layout::bitmap:
            std::memset(dst, 0, store.image->row_bytes);
            for (int x = 0; x < r.cols; ++x)
                if (src[x].r == 0) dst[x >> 3] |= static_cast<unsigned char>(0x80U >> (x & 7));
            break;
        case image_layout::grey8:
            for (int x = 0; x < r.cols; ++x) dst[x] = static_cast<unsigned char>(src[x].r);
            break;
        case image_layout::grey16:
            for (int x = 0; x < r.cols; ++x) std::memcpy(dst + 2 * x, &src[x].r, 2);
            break;
        case image_layout::rgb8:
            for (int x = 0; x < r.cols; ++x) {
                dst[3 * x] = static_cast<unsigned char>(src[x].r);
                dst[3 * x + 1] = static_cast<unsigned char>(src[x].g);
                dst[3 * x + 2] = static_cast<unsigned char>(src[x].b);
            }
            break;
        case image_layout::rgb16: std::memcpy(dst, src, 6 * static_cast<std::size_t>(r.cols)); break;
        }
    }
    free_store(header);
    outcome.ok = true;
    return outcome;
}

}  // namespace vorlix_detail

std::FILE* pm_openr(const char* name) {
    if (std::strcmp(name, "-") == 0) return stdin;
    std::FILE* file = std::fopen(name, "rb");
    if (file == nullptr) pm_error("cannot open '%s': %s", name, std::strerror(errno));
    vorlix_detail::remember_input_name(file, name);
    return file;
}

// Standard input is closed too: the image is all the program reads from it.
void pm_close(std::FILE* file) {
    if (file == nullptr) return;
    vorlix_detail::forget_input_name(file);
    std::fclose(file);
}

pixel** ppm_readppm(std::FILE* file, int* cols, int* rows, pixval* maxval) {
    pixel** pixels = nullptr;
    const read_outcome outcome = vorlix_detail::read_image(file, &pixels, cols, rows, maxval);
    if (!outcome.ok) vorlix_detail::input_error(file, outcome.message);
    return pixels;
}

void ppm_freearray(pixel** pixels, int /*rows*/) {
    if (pixels != nullptr) free_store(header_of(pixels));
}
