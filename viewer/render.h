// The outputs of the viewer: a raw PPM picture, an SVG document and a text dump of a drawing,
// and the palette as a picture or a table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "drawing_reader.h"
#include "palette.h"

// The largest side of a PPM picture in pixels, after scaling: with max_picture_side it bounds
// the output to 32768 x 32768 pixels.
constexpr long long max_scaled_side = 32768;

// The picture is made a band of rows at a time, from the top: each band holds at most this
// many drawing units (one byte each, the colour number drawn there), and at least one row.
constexpr std::size_t band_units = std::size_t{1} << 20;

// A group of the index whose shapes are drawn into the band being rendered: those of the
// group still to be taken are entries[read] to entries[end], and the ones that reach below the
// band are kept at entries[kept] onward, in the place of those taken.
struct band_group {
    std::uint64_t read = 0;
    std::uint64_t end = 0;
    std::uint64_t kept = 0;
    std::uint64_t first = 0;  // where the group starts
};

// The bands of a picture, rendered one after another from the top. Work is the picture plus
// the drawing; memory one band plus an index of 8 bytes a shape that shows in the picture,
// and a few words a band.
struct band_renderer {
    const drawing_file* drawing = nullptr;
    picture_size size;
    int band_rows = 1;  // rows of a band, the last one may have fewer
    int bands = 0;
    int next = 0;  // the band next_band renders
    // Each shape that shows in the picture as (offset << 8 | colour), grouped by the band of its
    // first row and in file order within a group; group b is entries[starts[b]] to
    // entries[starts[b + 1]].
    std::vector<std::uint64_t> starts;
    std::vector<std::uint64_t> entries;
    // The groups with shapes that reach into the band being rendered, in the order of their
    // bands; where shapes overlap the later one in the file shows, as when they are drawn one
    // after another, so a band takes the shapes of all its groups merged in file order.
    std::vector<band_group> open;
    std::vector<std::uint32_t> heap;   // the open groups, the one whose next shape comes first
    std::vector<unsigned char> units;  // the band: one colour number per drawing unit
    bool units_clear = true;           // nothing drawn in units since it was cleared
    std::uint64_t shapes_drawn = 0;    // shapes drawn into a band, summed over the bands
};

// Indexes the drawing's shapes for a picture of size (width and height at least 1), in bands of
// at most units_per_band units (and at least one row).
void start_bands(band_renderer& bands, const drawing_file& drawing, picture_size size,
                 std::size_t units_per_band = band_units);
// Renders the next band into units: rows x size.width colour numbers, row by row from the
// top, 0 (the background) where nothing is drawn. False once the picture is done.
bool next_band(band_renderer& bands, int& first_row, int& rows,
               std::span<const unsigned char>& units);

// P6 with maxval 255, every drawing unit scale x scale pixels, on the colour of entry 0; the
// scaled size must be at most max_scaled_side a side. Returns 0, or the errno of the first
// failed write (writing stops there).
int write_ppm(const drawing_file& drawing, picture_size size, int scale,
              const palette_table& palette, std::FILE* out);

// One path per colour, holding every shape of that colour as rectangles on whole units, so
// that at scale 1 it shows the PPM picture pixel for pixel (where shapes of different colours
// overlap, the higher colour number shows, not the later shape); scale multiplies the
// document's size only. Memory is 8 bytes a shape (its coordinates, so that the drawing is
// read twice in file order and no more). Returns 0, or the errno of the first failed write.
int write_svg(const drawing_file& drawing, picture_size size, int scale,
              const palette_table& palette, std::FILE* out);

// The header fields, then every record as "offset kind values", one a line.
int write_dump(const drawing_file& drawing, std::FILE* out);

// The first entries entries of palette as a P6 picture, one unit per entry from the top left,
// row by row: 16 x 16 for the whole palette, entries x 1 for fewer.
int write_palette_ppm(const palette_table& palette, int entries, int scale, std::FILE* out);
// The same as a table, one line "number red green blue" per entry.
int write_palette_table(const palette_table& palette, int entries, std::FILE* out);
