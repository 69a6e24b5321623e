// The compact image store that every decoder fills, and the reader state behind image_reader;
// internal to vorlix.
#pragma once

#include <cstddef>
#include <cstdio>

#include "internal.h"
#include "vorlix.h"

namespace vorlix_detail {

// Bytes of one row of cols pixels in layout.
std::size_t layout_row_bytes(image_layout layout, int cols) noexcept;

// Rows are stored in blocks that grow with what has been stored: each new block is at most as
// large as the rows already stored (at least 64 KiB, at most 16 MiB, and always one row), so a
// short file that claims a huge image fails before much memory is taken, and nothing is
// copied. A decoder asks for each row in turn and fills it.
struct image_store {
    compact_image* image = nullptr;  // the image being filled; rows 0 to rows_stored - 1 are
    std::size_t rows_stored = 0;
    std::size_t row_capacity = 0;  // entries of image->row allocated
    void** blocks = nullptr;
    std::size_t block_count = 0;
    std::size_t block_capacity = 0;
    unsigned char* next = nullptr;  // room for further rows in the newest block
    std::size_t rows_left = 0;      // rows that still fit there
};

// A stored image owns its blocks: the image is the first member, so that pm_freeimage finds
// the rest from the pointer it is given.
struct stored_image {
    compact_image image;
    void** blocks = nullptr;
    std::size_t block_count = 0;
};

inline stored_image* owner_of(compact_image* image) noexcept {
    return reinterpret_cast<stored_image*>(image);
}

void free_blocks(void** blocks, std::size_t count) noexcept;

// False when the memory for the bookkeeping cannot be had.
bool store_begin(image_store& store, int cols, int rows, pixval maxval,
                 image_layout layout) noexcept;
// Room for the next row (row_bytes bytes), or nullptr when the memory cannot be had.
unsigned char* store_next_row(image_store& store) noexcept;
// Takes over a row of row_bytes bytes from malloc as the next row (for rows so wide that the
// decoder grows them as their data arrives); false, with the row freed, on failure.
bool store_adopt_row(image_store& store, unsigned char* row) noexcept;
// The finished image, every row stored; the store is empty afterwards.
compact_image* store_finish(image_store& store) noexcept;
// Frees everything the store took.
void store_discard(image_store& store) noexcept;

// The formats told apart by their first bytes.
enum class image_format { pnm };

// Behind image_reader: the input, its header, and what its decoder keeps between the header
// and the pixels.
struct reader_state {
    std::FILE* file = nullptr;
    image_header header;
    image_format format = image_format::pnm;
    unsigned char magic[2] = {};  // the first two bytes, already taken from the stream
    int variant = 0;              // the decoder's own: for PNM, the digit after 'P'
    void* decoder = nullptr;      // the decoder's own state, freed by its close
};

// PNM: the header after the magic, then the pixels into the store. Neither exits.
read_outcome pnm_open(reader_state& reader) noexcept;
read_outcome pnm_read(reader_state& reader, image_store& store, const pixel& background) noexcept;

}  // namespace vorlix_detail

struct image_reader {
    vorlix_detail::reader_state state;
};
