// Checking of slide and KVF drawings, reporting damage instead of exiting, and a walk over the
// records of a checked drawing straight from its bytes, in memory or read by offset from a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

enum class drawing_format { slide, kvf };

enum class record_kind : std::uint8_t { colour, vector, fill, solid, number_mode, end };

// Shapes drawn before the first colour change take the CAD system's default colour, white.
constexpr int default_drawing_colour = 7;

// One record, decoded when it is needed: a drawing can hold hundreds of millions, so none is
// kept. Coordinates of a checked drawing lie in 0..32767.
struct drawing_record {
    std::uint64_t offset = 0;  // where the record starts in the file
    std::size_t size = 0;      // its length in bytes
    int x1 = 0;                // vector: first end; fill and solid: left
    int y1 = 0;                //                    fill and solid: top
    int x2 = 0;                // vector: second end; fill and solid: right
    int y2 = 0;                //                     fill and solid: bottom
    record_kind kind = record_kind::end;
    int colour = 0;  // colour change: the new colour; shapes: the colour they are drawn in
};

// The slide header as stored; only highest_x, highest_y and aspect vary between valid files.
struct slide_header_fields {
    int file_type = 0;
    int format_level = 0;
    int highest_x = 0;
    int highest_y = 0;
    std::int32_t aspect = 0;
    int fill_capability = 0;
    int byte_order = 0;
};

// The picture covers drawing units 0 to width and 0 to height, y pointing up.
struct picture_size {
    int width = 0;
    int height = 0;
};

// The largest picture side: one more than the largest coordinate a drawing can hold.
constexpr int max_picture_side = 32768;

// The longest record: a slide's filled quadrilateral, 18 words.
constexpr std::size_t max_record_bytes = 36;

// A regular file read in pages of which a few are kept, so that memory does not follow its
// size: records are read again by offset where they are needed. A page holds the bytes of every
// record that starts in it. Not a mapping, which would count whole against an address-space cap.
struct file_window {
    static constexpr std::size_t page_bytes = std::size_t{1} << 14;
    static constexpr std::size_t slots = 64;  // pages kept, each in the slot of its number
    int fd = -1;
    std::uint64_t base = 0;  // where the drawing starts in the file
    std::uint64_t size = 0;  // the drawing's length from there, as the file was when opened
    std::string name;        // for the errors of reading
    std::vector<unsigned char> pages;
    std::vector<std::uint64_t> held;  // the page number in each slot; ~0 for none
};

// A window on the drawing that starts at the file's offset base and is size bytes long.
void open_window(file_window& window, int fd, std::uint64_t base, std::uint64_t size,
                 const char* name);

// A stream held whole in blocks, so that it grows without copying what it holds. A block holds
// the bytes of every record that starts in it.
struct held_stream {
    static constexpr std::size_t block_bytes = std::size_t{1} << 20;
    std::vector<std::vector<unsigned char>> blocks;
    std::size_t size = 0;
};

// Reads the stream to its end; false on a reading error (errno tells which).
bool hold_stream(held_stream& held, std::FILE* in);

// A checked drawing. Its records stay in data, the window or the held stream, which must
// outlive it.
struct drawing_file {
    drawing_format format = drawing_format::slide;
    slide_header_fields slide;  // slide files only
    int number_mode = 0;        // KVF files only
    std::span<const unsigned char> data;  // the whole file, when it is held in memory
    file_window* window = nullptr;        // otherwise where it is read from
    const held_stream* held = nullptr;    // or where it is held
    std::size_t size = 0;                 // its length in bytes
    std::size_t first_record = 0;         // offset of the record after the header
    bool has_vectors = false;
    bool has_areas = false;       // filled quadrilaterals or solids
    picture_size kvf_reach;       // KVF files: the rightmost and topmost solid coordinates
};

struct read_result {
    bool ok = false;
    std::string message;  // why the data is not a drawing, naming the offset, when !ok
    drawing_file drawing;
};

// Checks a whole slide or KVF file, told apart by its magic. Never reads outside data. Besides
// damage it refuses a drawing whose shapes together cover more units than its own extent
// (drawing_extent) holds: the converter draws every unit at most once, and the bound keeps
// the work of rendering in proportion to the picture.
read_result read_drawing(std::span<const unsigned char> data);
// The same for a file read through a window; the errors of reading end the program.
read_result read_drawing(file_window& window);
read_result read_drawing(const held_stream& held);

// The drawing's own extent. A slide holding any vector has pixel-centre coordinates, so its
// picture is one larger than its highest coordinates; one holding only filled areas has
// pixel-edge coordinates and its highest coordinates are the picture size; an empty slide is
// read as the converter's default, vector mode. A KVF file has no extent in its header: the
// picture reaches its rightmost and topmost coordinates.
picture_size drawing_extent(const drawing_file& drawing);

// The drawing units a shape covers: a vector's units from end to end, an area's width times
// height (0 for a colour change or any other record).
std::uint64_t shape_units(const drawing_record& r);

// A walk over the records of a checked drawing, in file order, the end marker last.
struct record_cursor {
    std::size_t at = 0;
    int colour = default_drawing_colour;
    bool done = false;
};

record_cursor first_record(const drawing_file& drawing);
// Decodes the record at the cursor into r and moves past it; false once the end marker has
// been taken.
bool next_record(const drawing_file& drawing, record_cursor& cursor, drawing_record& r);
// The shape (vector, fill or solid) at offset of a checked drawing, drawn in colour.
drawing_record shape_at(const drawing_file& drawing, std::uint64_t offset, int colour);
