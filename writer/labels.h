// Labels: every pixel as its palette number, one byte a pixel (0 is the background), a row at
// a time for vector mode or as a whole plane for the filled modes.
#pragma once

#include <cstddef>

#include "colour_reduction.h"
#include "vorlix.h"

// Writes the palette numbers of row y of image into labels (image.cols bytes).
void label_row(const label_lookup& lookup, const compact_image& image, int y,
               unsigned char* labels);

// The labels of a whole image, row y at labels + y * cols.
struct label_plane {
    int cols = 0;
    int rows = 0;
    unsigned char* labels = nullptr;

    label_plane() = default;
    label_plane(const label_plane&) = delete;
    label_plane& operator=(const label_plane&) = delete;
    ~label_plane();

    unsigned char* row(int y) const {
        return labels + static_cast<std::size_t>(y) * static_cast<std::size_t>(cols);
    }
};

// Fills plane with the labels of every row of image; ends through pm_error when the memory
// cannot be had.
void label_image(label_plane& plane, const label_lookup& lookup, const compact_image& image);
