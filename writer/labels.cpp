// Relabelling: the pixels of the compact image turned into palette numbers through the tables
// of a label_lookup, one byte a pixel.
#include "labels.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "samples.h"

namespace {

// Eight labels per bitmap byte, high bit first.
void label_bits(const label_lookup& lookup, const unsigned char* row, std::size_t cols,
                unsigned char* labels) {
    const unsigned char* of_byte = lookup.of_sample.data() + 2;
    const std::size_t whole = cols / 8;
    for (std::size_t i = 0; i < whole; ++i) std::memcpy(labels + 8 * i, of_byte + 8 * row[i], 8);
    if (whole * 8 < cols)
        std::memcpy(labels + 8 * whole, of_byte + 8 * row[whole], cols - 8 * whole);
}

// The eight bytes at at equal the eight a pixel before them.
inline bool same_as_before(const unsigned char* at, std::size_t pixel_bytes) {
    std::uint64_t here, before;
    std::memcpy(&here, at, 8);
    std::memcpy(&before, at - pixel_bytes, 8);
    return here == before;
}

// Pixel x of row equals the one before it: the first pixel after x that may not. Eight bytes at
// a time, each equal to the byte a pixel before it, continue the run.
inline std::size_t run_continues(const unsigned char* row, std::size_t x, std::size_t row_bytes,
                                 std::size_t pixel_bytes) {
    std::size_t at = (x + 1) * pixel_bytes;
    while (at + 8 <= row_bytes && same_as_before(row + at, pixel_bytes)) at += 8;
    return at / pixel_bytes;
}

template <bool wide>
void label_keyed(const label_lookup& lookup, const unsigned char* row, std::size_t cols,
                 unsigned char* labels) {
    const std::uint32_t* parts = lookup.parts.data();
    const unsigned char* of_key = lookup.of_key;
    const auto label_of = [&](std::size_t x) {
        const pixel p = rgb_at<wide>(row, x);
        return of_key[morton_key(parts[p.r], parts[p.g], parts[p.b])];
    };
    constexpr std::size_t pixel_bytes = wide ? 6 : 3;
    const std::size_t row_bytes = cols * pixel_bytes;
    // The pixels with eight bytes from their first.
    const std::size_t checked = row_bytes >= 8 ? (row_bytes - 8) / pixel_bytes + 1 : 0;
    std::size_t x = 0;
    if (cols > 0) labels[x++] = label_of(0);
    // A run of one colour takes the label of its first pixel. Eight bytes that repeat the pixel
    // before them find runs of three pixels or more with one compare, which in a photograph,
    // where colours seldom last, nearly always fails and is so predicted.
    while (x < checked) {
        if (same_as_before(row + x * pixel_bytes, pixel_bytes)) {
            const std::size_t end = run_continues(row, x, row_bytes, pixel_bytes);
            std::memset(labels + x, labels[x - 1], end - x);
            x = end;
        } else {
            labels[x] = label_of(x);
            ++x;
        }
    }
    for (; x < cols; ++x) labels[x] = label_of(x);
}

// A change of colour asks the hash; a run of one colour repeats the label.
template <bool wide>
void label_hashed(const label_lookup& lookup, const unsigned char* row, std::size_t cols,
                  unsigned char* labels) {
    pixel previous{};
    int label = -1;
    for (std::size_t x = 0; x < cols; ++x) {
        const pixel p = rgb_at<wide>(row, x);
        if (label < 0 || !(p == previous)) {
            label = hashed_label(lookup, p);
            previous = p;
        }
        labels[x] = static_cast<unsigned char>(label);
    }
}

}  // namespace

void label_row(const label_lookup& lookup, const compact_image& image, int y,
               unsigned char* labels) {
    const unsigned char* row = image.row[y];
    const auto cols = static_cast<std::size_t>(image.cols);
    switch (image.layout) {
    case image_layout::bitmap: label_bits(lookup, row, cols, labels); return;
    case image_layout::grey8:
        for (std::size_t x = 0; x < cols; ++x) labels[x] = lookup.of_sample[row[x]];
        return;
    case image_layout::grey16:
        for (std::size_t x = 0; x < cols; ++x) labels[x] = lookup.of_sample[sample_at(row, x)];
        return;
    case image_layout::rgb8:
    case image_layout::rgb16: break;
    }
    const bool wide = image.layout == image_layout::rgb16;
    if (lookup.how == label_lookup::way::by_key) {
        if (wide)
            label_keyed<true>(lookup, row, cols, labels);
        else
            label_keyed<false>(lookup, row, cols, labels);
    } else if (wide) {
        label_hashed<true>(lookup, row, cols, labels);
    } else {
        label_hashed<false>(lookup, row, cols, labels);
    }
}

depth_plane::~depth_plane() { std::free(depth); }

namespace {

void allocate_plane(depth_plane& plane, int cols, int rows) {
    std::free(plane.depth);
    plane.cols = cols;
    plane.rows = rows;
    plane.depth = static_cast<unsigned char*>(
        std::malloc(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows) + 1));
    if (plane.depth == nullptr) pm_error("out of memory");
}

// The depths of row y from its labels and those of row y + 1 (null for the bottom row).
void measure_row(depth_plane& plane, int y, const unsigned char* here, const unsigned char* below) {
    const auto cols = static_cast<std::size_t>(plane.cols);
    unsigned char* depth = plane.depth + static_cast<std::size_t>(y) * cols;
    if (below == nullptr) {
        std::memset(depth, 0, cols);
        return;
    }
    const unsigned char* next = depth + cols;
    for (std::size_t x = 0; x < cols; ++x) {
        const unsigned char more = next[x] < max_depth ? next[x] + 1 : max_depth;
        depth[x] = here[x] == below[x] ? more : 0;
    }
}

}  // namespace

void measure_depths(depth_plane& plane, const label_lookup& lookup, const compact_image& image) {
    const auto cols = static_cast<std::size_t>(image.cols);
    allocate_plane(plane, image.cols, image.rows);
    auto* lines = static_cast<unsigned char*>(std::malloc(2 * cols + 1));
    if (lines == nullptr) pm_error("out of memory");
    unsigned char* below = lines;  // labels of row y + 1
    // cppcheck-suppress nullPointerArithmeticRedundantCheck ; pm_error above does not return
    unsigned char* here = lines + cols;
    for (int y = image.rows - 1; y >= 0; --y) {
        label_row(lookup, image, y, here);
        measure_row(plane, y, here, y == image.rows - 1 ? nullptr : below);
        std::swap(here, below);
    }
    std::free(lines);
}

void measure_label_depths(depth_plane& plane, const unsigned char* labels, int cols, int rows) {
    allocate_plane(plane, cols, rows);
    const auto row_bytes = static_cast<std::size_t>(cols);
    for (int y = rows - 1; y >= 0; --y) {
        const unsigned char* here = labels + static_cast<std::size_t>(y) * row_bytes;
        measure_row(plane, y, here, y == rows - 1 ? nullptr : here + row_bytes);
    }
}
