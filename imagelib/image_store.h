// The compact image store that every decoder fills, and the reader state behind image_reader;
// internal to vorlix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "internal.h"
#include "vorlix.h"

namespace vorlix_detail {

// Bytes of one row of cols pixels in layout.
std::size_t layout_row_bytes(image_layout layout, int cols) noexcept;

// Rows are stored in blocks that grow with what has been stored: each new block is at most as
// large as the rows already stored (at least 64 KiB, at most 16 MiB, and always one row), so a
// short file that claims a huge image fails before much memory is taken, and nothing is
// copied. Blocks come from allocate_large. A decoder asks for each row in turn and fills it. A
// decoder whose row is larger than a block and than all rows stored so far grows that row as
// its data arrives instead, and hands it over with store_adopt_row.
constexpr std::size_t min_block = std::size_t{64} << 10;
constexpr std::size_t max_block = std::size_t{16} << 20;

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
// Every row at once, in one block of rows * row_bytes bytes in row order, for a decoder that
// knows the whole raster is there to be read; its start, or nullptr when the memory cannot be
// had, the store still without rows. Only on a store with no rows yet.
unsigned char* store_all_rows(image_store& store) noexcept;
// Takes over a row of row_bytes bytes from malloc as the next row (for rows so wide that the
// decoder grows them as their data arrives); false, with the row freed, on failure.
bool store_adopt_row(image_store& store, unsigned char* row) noexcept;
// The finished image, every row stored; the store is empty afterwards.
compact_image* store_finish(image_store& store) noexcept;
// Frees everything the store took.
void store_discard(image_store& store) noexcept;

// A format in the table of formats that image.cpp tells apart by their first bytes.
struct format_entry;

// Behind image_reader: the input, its header, and what its decoder keeps between the header
// and the pixels.
struct reader_state {
    std::FILE* file = nullptr;
    image_header header;
    const format_entry* format = nullptr;  // null until the first bytes are told apart
    unsigned char magic[2] = {};  // the first two bytes, already taken from the stream
    void* decoder = nullptr;      // the decoder's own state, freed by its close
    int threads = 1;              // threads the decoder may read with
};

// Per format: open reads the header after the magic, read the pixels into the store, close
// frees the decoder's state (also when read was never called). None of them exits.
read_outcome pnm_open(reader_state& reader) noexcept;
read_outcome pnm_read(reader_state& reader, image_store& store, const pixel& background) noexcept;
read_outcome pam_open(reader_state& reader) noexcept;
read_outcome pam_read(reader_state& reader, image_store& store, const pixel& background) noexcept;
void pam_close(reader_state& reader) noexcept;
read_outcome png_open(reader_state& reader) noexcept;
read_outcome png_read(reader_state& reader, image_store& store, const pixel& background) noexcept;
void png_close(reader_state& reader) noexcept;
read_outcome jpeg_open(reader_state& reader) noexcept;
read_outcome jpeg_read(reader_state& reader, image_store& store, const pixel& background) noexcept;
void jpeg_close(reader_state& reader) noexcept;
read_outcome tiff_open(reader_state& reader) noexcept;
read_outcome tiff_read(reader_state& reader, image_store& store, const pixel& background) noexcept;
void tiff_close(reader_state& reader) noexcept;
read_outcome webp_open(reader_state& reader) noexcept;
read_outcome webp_read(reader_state& reader, image_store& store, const pixel& background) noexcept;
void webp_close(reader_state& reader) noexcept;

// Helpers shared by the decoders.

// outcome.message = the format's name, ": " and the formatted text; returns outcome (not ok).
read_outcome decoder_failure(const char* format_name, const char* text, ...) noexcept
    VORLIX_PRINTF(2, 3);

// Input of a kind that is not read: found names what it is ("a GIF image"), or is nullptr.
read_outcome not_an_image(const char* found) noexcept;

// Refuses an image that has no pixels or more than INT_MAX of them, before any pixel memory.
bool image_size_ok(const char* format_name, unsigned long cols, unsigned long rows,
                   read_outcome& outcome) noexcept;

// The whole input (the two magic bytes first) in one malloc block that grows with the data;
// true with *data and *size set, or false with outcome filled. Formats whose libraries need
// random access or the whole file decode from this.
bool read_whole_input(reader_state& reader, unsigned char** data, std::size_t* size,
                      read_outcome& outcome) noexcept;

// A sample v with opacity alpha (both 0 to maxval) over the background sample bg, exactly:
// (v * alpha + bg * (maxval - alpha) + maxval / 2) / maxval, rounding halves upward. The
// products fit 32 bits for every 16-bit maxval; 64 bits keep that obvious.
constexpr pixval composite(std::uint32_t v, std::uint32_t alpha, std::uint32_t maxval,
                           std::uint32_t bg) noexcept {
    const std::uint64_t sum = std::uint64_t{v} * alpha + std::uint64_t{bg} * (maxval - alpha);
    return static_cast<pixval>((sum + maxval / 2) / maxval);
}

// Images with transparency and a maxval below this are composited at 255 times their maxval
// (samples and alpha multiplied by 255, the background on the 0 to 255 scale by the maxval),
// so that both the image's samples and the background stay exact and a transparent pixel is
// the background colour itself.
constexpr unsigned alpha_min_maxval = 255;

// The layout a composited image is stored in: grey stays grey only over a grey background.
image_layout composited_layout(bool colour, pixval maxval, const pixel& background) noexcept;
// The layout of an image without transparency, by its samples' kind and maxval.
image_layout plain_layout(bool colour, pixval maxval) noexcept;

// One decoded row: cols pixels of channels samples (1 grey, 2 grey and alpha, 3 red green
// blue, 4 with alpha), bytes when wide is false, else native 16-bit words; every sample from 0
// to maxval. Written into dst in layout (not bitmap), alpha composited over background.
void pack_row(const void* src, int channels, bool wide, int cols, pixval maxval,
              const pixel& background, image_layout layout, unsigned char* dst) noexcept;

}  // namespace vorlix_detail

struct image_reader {
    vorlix_detail::reader_state state;
};
