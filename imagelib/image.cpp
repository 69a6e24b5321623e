// Reading any image into the compact store: the format told by its first bytes, the store's
// growth, and the boundary where a decoder's failure becomes pm_error.
#include <cerrno>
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

constexpr std::size_t min_block = std::size_t{64} << 10;
constexpr std::size_t max_block = std::size_t{16} << 20;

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
    std::FILE* file = reader.file;
    const int c1 = getc_unlocked(file);
    if (c1 == EOF) return short_read(file, errno, "empty input: no image");
    const int c2 = getc_unlocked(file);
    if (c2 == EOF && std::ferror(file)) return short_read(file, errno, "");
    reader.magic[0] = static_cast<unsigned char>(c1);
    reader.magic[1] = static_cast<unsigned char>(c2 == EOF ? 0 : c2);
    if (c1 == 'P' && c2 >= '1' && c2 <= '6') {
        reader.format = vorlix_detail::image_format::pnm;
        reader.variant = c2 - '0';
        return vorlix_detail::pnm_open(reader);
    }
    read_outcome outcome;
    std::snprintf(outcome.message, sizeof outcome.message, "bad magic number - not a PNM file");
    return outcome;
}

void close_reader(reader_state& reader) {
    switch (reader.format) {
    case vorlix_detail::image_format::pnm: break;
    }
    reader.decoder = nullptr;
}

}  // namespace

image_reader* pm_readimageheader(std::FILE* file, image_header* header) {
    auto* reader = new (std::nothrow) image_reader;
    read_outcome outcome;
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
