// Reading any image into the compact store: the format told by its first bytes, the store's
// growth, and the boundary where a decoder's failure becomes pm_error.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "image_store.h"

namespace vorlix_detail {

std::size_t layout_row_bytes(image_layout layout, int cols) noexcept {
    const auto n = static_cast<std::size_t>(cols > 0 ? cols : 0);
    switch (layout) {
    case image_layout::bitmap: return (n + 7) / 8;
    case image_layout::grey8: return n;
    case image_layout::grey16: return 2 * n;
    case image_layout::rgb8: return 3 * n;
    case image_layout::rgb16: return 6 * n;
    }
    return 0;
}

namespace {

bool add_block(image_store& store, void* block) noexcept {
    if (store.block_count == store.block_capacity) {
        const std::size_t capacity = store.block_capacity == 0 ? 16 : store.block_capacity * 2;
        void* grown = checked_realloc(store.blocks, capacity, sizeof(void*));
        if (grown == nullptr) return false;
        store.blocks = static_cast<void**>(grown);
        store.block_capacity = capacity;
    }
    store.blocks[store.block_count++] = block;
    return true;
}

// Row pointers for one more row; the array doubles, never beyond the image's rows.
bool reserve_row(image_store& store) noexcept {
    if (store.rows_stored < store.row_capacity) return true;
    const auto rows = static_cast<std::size_t>(store.image->rows);
    std::size_t capacity = store.row_capacity == 0 ? 64 : store.row_capacity * 2;
    if (capacity > rows) capacity = rows;
    void* grown = checked_realloc(store.image->row, capacity, sizeof(unsigned char*));
    if (grown == nullptr) return false;
    store.image->row = static_cast<unsigned char**>(grown);
    store.row_capacity = capacity;
    return true;
}

}  // namespace

bool store_begin(image_store& store, int cols, int rows, pixval maxval,
                 image_layout layout) noexcept {
    store = image_store{};
    auto* owner = static_cast<stored_image*>(checked_malloc(1, sizeof(stored_image)));
    if (owner == nullptr) return false;
    *owner = stored_image{};
    compact_image& image = owner->image;
    image.cols = cols;
    image.rows = rows;
    image.maxval = maxval;
    image.layout = layout;
    image.row_bytes = layout_row_bytes(layout, cols);
    store.image = &image;
    return true;
}

unsigned char* store_next_row(image_store& store) noexcept {
    if (store.image == nullptr || store.rows_stored >= static_cast<std::size_t>(store.image->rows))
        return nullptr;
    if (!reserve_row(store)) return nullptr;
    const std::size_t row_bytes = store.image->row_bytes == 0 ? 1 : store.image->row_bytes;
    if (store.rows_left == 0) {
        const std::size_t stored = store.rows_stored * row_bytes;
        std::size_t allowance = stored < min_block ? min_block : stored;
        if (allowance > max_block) allowance = max_block;
        std::size_t block_rows = allowance / row_bytes;
        if (block_rows == 0) block_rows = 1;
        const std::size_t remaining =
            static_cast<std::size_t>(store.image->rows) - store.rows_stored;
        if (block_rows > remaining) block_rows = remaining;
        auto* block = static_cast<unsigned char*>(checked_malloc(block_rows, row_bytes));
        if (block == nullptr) return nullptr;
        if (!add_block(store, block)) {
            std::free(block);
            return nullptr;
        }
        store.next = block;
        store.rows_left = block_rows;
    }
    unsigned char* row = store.next;
    store.next += row_bytes;
    --store.rows_left;
    store.image->row[store.rows_stored++] = row;
    return row;
}

bool store_adopt_row(image_store& store, unsigned char* row) noexcept {
    if (store.image == nullptr ||
        store.rows_stored >= static_cast<std::size_t>(store.image->rows) || !reserve_row(store) ||
        !add_block(store, row)) {
        std::free(row);
        return false;
    }
    store.image->row[store.rows_stored++] = row;
    store.rows_left = 0;  // the next row starts a block of its own
    return true;
}

compact_image* store_finish(image_store& store) noexcept {
    compact_image* image = store.image;
    if (image != nullptr) {
        stored_image* owner = owner_of(image);
        owner->blocks = store.blocks;
        owner->block_count = store.block_count;
    }
    store = image_store{};
    return image;
}

void free_blocks(void** blocks, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) std::free(blocks[i]);
    std::free(blocks);
}

void store_discard(image_store& store) noexcept {
    free_blocks(store.blocks, store.block_count);
    if (store.image != nullptr) {
        std::free(store.image->row);
        std::free(owner_of(store.image));
    }
    store = image_store{};
}

read_outcome decoder_failure(const char* format_name, const char* text, ...) noexcept {
    read_outcome outcome;
    const int prefix =
        std::snprintf(outcome.message, sizeof outcome.message, "%s: ", format_name);
    std::va_list args;
    va_start(args, text);
    if (prefix > 0 && static_cast<std::size_t>(prefix) < sizeof outcome.message)
        std::vsnprintf(outcome.message + prefix, sizeof outcome.message - prefix, text, args);
    va_end(args);
    return outcome;
}

bool image_size_ok(const char* format_name, unsigned long cols, unsigned long rows,
                   read_outcome& outcome) noexcept {
    if (cols == 0 || rows == 0) {
        outcome = decoder_failure(format_name, "width and height must be at least 1");
        return false;
    }
    if (cols > static_cast<unsigned long>(INT_MAX) || rows > static_cast<unsigned long>(INT_MAX) ||
        cols * rows > static_cast<unsigned long>(INT_MAX)) {
        outcome = decoder_failure(format_name, "image too large: %lu x %lu pixels", cols, rows);
        return false;
    }
    return true;
}

bool read_whole_input(reader_state& reader, unsigned char** data, std::size_t* size,
                      read_outcome& outcome) noexcept {
    std::size_t capacity = std::size_t{64} << 10;
    auto* buffer = static_cast<unsigned char*>(std::malloc(capacity));
    if (buffer == nullptr) {
        std::snprintf(outcome.message, sizeof outcome.message, "out of memory");
        return false;
    }
    buffer[0] = reader.magic[0];
    buffer[1] = reader.magic[1];
    std::size_t length = 2;
    for (;;) {
        if (length == capacity) {
            void* grown = checked_realloc(buffer, capacity, 2);
            if (grown == nullptr) {
                std::free(buffer);
                std::snprintf(outcome.message, sizeof outcome.message, "out of memory");
                return false;
            }
            buffer = static_cast<unsigned char*>(grown);
            capacity *= 2;
        }
        const std::size_t got = std::fread(buffer + length, 1, capacity - length, reader.file);
        length += got;
        if (got == 0 || length < capacity) {
            if (std::ferror(reader.file)) {
                std::snprintf(outcome.message, sizeof outcome.message, "error reading input: %s",
                              std::strerror(errno));
                std::free(buffer);
                return false;
            }
            if (std::feof(reader.file)) break;
        }
    }
    *data = buffer;
    *size = length;
    return true;
}

// What is read, for the message on input of another kind.
constexpr char formats_read[] = "(PNM, PAM, PNG, JPEG, TIFF, WebP)";

read_outcome not_an_image(const char* found) noexcept {
    read_outcome outcome;
    if (found != nullptr)
        std::snprintf(outcome.message, sizeof outcome.message,
                      "input is %s, not an image format %s reads %s", found, pm_progname(),
                      formats_read);
    else
        std::snprintf(outcome.message, sizeof outcome.message,
                      "input is not an image format %s reads %s", pm_progname(), formats_read);
    return outcome;
}

image_layout plain_layout(bool colour, pixval maxval) noexcept {
    if (colour) return maxval > 255 ? image_layout::rgb16 : image_layout::rgb8;
    return maxval > 255 ? image_layout::grey16 : image_layout::grey8;
}

image_layout composited_layout(bool colour, pixval maxval, const pixel& background) noexcept {
    const bool grey_background = background.r == background.g && background.g == background.b;
    return plain_layout(colour || !grey_background, maxval);
}

namespace {

template <typename Sample>
void pack_samples(const Sample* src, int channels, int cols, pixval maxval,
                  const pixel& background, image_layout layout, unsigned char* dst) {
    const auto n = static_cast<std::size_t>(cols);
    const auto k = static_cast<std::size_t>(channels);
    const bool alpha = channels == 2 || channels == 4;
    const bool colour = channels >= 3;
    const bool wide = layout == image_layout::grey16 || layout == image_layout::rgb16;
    const bool grey_out = layout == image_layout::grey8 || layout == image_layout::grey16;
    for (std::size_t x = 0; x < n; ++x) {
        const Sample* s = src + k * x;
        pixval r = s[0];
        pixval g = colour ? s[1] : s[0];
        pixval b = colour ? s[2] : s[0];
        if (alpha) {
            const pixval a = s[k - 1];
            r = composite(r, a, maxval, background.r);
            g = composite(g, a, maxval, background.g);
            b = composite(b, a, maxval, background.b);
        }
        if (grey_out) {
            if (wide)
                std::memcpy(dst + 2 * x, &r, 2);
            else
                dst[x] = static_cast<unsigned char>(r);
        } else if (wide) {
            const pixel p{r, g, b};
            std::memcpy(dst + 6 * x, &p, 6);
        } else {
            dst[3 * x] = static_cast<unsigned char>(r);
            dst[3 * x + 1] = static_cast<unsigned char>(g);
            dst[3 * x + 2] = static_cast<unsigned char>(b);
        }
    }
}

}  // namespace

void pack_row(const void* src, int channels, bool wide, int cols, pixval maxval,
              const pixel& background, image_layout layout, unsigned char* dst) noexcept {
    if (wide)
        pack_samples(static_cast<const std::uint16_t*>(src), channels, cols, maxval, background,
                     layout, dst);
    else
        pack_samples(static_cast<const unsigned char*>(src), channels, cols, maxval, background,
                     layout, dst);
}

}  // namespace vorlix_detail

using vorlix_detail::read_outcome;
using vorlix_detail::reader_state;

namespace {

// A sample on the 0 to 255 scale brought to maxval, rounded to the nearest.
pixval to_maxval(unsigned char v, pixval maxval) {
    return static_cast<pixval>((std::uint32_t{v} * maxval + 127) / 255);
}

// Fills outcome with a read error or the end-of-data message after a short read.
read_outcome short_read(std::FILE* file, int saved_errno, const char* end_message) {
    read_outcome outcome;
    if (std::ferror(file))
        std::snprintf(outcome.message, sizeof outcome.message, "error reading input: %s",
                      std::strerror(saved_errno));
    else
        std::snprintf(outcome.message, sizeof outcome.message, "%s", end_message);
    return outcome;
}

read_outcome open_reader(reader_state& reader) {
    using vorlix_detail::image_format;
    std::FILE* file = reader.file;
    const int c1 = getc_unlocked(file);
    if (c1 == EOF) return short_read(file, errno, "empty input: no image");
    const int c2 = getc_unlocked(file);
    if (c2 == EOF && std::ferror(file)) return short_read(file, errno, "");
    reader.magic[0] = static_cast<unsigned char>(c1);
    reader.magic[1] = static_cast<unsigned char>(c2 == EOF ? 0 : c2);
    const auto is = [&](char a, char b) { return c1 == a && c2 == b; };
    if (c1 == 'P' && c2 >= '1' && c2 <= '6') {
        reader.format = image_format::pnm;
        reader.variant = c2 - '0';
        return vorlix_detail::pnm_open(reader);
    }
    if (is('P', '7')) {
        reader.format = image_format::pam;
        return vorlix_detail::pam_open(reader);
    }
    // Any other 'P' is taken as a PNM file with a wrong digit.
    if (c1 == 'P') {
        read_outcome outcome;
        std::snprintf(outcome.message, sizeof outcome.message, "bad magic number - not a PNM file");
        return outcome;
    }
    if (c1 == 0x89 && c2 == 'P') {
        reader.format = image_format::png;
        return vorlix_detail::png_open(reader);
    }
    if (c1 == 0xFF && c2 == 0xD8) {
        reader.format = image_format::jpeg;
        return vorlix_detail::jpeg_open(reader);
    }
    if (is('I', 'I') || is('M', 'M')) {
        reader.format = image_format::tiff;
        return vorlix_detail::tiff_open(reader);
    }
    if (is('R', 'I')) {
        reader.format = image_format::webp;
        return vorlix_detail::webp_open(reader);
    }
    if (is('G', 'I')) return vorlix_detail::not_an_image("a GIF image");
    if (is('B', 'M')) return vorlix_detail::not_an_image("a BMP image");
    return vorlix_detail::not_an_image(nullptr);
}

void close_reader(reader_state& reader) {
    using vorlix_detail::image_format;
    switch (reader.format) {
    case image_format::pnm: break;
    case image_format::pam: vorlix_detail::pam_close(reader); break;
    case image_format::png: vorlix_detail::png_close(reader); break;
    case image_format::jpeg: vorlix_detail::jpeg_close(reader); break;
    case image_format::tiff: vorlix_detail::tiff_close(reader); break;
    case image_format::webp: vorlix_detail::webp_close(reader); break;
    }
    reader.decoder = nullptr;
}

}  // namespace

image_reader* pm_readimageheader(std::FILE* file, image_header* header) {
    read_outcome outcome;
    auto* reader = new (std::nothrow) image_reader;
    if (reader == nullptr) {
        std::snprintf(outcome.message, sizeof outcome.message, "out of memory");
    } else {
        reader->state.file = file;
        outcome = open_reader(reader->state);
        if (outcome.ok) {
            *header = reader->state.header;
            return reader;
        }
        close_reader(reader->state);
        delete reader;
    }
    vorlix_detail::input_error(file, outcome.message);
}

compact_image* pm_readimagepixels(image_reader* reader, unsigned char red, unsigned char green,
                                  unsigned char blue) {
    reader_state& state = reader->state;
    const pixval maxval = state.header.maxval;
    const pixel background{to_maxval(red, maxval), to_maxval(green, maxval),
                           to_maxval(blue, maxval)};
    vorlix_detail::image_store store;
    read_outcome outcome;
    switch (state.format) {
    case vorlix_detail::image_format::pnm:
        outcome = vorlix_detail::pnm_read(state, store, background);
        break;
    case vorlix_detail::image_format::pam:
        outcome = vorlix_detail::pam_read(state, store, background);
        break;
    case vorlix_detail::image_format::png:
        outcome = vorlix_detail::png_read(state, store, background);
        break;
    case vorlix_detail::image_format::jpeg:
        outcome = vorlix_detail::jpeg_read(state, store, background);
        break;
    case vorlix_detail::image_format::tiff:
        outcome = vorlix_detail::tiff_read(state, store, background);
        break;
    case vorlix_detail::image_format::webp:
        outcome = vorlix_detail::webp_read(state, store, background);
        break;
    }
    compact_image* image = outcome.ok ? vorlix_detail::store_finish(store) : nullptr;
    vorlix_detail::store_discard(store);
    std::FILE* file = state.file;
    pm_closeimagereader(reader);
    if (!outcome.ok) vorlix_detail::input_error(file, outcome.message);
    return image;
}

void pm_closeimagereader(image_reader* reader) {
    if (reader == nullptr) return;
    close_reader(reader->state);
    delete reader;
}

void pm_freeimage(compact_image* image) {
    if (image == nullptr) return;
    vorlix_detail::stored_image* owner = vorlix_detail::owner_of(image);
    vorlix_detail::free_blocks(owner->blocks, owner->block_count);
    std::free(image->row);
    std::free(owner);
}
