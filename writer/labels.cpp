// Relabelling: the pixels of the compact image turned into palette numbers through the tables
// of a label_lookup, one byte a pixel, a row or a band of rows at a time.
#include "labels.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "fork_join.h"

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
void label_hashed(const label_lookup& lookup, colorhash_table hash, const unsigned char* row,
                  std::size_t cols, unsigned char* labels) {
    pixel previous{};
    int label = -1;
    for (std::size_t x = 0; x < cols; ++x) {
        const pixel p = rgb_at<wide>(row, x);
        if (label < 0 || !(p == previous)) {
            label = hashed_label(lookup, hash, p);
            previous = p;
        }
        labels[x] = static_cast<unsigned char>(label);
    }
}

// Row y labelled with hash (the lookup's, or a thread's own) for the way by_hash.
void label_row_with(const label_lookup& lookup, colorhash_table hash, const compact_image& image,
                    int y, unsigned char* labels) {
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
        label_hashed<true>(lookup, hash, row, cols, labels);
    } else {
        label_hashed<false>(lookup, hash, row, cols, labels);
    }
}

// Rows a thread takes at least.
constexpr int label_band_rows = 16;

// One row of depths from the row's labels, the labels of the row under it and the depths
// there; apart from the passes, so that the compiler sees that the four rows do not overlap
// and compares many labels at once.
void deepen(const unsigned char* __restrict here, const unsigned char* __restrict under,
            const unsigned char* __restrict next, unsigned char* __restrict depth,
            std::size_t cols) {
    for (std::size_t x = 0; x < cols; ++x) {
        const unsigned char more = next[x] < max_depth ? next[x] + 1 : max_depth;
        depth[x] = here[x] == under[x] ? more : 0;
    }
}

}  // namespace

void label_row(const label_lookup& lookup, const compact_image& image, int y,
               unsigned char* labels) {
    label_row_with(lookup, lookup.hash, image, y, labels);
}

void label_row(const label_lookup& lookup, colorhash_table hash, const compact_image& image,
               int y, unsigned char* labels) {
    label_row_with(lookup, hash, image, y, labels);
}

void label_rows(const label_lookup& lookup, const compact_image& image, int first, int end,
                unsigned char* plane, int threads) {
    const auto cols = static_cast<std::size_t>(image.cols);
    const int rows = end - first;
    const int bands = (rows + label_band_rows - 1) / label_band_rows;
    if (threads > bands) threads = bands;
    if (threads <= 1) {
        for (int y = first; y < end; ++y)
            label_row_with(lookup, lookup.hash, image, y,
                           plane + static_cast<std::size_t>(y - first) * cols);
        return;
    }
    // A lookup through the hash writes its cache of the last colour: each thread has a hash.
    const bool hashed = lookup.how == label_lookup::way::by_hash;
    fork_join(threads, threads, [&](int part) {
        colorhash_table own = hashed ? own_hash(lookup) : nullptr;
        const int from = first + static_cast<int>(static_cast<long long>(rows) * part / threads);
        const int to = first + static_cast<int>(static_cast<long long>(rows) * (part + 1) / threads);
        try {
            for (int y = from; y < to; ++y)
                label_row_with(lookup, own, image, y,
                               plane + static_cast<std::size_t>(y - first) * cols);
        } catch (...) {
            if (own != nullptr) ppm_freecolorhash(own);
            throw;
        }
        if (own != nullptr) ppm_freecolorhash(own);
    });
}

void for_label_bands(const label_lookup& lookup, const compact_image& image, int threads,
                     bool upward,
                     const std::function<bool(int first, int end, unsigned char* labels)>& use) {
    const auto cols = static_cast<std::size_t>(image.cols);
    const int rows = image.rows;
    // A bitmap's labels are copies of eight bytes a byte, too little work to share out: the
    // threads only wait for memory and for each other.
    if (image.layout == image_layout::bitmap) threads = 1;
    // One row at a time on one thread, used while it is in cache; with more, about 256 KiB of
    // labels a thread at a time, which stay in its cache, and the threads meet a few dozen
    // times per image.
    int at_once = 1;
    if (threads > 1) {
        const std::size_t per_thread = (std::size_t{256} << 10) / (cols > 0 ? cols : 1);
        const long long wanted =
            static_cast<long long>(threads) *
            static_cast<long long>(per_thread > label_band_rows ? per_thread : label_band_rows);
        // Never more than the image: a band of all its rows is the whole job.
        at_once = static_cast<int>(wanted < rows ? wanted : (rows > 0 ? rows : 1));
    }
    const auto band = [&](int k, int& first, int& end) {
        if (upward) {
            end = rows - k * at_once;
            first = end > at_once ? end - at_once : 0;
        } else {
            first = k * at_once;
            end = rows - first > at_once ? first + at_once : rows;
        }
    };
    const int bands = rows > 0 ? (rows + at_once - 1) / at_once : 0;
    std::vector<unsigned char> now(cols * static_cast<std::size_t>(at_once));
    std::vector<unsigned char> next(threads > 1 && bands > 1 ? now.size() : 0);
    int first = 0, end = 0;
    if (bands == 0) return;
    band(0, first, end);
    label_rows(lookup, image, first, end, now.data(), threads);
    for (int k = 0; k < bands; ++k) {
        // The next band is labelled by the other threads while this one is used.
        int next_first = 0, next_end = 0;
        std::exception_ptr failure;
        std::thread ahead;
        bool labelled_ahead = false;
        if (k + 1 < bands) {
            band(k + 1, next_first, next_end);
            if (threads > 1) {
                try {
                    ahead = std::thread([&] {
                        try {
                            label_rows(lookup, image, next_first, next_end, next.data(),
                                       threads - 1);
                        } catch (...) {
                            failure = std::current_exception();
                        }
                    });
                    labelled_ahead = true;
                } catch (const std::system_error&) {
                    // No thread to be had: the band is labelled here once this one is used.
                }
            }
        }
        bool more = false;
        try {
            more = use(first, end, now.data());
        } catch (...) {
            if (ahead.joinable()) ahead.join();
            throw;
        }
        if (ahead.joinable()) ahead.join();
        if (failure) std::rethrow_exception(failure);
        if (!more || k + 1 == bands) return;
        if (labelled_ahead)
            now.swap(next);
        else
            label_rows(lookup, image, next_first, next_end, now.data(), threads);
        first = next_first;
        end = next_end;
    }
}

depth_plane::~depth_plane() { pm_freerow(depth); }

namespace {

// On huge pages, where the system supplies fresh memory at less than half the cost.
void allocate_plane(depth_plane& plane, int cols, int rows) {
    pm_freerow(plane.depth);
    plane.depth = nullptr;
    plane.cols = cols;
    plane.rows = rows;
    plane.depth =
        pm_alloclarge(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows) + 1);
}

// The depths of row y from its labels and those of row y + 1 (null for the bottom row).
void measure_row(depth_plane& plane, int y, const unsigned char* here, const unsigned char* below) {
    const auto cols = static_cast<std::size_t>(plane.cols);
    unsigned char* depth = plane.depth + static_cast<std::size_t>(y) * cols;
    if (below == nullptr) {
        std::memset(depth, 0, cols);
        return;
    }
    deepen(here, below, depth + cols, depth, cols);
}

}  // namespace

void measure_depths(depth_plane& plane, const label_lookup& lookup, const compact_image& image,
                    int threads) {
    const auto cols = static_cast<std::size_t>(image.cols);
    allocate_plane(plane, image.cols, image.rows);
    std::vector<unsigned char> below(cols);  // the labels of the row under the band
    for_label_bands(lookup, image, threads, true, [&](int first, int end, unsigned char* labels) {
        for (int y = end - 1; y >= first; --y) {
            const unsigned char* here = labels + static_cast<std::size_t>(y - first) * cols;
            const unsigned char* under = y == end - 1 ? below.data() : here + cols;
            measure_row(plane, y, here, y == image.rows - 1 ? nullptr : under);
        }
        std::memcpy(below.data(), labels, cols);
        return true;
    });
}

void measure_label_depths(depth_plane& plane, const unsigned char* labels, int cols, int rows) {
    prepare_depths(plane, cols, rows);
    measure_label_depths_between(plane, labels, 0, rows);
}

void prepare_depths(depth_plane& plane, int cols, int rows) { allocate_plane(plane, cols, rows); }

void measure_label_depths_between(depth_plane& plane, const unsigned char* labels, int first,
                                  int end) {
    const auto row_bytes = static_cast<std::size_t>(plane.cols);
    for (int y = end - 1; y >= first; --y) {
        const unsigned char* here = labels + static_cast<std::size_t>(y) * row_bytes;
        measure_row(plane, y, here, y == end - 1 ? nullptr : here + row_bytes);
    }
}
