// Labels: every pixel as its palette number, one byte a pixel (0 is the background), a row or
// a band of rows at a time, and for the filled modes a plane of how far each label continues
// downward.
#pragma once

#include <cstddef>
#include <functional>

#include "colour_reduction.h"
#include "vorlix.h"

// Writes the palette numbers of row y of image into labels (image.cols bytes).
void label_row(const label_lookup& lookup, const compact_image& image, int y,
               unsigned char* labels);
// The same through hash, the lookup's or a thread's own from own_hash.
void label_row(const label_lookup& lookup, colorhash_table hash, const compact_image& image,
               int y, unsigned char* labels);

// Writes the palette numbers of rows first to end - 1 of image into plane, row y at
// plane + (y - first) * image.cols, on up to threads threads in bands of rows.
void label_rows(const label_lookup& lookup, const compact_image& image, int first, int end,
                unsigned char* plane, int threads);

// For every pixel, how many of the rows directly below it continue its label, at most
// max_depth: what the growth of a rectangle needs to know of the rows below without walking
// down them. Row y is at depth + y * cols.
constexpr int max_depth = 255;

struct depth_plane {
    int cols = 0;
    int rows = 0;
    unsigned char* depth = nullptr;

    depth_plane() = default;
    depth_plane(const depth_plane&) = delete;
    depth_plane& operator=(const depth_plane&) = delete;
    ~depth_plane();

    const unsigned char* row(int y) const {
        return depth + static_cast<std::size_t>(y) * static_cast<std::size_t>(cols);
    }
};

// Fills plane from the labels of image, bottom row first, the labels made on up to threads
// threads; ends through pm_error when the memory cannot be had.
void measure_depths(depth_plane& plane, const label_lookup& lookup, const compact_image& image,
                    int threads);

// Labels image in bands of rows, from the top (or from the bottom when upward), and calls
// use(first, end, labels) with rows first to end - 1, row y at labels + (y - first) * cols,
// until it returns false. The labels may be changed. With several threads the next band is
// labelled while use works on this one.
void for_label_bands(const label_lookup& lookup, const compact_image& image, int threads,
                     bool upward,
                     const std::function<bool(int first, int end, unsigned char* labels)>& use);
// The same from labels already made: cols x rows bytes, row y at labels + y * cols.
void measure_label_depths(depth_plane& plane, const unsigned char* labels, int cols, int rows);

// The same a part at a time, for labels that come from the top: room for the depths of an
// image of cols x rows, then rows first to end - 1 measured from their labels (row y at
// labels + y * cols) as though row end - 1 were the last. A depth counts at most max_depth
// rows, so those of rows first to end - 1 - max_depth are then final, and all of them when
// end is the image's last row.
void prepare_depths(depth_plane& plane, int cols, int rows);
void measure_label_depths_between(depth_plane& plane, const unsigned char* labels, int first,
                                  int end);
