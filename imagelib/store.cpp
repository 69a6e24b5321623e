// The compact image store that every decoder fills: rows in blocks that grow with what has been
// stored, handed over as one compact_image.
#include <cstdlib>
#include <cstring>

#include "image_store.h"

namespace vorlix_detail {

// Bytes in a row of cols pixels. A negative width counts as 0, and a bitmap row is rounded up to
// whole bytes: 10 pixels take 2 bytes as a bitmap, 20 as grey16 and 60 as rgb16. The TIFF reader
// also calls it with a column number to find where a tile begins in a row.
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

// Puts block on the list that is freed with the image, doubling the list from 16 entries.
// Ownership passes only on true; on false the caller still has to free the block.
bool add_block(image_store& store, void* block) noexcept {
    if (store.block_count == store.block_capacity) {
        const std::size_t capacity = store.block_capacity == 0 ? 16 : store.block_capacity * 2;
        // Kept apart from store.blocks until checked, so a failure does not overwrite the list's
        // pointer with null.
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
    // For 100 rows the capacity goes 64, then 100 rather than 128.
    if (capacity > rows) capacity = rows;
    void* grown = checked_realloc(store.image->row, capacity, sizeof(unsigned char*));
    if (grown == nullptr) return false;
    store.image->row = static_cast<unsigned char**>(grown);
    store.row_capacity = capacity;
    return true;
}

}  // namespace

// Overwrites the store without freeing what it held, so an earlier image must be finished or
// discarded first.
bool store_begin(image_store& store, int cols, int rows, pixval maxval,
                 image_layout layout) noexcept {
    store = image_store{};
    auto* owner = static_cast<stored_image*>(checked_malloc(1, sizeof(stored_image)));
    if (owner == nullptr) return false;
    *owner = stored_image{};
    // The image lies inside its stored_image, so it is released through owner_of, not by freeing
    // its own address.
    compact_image& image = owner->image;
    image.cols = cols;
    image.rows = rows;
    image.maxval = maxval;
    image.layout = layout;
    image.row_bytes = layout_row_bytes(layout, cols);
    store.image = &image;
    return true;
}

// Hands out the next row for the caller to fill, or null when there is no image, every row is
// taken or memory runs out.
unsigned char* store_next_row(image_store& store) noexcept {
    if (store.image == nullptr || store.rows_stored >= static_cast<std::size_t>(store.image->rows))
        return nullptr;
    if (!reserve_row(store)) return nullptr;
    // An empty row still takes one byte, which keeps the divisions below defined.
    const std::size_t row_bytes = store.image->row_bytes == 0 ? 1 : store.image->row_bytes;
    if (store.rows_left == 0) {
        // A new block is as large as all the rows so far, held between min_block and max_block. An
        // allowance of 10000 bytes with 3000-byte rows gives 3 rows; a row longer than the
        // allowance gets a block to itself.
        const std::size_t stored = store.rows_stored * row_bytes;
        std::size_t allowance = stored < min_block ? min_block : stored;
        if (allowance > max_block) allowance = max_block;
        std::size_t block_rows = allowance / row_bytes;
        if (block_rows == 0) block_rows = 1;
        const std::size_t remaining =
            static_cast<std::size_t>(store.image->rows) - store.rows_stored;
        if (block_rows > remaining) block_rows = remaining;
        auto* block = static_cast<unsigned char*>(allocate_large(block_rows, row_bytes));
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

// Takes all the rows as one contiguous block and returns its start; refused once any row has been
// stored.
unsigned char* store_all_rows(image_store& store) noexcept {
    if (store.image == nullptr || store.rows_stored != 0) return nullptr;
    const auto rows = static_cast<std::size_t>(store.image->rows);
    const std::size_t row_bytes = store.image->row_bytes;
    void* pointers = checked_realloc(store.image->row, rows, sizeof(unsigned char*));
    if (pointers == nullptr) return nullptr;
    store.image->row = static_cast<unsigned char**>(pointers);
    store.row_capacity = rows;
    auto* block = static_cast<unsigned char*>(allocate_large(rows, row_bytes));
    if (block == nullptr) return nullptr;
    if (!add_block(store, block)) {
        std::free(block);
        return nullptr;
    }
    for (std::size_t y = 0; y < rows; ++y) store.image->row[y] = block + y * row_bytes;
    store.rows_stored = rows;
    store.rows_left = 0;
    return block;
}

// Owns row from the call on, even when it fails, so the caller must not free it. add_block comes
// last in the test, so a row freed here is never on the list as well.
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

// Moves the block list to the image's owner and empties the store, so a later store_discard frees
// nothing.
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
    // The list is still the store's own here, as the owner receives it only in store_finish.
    free_blocks(store.blocks, store.block_count);
    if (store.image != nullptr) {
        std::free(store.image->row);
        std::free(owner_of(store.image));
    }
    store = image_store{};
}

}  // namespace vorlix_detail

void pm_freeimage(compact_image* image) {
    if (image == nullptr) return;
    vorlix_detail::stored_image* owner = vorlix_detail::owner_of(image);
    // Pixels are freed by block, since one block may hold many rows; image->row is only an array
    // of pointers into them.
    vorlix_detail::free_blocks(owner->blocks, owner->block_count);
    std::free(image->row);
    std::free(owner);
}
