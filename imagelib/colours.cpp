// Distinct-colour lists of an image, the classic histogram over rows of pixels made from them,
// and the hash from colour to list index.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "colour_hash.h"
#include "internal.h"
#include "samples.h"
#include "vorlix.h"

using vorlix_detail::alloc_or_die;
using vorlix_detail::empty_key;
using vorlix_detail::pack;
using vorlix_detail::slot;
using vorlix_detail::table;
using vorlix_detail::table_init;
using vorlix_detail::table_insert;
using vorlix_detail::table_probe;

namespace {

// Sizes the hash for the whole limit at once when that is moderate, so it never has to grow.
int initial_log2_capacity(int maxcolors) {
    constexpr int largest_initial = 16;  // 64 Ki slots, 1 MiB: room for the converter's limit
    const std::size_t wanted = 2 * (static_cast<std::size_t>(maxcolors > 0 ? maxcolors : 0) + 1);
    int log2_capacity = 10;
    while (log2_capacity < largest_initial && (std::size_t{1} << log2_capacity) < wanted)
        ++log2_capacity;
    return log2_capacity;
}

enum class count_status { ok, too_many, out_of_memory };

}  // namespace

struct colorhash {
    table t;
    // The last colour looked up, so runs of one colour skip the probe.
    std::uint64_t last_key;
    int last_index;
};

namespace {

// The classic count over rows of pixels: the rows taken as a compact image of 16-bit colour
// (a pixel is three native-order words), listed by pm_computeimagecolours, then every pixel
// counted through a hash of that list. largest is the largest sample the rows hold.
colorhist_vector count_pixels(pixel** pixels, int cols, int rows, int maxcolors,
                              const pixval* map, pixval largest, int* colors) {
    compact_image view;
    view.cols = cols;
    view.rows = rows;
    view.maxval = largest;
    view.layout = image_layout::rgb16;
    view.row_bytes = static_cast<std::size_t>(cols) * sizeof(pixel);
    view.row = reinterpret_cast<unsigned char**>(pixels);
    int count = 0;
    pixel* list = pm_computeimagecolours(&view, maxcolors, map, &count);
    if (list == nullptr) return nullptr;
    auto* hist = static_cast<colorhist_vector>(
        vorlix_detail::checked_malloc(static_cast<std::size_t>(count) + 1, sizeof(colorhist_item)));
    table t;
    if (hist == nullptr || !table_init(t, initial_log2_capacity(count))) {
        std::free(list);
        std::free(hist);
        pm_error("out of memory");
    }
    for (int i = 0; i < count; ++i) {
        hist[i] = {list[i], 0};
        int index = i;
        if (!table_insert(t, pack(list[i].r, list[i].g, list[i].b), index)) {
            std::free(t.slots);
            std::free(list);
            std::free(hist);
            pm_error("out of memory");
        }
    }
    std::free(list);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            pixel c = pixels[y][x];
            if (map != nullptr) c = {map[c.r], map[c.g], map[c.b]};
            ++hist[table_probe(t, pack(c.r, c.g, c.b)).index].value;
        }
    }
    std::free(t.slots);
    *colors = count;
    return hist;
}

}  // namespace

colorhist_vector ppm_computecolorhist(pixel** pixels, int cols, int rows, int maxcolors,
                                      int* colors) {
    return count_pixels(pixels, cols, rows, maxcolors, nullptr, ppm_maxmaxval, colors);
}

colorhist_vector ppm_computecolorhist_mapped(pixel** pixels, int cols, int rows, int maxcolors,
                                             const pixval* map, int map_size, int* colors) {
    // The map covers every sample present, so the rows hold none above its last entry; without
    // entries there can be no pixels.
    if (map_size < 1) return count_pixels(pixels, 0, 0, maxcolors, nullptr, 0, colors);
    const int entries = map_size > ppm_maxmaxval ? ppm_maxmaxval + 1 : map_size;
    return count_pixels(pixels, cols, rows, maxcolors, map, static_cast<pixval>(entries - 1),
                        colors);
}

void ppm_freecolorhist(colorhist_vector hist) { std::free(hist); }

colorhash_table ppm_colorhisttocolorhash(colorhist_vector hist, int colors) {
    auto* hash = static_cast<colorhash*>(alloc_or_die(1, sizeof(colorhash)));
    const std::size_t wanted = 2 * static_cast<std::size_t>(colors > 0 ? colors : 0) + 2;
    int log2_capacity = 4;
    while ((std::size_t{1} << log2_capacity) < wanted) ++log2_capacity;
    if (!table_init(hash->t, log2_capacity)) {
        std::free(hash);
        pm_error("out of memory");
    }
    // The table is sized for the whole list, so it grows only if its secret needs replacing.
    for (int i = 0; i < colors; ++i) {
        const pixel& c = hist[i].color;
        int index = i;
        if (!table_insert(hash->t, pack(c.r, c.g, c.b), index)) {
            ppm_freecolorhash(hash);
            pm_error("out of memory");
        }
    }
    hash->last_key = empty_key;
    hash->last_index = -1;
    return hash;
}

void ppm_freecolorhash(colorhash_table hash) {
    if (hash == nullptr) return;
    std::free(hash->t.slots);
    std::free(hash);
}

int ppm_lookupcolor(colorhash_table hash, const pixel* p) {
    const std::uint64_t key = pack(p->r, p->g, p->b);
    if (key == hash->last_key) return hash->last_index;
    const slot& s = table_probe(hash->t, key);
    const int index = s.key == key ? s.index : -1;
    hash->last_key = key;
    hash->last_index = index;
    return index;
}

// ---- The distinct colours of a compact image. ----------------------------------------------

namespace {

// Colours in first-seen order, at most limit of them.
struct colour_set {
    pixel* colours = nullptr;
    std::size_t capacity = 0;
    int count = 0;
    int limit = 0;
    count_status status = count_status::ok;
};

// Adds a colour not seen before; false when that makes too many or the memory cannot be had.
[[gnu::noinline]] bool set_add(colour_set& set, const pixel& colour) {
    if (set.count >= set.limit) {
        set.status = count_status::too_many;
        return false;
    }
    if (static_cast<std::size_t>(set.count) == set.capacity) {
        const std::size_t capacity = set.capacity == 0 ? 256 : set.capacity * 2;
        void* grown = vorlix_detail::checked_realloc(set.colours, capacity, sizeof(pixel));
        if (grown == nullptr) {
            set.status = count_status::out_of_memory;
            return false;
        }
        set.colours = static_cast<pixel*>(grown);
        set.capacity = capacity;
    }
    set.colours[set.count++] = colour;
    return true;
}

// Bitmaps have two colours at most: black where a bit is set, white where one is clear. The
// first pixel's colour is the first seen.
void bitmap_colours(const compact_image& image, const pixval* map, colour_set& set) {
    const auto cols = static_cast<std::size_t>(image.cols);
    const std::size_t whole = cols / 8;
    const auto tail = static_cast<unsigned char>(0xFF00U >> (cols % 8));  // pixels of the last byte
    bool black = false;
    bool white = false;
    for (int y = 0; y < image.rows && !(black && white); ++y) {
        const unsigned char* row = image.row[y];
        for (std::size_t i = 0; i < whole; ++i) {
            black = black || row[i] != 0;
            white = white || row[i] != 0xFF;
        }
        if (tail != 0) {
            black = black || (row[whole] & tail) != 0;
            white = white || (row[whole] & tail) != tail;
        }
    }
    const pixval b = map == nullptr ? 0 : map[0];
    const pixval w = map == nullptr ? 1 : map[1];
    const bool black_first = image.rows > 0 && cols > 0 && (image.row[0][0] & 0x80) != 0;
    if (black_first) {
        if (set_add(set, {b, b, b}) && white) set_add(set, {w, w, w});
    } else if (white) {
        if (set_add(set, {w, w, w}) && black) set_add(set, {b, b, b});
    }
}

// Grey samples take a table entry each, as read (up to the image's maxval) and as mapped (up
// to largest).
void grey_colours(const compact_image& image, const pixval* map, pixval largest,
                  colour_set& set) {
    const std::size_t values = std::size_t{image.maxval} + 1;
    auto* seen = static_cast<unsigned char*>(std::calloc(values + largest + 1, 1));
    if (seen == nullptr) {
        set.status = count_status::out_of_memory;
        return;
    }
    unsigned char* seen_mapped = seen + values;
    const bool wide = image.layout == image_layout::grey16;
    const auto cols = static_cast<std::size_t>(image.cols);
    for (int y = 0; y < image.rows; ++y) {
        const unsigned char* row = image.row[y];
        for (std::size_t x = 0; x < cols; ++x) {
            const pixval v = wide ? sample_at(row, x) : row[x];
            if (seen[v] != 0) continue;
            seen[v] = 1;
            const pixval m = map == nullptr ? v : map[v];
            if (seen_mapped[m] != 0) continue;
            seen_mapped[m] = 1;
            if (!set_add(set, {m, m, m})) {
                std::free(seen);
                return;
            }
        }
    }
    std::free(seen);
}

// Colour samples mapped to 8 bits or fewer: one bit per possible mapped colour, in Morton
// order (2 MiB at 8 bits), so that the colours of a photograph share cache lines.
template <bool wide>
void colours_by_bits(const compact_image& image, const pixval* map, int bits, colour_set& set) {
    const std::size_t values = std::size_t{image.maxval} + 1;
    auto* parts = static_cast<std::uint32_t*>(
        vorlix_detail::checked_malloc(values, sizeof(std::uint32_t)));
    const std::size_t words = ((std::size_t{1} << (3 * bits)) + 63) / 64;
    auto* seen = static_cast<std::uint64_t*>(std::calloc(words, sizeof(std::uint64_t)));
    if (parts == nullptr || seen == nullptr) {
        std::free(parts);
        std::free(seen);
        set.status = count_status::out_of_memory;
        return;
    }
    for (std::size_t v = 0; v < values; ++v) parts[v] = spread_bits[map == nullptr ? v : map[v]];
    const auto cols = static_cast<std::size_t>(image.cols);
    for (int y = 0; y < image.rows; ++y) {
        const unsigned char* row = image.row[y];
        std::uint64_t previous = ~std::uint64_t{0};
        for (std::size_t x = 0; x < cols; ++x) {
            const auto [r, g, b] = rgb_at<wide>(row, x);
            const std::uint64_t colour = pack(r, g, b);
            if (colour == previous) continue;
            previous = colour;
            const std::size_t key = morton_key(parts[r], parts[g], parts[b]);
            const std::uint64_t bit = std::uint64_t{1} << (key & 63);
            if ((seen[key >> 6] & bit) != 0) continue;
            seen[key >> 6] |= bit;
            const pixel mapped = map == nullptr ? pixel{r, g, b} : pixel{map[r], map[g], map[b]};
            if (!set_add(set, mapped)) {
                std::free(parts);
                std::free(seen);
                return;
            }
        }
    }
    std::free(parts);
    std::free(seen);
}

// Wider mapped colour samples go through the hash, sized for the colours there can be: no more
// than the limit, nor than the image has pixels.
void colours_by_hash(const compact_image& image, const pixval* map, colour_set& set) {
    const std::size_t pixels =
        static_cast<std::size_t>(image.cols) * static_cast<std::size_t>(image.rows);
    const std::size_t limit = set.limit > 0 ? static_cast<std::size_t>(set.limit) : 0;
    const auto most = static_cast<int>(pixels < limit ? pixels : limit);
    table t;
    if (!table_init(t, initial_log2_capacity(most))) {
        set.status = count_status::out_of_memory;
        return;
    }
    const auto cols = static_cast<std::size_t>(image.cols);
    for (int y = 0; y < image.rows && set.status == count_status::ok; ++y) {
        const unsigned char* row = image.row[y];
        std::uint64_t previous = ~std::uint64_t{0};
        for (std::size_t x = 0; x < cols; ++x) {
            pixel c = rgb_at<true>(row, x);
            if (map != nullptr) c = {map[c.r], map[c.g], map[c.b]};
            const std::uint64_t key = pack(c.r, c.g, c.b);
            if (key == previous) continue;
            previous = key;
            int index = set.count;
            if (!table_insert(t, key, index)) {
                set.status = count_status::out_of_memory;
                break;
            }
            if (index == set.count && !set_add(set, c)) break;
        }
    }
    std::free(t.slots);
}

}  // namespace

pixel* pm_computeimagecolours(const compact_image* image, int maxcolors, const pixval* map,
                              int* colors) {
    colour_set set;
    set.limit = maxcolors;
    pixval largest = image->maxval;
    if (map != nullptr) {
        largest = 0;
        for (std::size_t v = 0; v <= image->maxval; ++v) largest = map[v] > largest ? map[v] : largest;
    }
    int bits = 0;
    while ((largest >> bits) != 0) ++bits;
    switch (image->layout) {
    case image_layout::bitmap: bitmap_colours(*image, map, set); break;
    case image_layout::grey8:
    case image_layout::grey16: grey_colours(*image, map, largest, set); break;
    case image_layout::rgb8: colours_by_bits<false>(*image, map, bits, set); break;
    case image_layout::rgb16:
        if (bits <= 8)
            colours_by_bits<true>(*image, map, bits, set);
        else
            colours_by_hash(*image, map, set);
        break;
    }
    if (set.status == count_status::out_of_memory) {
        std::free(set.colours);
        pm_error("out of memory");
    }
    if (set.status == count_status::too_many) {
        std::free(set.colours);
        return nullptr;
    }
    *colors = set.count;
    // An image of no colours still gets a list to free.
    return set.colours != nullptr ? set.colours
                                  : static_cast<pixel*>(vorlix_detail::alloc_or_die(1, sizeof(pixel)));
}
