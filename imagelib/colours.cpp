// Distinct-colour lists of an image and the hash from colour to list index.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "colour_hash.h"
#include "internal.h"
#include "pixel_blocks.h"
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

// The list being built, colours in first-seen order numbered from 1. Entry 0 takes the empty
// run before the first pixel, so that the counting loop has no test for it.
struct colour_list {
    pixel* colours = nullptr;
    int* counts = nullptr;
    std::size_t capacity = 0;  // entries of both arrays, entry 0 included
    int count = 0;             // colours listed: entries 1 to count
};

void list_free(colour_list& list) {
    std::free(list.colours);
    std::free(list.counts);
}

// Room for one more colour; false when the memory cannot be had.
bool list_make_room(colour_list& list) {
    if (static_cast<std::size_t>(list.count) + 1 < list.capacity) return true;
    const std::size_t capacity = list.capacity == 0 ? 256 : list.capacity * 2;
    void* colours = vorlix_detail::checked_realloc(list.colours, capacity, sizeof(pixel));
    if (colours == nullptr) return false;
    list.colours = static_cast<pixel*>(colours);
    void* counts = vorlix_detail::checked_realloc(list.counts, capacity, sizeof(int));
    if (counts == nullptr) return false;
    list.counts = static_cast<int*>(counts);
    list.capacity = capacity;
    return true;
}

// Colour numbers through the hash table; map is null for the image as it is.
struct hash_finder {
    table t;
    const pixval* map;

    pixel colour_of(const pixel& p) const {
        return map == nullptr ? p : pixel{map[p.r], map[p.g], map[p.b]};
    }
    std::uint64_t key_of(const pixel& p) const {
        const pixel c = colour_of(p);
        return pack(c.r, c.g, c.b);
    }
    // The colour's number, or 0 when it has none yet.
    int find(const pixel& p) const {
        const std::uint64_t key = key_of(p);
        const slot& s = table_probe(t, key);
        return s.key == key ? s.index : 0;
    }
    // False when the table could not grow.
    bool add(const pixel& p, int number) { return table_insert(t, key_of(p), number); }
};

// A direct table has an entry for every possible mapped colour, in Morton order: the bits of
// the three components interleaved, so that colours near each other in the cube, as those of a
// photograph are, share cache lines and pages. With every mapped sample below 2^k only the
// first 2^3k entries can be used, and the pages come from the system zeroed and untouched, so
// only the parts the image's colours fall into cost anything. Samples of 8 bits would need a
// table of 16 million entries, where colours spread over the cube miss the cache at nearly
// every pixel: the hash, small enough to stay in cache, does better there.
constexpr std::array<std::uint32_t, 256> build_spread_bits() {
    std::array<std::uint32_t, 256> spread{};
    for (std::uint32_t v = 0; v < 256; ++v)
        for (int bit = 0; bit < 8; ++bit) spread[v] |= ((v >> bit) & 1U) << (3 * bit);
    return spread;
}

constexpr std::array<std::uint32_t, 256> spread_bits = build_spread_bits();

inline std::size_t morton_slot(const pixel& c) {
    return (std::size_t{spread_bits[c.r]} << 2) | (std::size_t{spread_bits[c.g]} << 1) |
           std::size_t{spread_bits[c.b]};
}

// Per sample as read: its mapped value with the bits spread, so that a pixel's slot is three
// reads and two shifts. Null when the memory cannot be had.
std::uint32_t* make_slot_parts(const pixval* map, int map_size) {
    auto* parts = static_cast<std::uint32_t*>(vorlix_detail::checked_malloc(
        static_cast<std::size_t>(map_size > 0 ? map_size : 1), sizeof(std::uint32_t)));
    if (parts != nullptr)
        for (int v = 0; v < map_size; ++v) parts[v] = spread_bits[map[v]];
    return parts;
}

// The Morton slot of a pixel's mapped colour.
inline std::size_t direct_slot(const std::uint32_t* parts, const pixel& p) {
    return (std::size_t{parts[p.r]} << 2) | (std::size_t{parts[p.g]} << 1) |
           std::size_t{parts[p.b]};
}

// The widest mapped samples counted in a direct table: 2^21 + 1 entries of 32 bits, 8 MiB.
constexpr int direct_max_bits = 7;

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

// Lists a colour seen for the first time: its number, or 0 when the list is full (status
// says why). Out of the counting loop, which then keeps its few variables in registers.
template <typename Finder>
[[gnu::noinline]] int list_new_colour(Finder& finder, colour_list& list, const pixel& p,
                                      int maxcolors, count_status& status) {
    if (list.count >= maxcolors) {
        status = count_status::too_many;
        return 0;
    }
    if (!list_make_room(list)) {
        status = count_status::out_of_memory;
        return 0;
    }
    const int number = ++list.count;
    list.colours[number] = finder.colour_of(p);
    list.counts[number] = 0;
    if (!finder.add(p, number)) {
        status = count_status::out_of_memory;
        return 0;
    }
    return number;
}

// Counts the colours in first-seen order. A run of one colour costs a compare per pixel, or
// per four pixels once it is long, and is added to its count when it ends or its row does.
template <typename Finder>
count_status count_into(pixel** pixels, int cols, int rows, int maxcolors, Finder& finder,
                        colour_list& list) {
    count_status status = count_status::ok;
    if (!list_make_room(list)) return count_status::out_of_memory;
    list.counts[0] = 0;
    if (cols <= 0 || rows <= 0) return status;
    pixel_words last = words_of(pixels[0][0]);
    last.blue = static_cast<std::uint16_t>(last.blue ^ 1U);  // unlike the first pixel
    int last_number = 0;
    for (int row = 0; row < rows; ++row) {
        const pixel* const p = pixels[row];
        int run_start = 0;
        for (int col = 0; col < cols; ++col) {
            const pixel_words c = words_of(p[col]);
            if (same_words(c, last)) {
                while (col + 4 < cols && four_continue_run(p, col + 1)) col += 4;
                continue;
            }
            list.counts[last_number] += col - run_start;
            run_start = col;
            last = c;
            last_number = finder.find(p[col]);
            if (last_number == 0) [[unlikely]] {
                last_number = list_new_colour(finder, list, p[col], maxcolors, status);
                if (last_number == 0) return status;
            }
        }
        list.counts[last_number] += cols - run_start;
    }
    return status;
}

// Ends the count: the list, or nullptr past the limit; exits when memory ran out.
colorhist_vector finish_count(count_status status, colour_list& list, int* colors) {
    colorhist_vector hist = nullptr;
    if (status == count_status::ok) {
        // An image of no colours still gets a list to free.
        hist = static_cast<colorhist_item*>(vorlix_detail::checked_malloc(
            list.count > 0 ? static_cast<std::size_t>(list.count) : 1, sizeof(colorhist_item)));
        if (hist == nullptr) status = count_status::out_of_memory;
    }
    if (hist != nullptr) {
        for (int i = 0; i < list.count; ++i) hist[i] = {list.colours[i + 1], list.counts[i + 1]};
        *colors = list.count;
    }
    list_free(list);
    if (status == count_status::out_of_memory) pm_error("out of memory");
    return hist;
}

colorhist_vector count_with_hash(pixel** pixels, int cols, int rows, int maxcolors,
                                 const pixval* map, int* colors) {
    hash_finder finder{{}, map};
    if (!table_init(finder.t, initial_log2_capacity(maxcolors))) pm_error("out of memory");
    colour_list list;
    const count_status status = count_into(pixels, cols, rows, maxcolors, finder, list);
    std::free(finder.t.slots);
    return finish_count(status, list, colors);
}

// The table holds the counts themselves, 0 for a colour not seen yet, with one more entry
// (sink) past the colours for the empty run before the first pixel. A change of colour adds
// the run that ended and tests the new colour's entry, both at addresses that come from the
// pixels alone, instead of going from the table to a list of counts.
count_status count_in_table(pixel** pixels, int cols, int rows, int maxcolors,
                            std::uint32_t* table, std::size_t sink, const std::uint32_t* parts,
                            const pixval* map, colour_list& list) {
    if (!list_make_room(list)) return count_status::out_of_memory;
    list.counts[0] = 0;
    if (cols > 0 && rows > 0) {
        pixel_words last = words_of(pixels[0][0]);
        last.blue = static_cast<std::uint16_t>(last.blue ^ 1U);  // unlike the first pixel
        std::size_t last_slot = sink;
        for (int row = 0; row < rows; ++row) {
            const pixel* const p = pixels[row];
            int run_start = 0;
            for (int col = 0; col < cols; ++col) {
                const pixel_words c = words_of(p[col]);
                if (same_words(c, last)) {
                    while (col + 4 < cols && four_continue_run(p, col + 1)) col += 4;
                    continue;
                }
                table[last_slot] += static_cast<std::uint32_t>(col - run_start);
                run_start = col;
                last = c;
                last_slot = direct_slot(parts, p[col]);
                if (table[last_slot] == 0) [[unlikely]] {
                    if (list.count >= maxcolors) return count_status::too_many;
                    if (!list_make_room(list)) return count_status::out_of_memory;
                    list.colours[++list.count] = {map[p[col].r], map[p[col].g], map[p[col].b]};
                }
            }
            table[last_slot] += static_cast<std::uint32_t>(cols - run_start);
        }
    }
    for (int number = 1; number <= list.count; ++number)
        list.counts[number] = static_cast<int>(table[morton_slot(list.colours[number])]);
    return count_status::ok;
}

// Counts with a direct table for mapped samples below 2^bits; false, with nothing done, when
// the memory for it cannot be had.
bool count_direct(pixel** pixels, int cols, int rows, int maxcolors, const pixval* map,
                  int map_size, int bits, colorhist_vector& hist, int* colors) {
    std::uint32_t* parts = make_slot_parts(map, map_size);
    const std::size_t entries = std::size_t{1} << (3 * bits);
    auto* table = parts == nullptr ? nullptr
                                   : static_cast<std::uint32_t*>(
                                         std::calloc(entries + 1, sizeof(std::uint32_t)));
    if (table == nullptr) {
        std::free(parts);
        return false;
    }
    colour_list list;
    const count_status status =
        count_in_table(pixels, cols, rows, maxcolors, table, entries, parts, map, list);
    std::free(table);
    std::free(parts);
    hist = finish_count(status, list, colors);
    return true;
}

}  // namespace

struct colorhash {
    table t;
    // The last colour looked up, so runs of one colour skip the probe.
    std::uint64_t last_key;
    int last_index;
};

colorhist_vector ppm_computecolorhist(pixel** pixels, int cols, int rows, int maxcolors,
                                      int* colors) {
    return count_with_hash(pixels, cols, rows, maxcolors, nullptr, colors);
}

colorhist_vector ppm_computecolorhist_mapped(pixel** pixels, int cols, int rows, int maxcolors,
                                             const pixval* map, int map_size, int* colors) {
    pixval largest = 0;
    for (int v = 0; v < map_size; ++v) largest = map[v] > largest ? map[v] : largest;
    int bits = 0;
    while ((largest >> bits) != 0) ++bits;
    // Without a direct table the hash does the count.
    colorhist_vector hist = nullptr;
    if (bits <= direct_max_bits &&
        count_direct(pixels, cols, rows, maxcolors, map, map_size, bits, hist, colors))
        return hist;
    return count_with_hash(pixels, cols, rows, maxcolors, map, colors);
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

inline pixval sample_at(const unsigned char* row, std::size_t i) {
    pixval v;
    std::memcpy(&v, row + 2 * i, sizeof v);
    return v;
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

// Grey samples take a table entry each, as read and as mapped.
void grey_colours(const compact_image& image, const pixval* map, colour_set& set) {
    auto* seen = static_cast<unsigned char*>(std::calloc(2 * (std::size_t{ppm_maxmaxval} + 1), 1));
    if (seen == nullptr) {
        set.status = count_status::out_of_memory;
        return;
    }
    unsigned char* seen_mapped = seen + std::size_t{ppm_maxmaxval} + 1;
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
            pixval r, g, b;
            if constexpr (wide) {
                r = sample_at(row, 3 * x);
                g = sample_at(row, 3 * x + 1);
                b = sample_at(row, 3 * x + 2);
            } else {
                r = row[3 * x];
                g = row[3 * x + 1];
                b = row[3 * x + 2];
            }
            const std::uint64_t colour = pack(r, g, b);
            if (colour == previous) continue;
            previous = colour;
            const std::size_t key = (std::size_t{parts[r]} << 2) | (std::size_t{parts[g]} << 1) |
                                    std::size_t{parts[b]};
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

// Wider mapped colour samples go through the hash.
void colours_by_hash(const compact_image& image, const pixval* map, colour_set& set) {
    table t;
    if (!table_init(t, initial_log2_capacity(set.limit))) {
        set.status = count_status::out_of_memory;
        return;
    }
    const auto cols = static_cast<std::size_t>(image.cols);
    for (int y = 0; y < image.rows && set.status == count_status::ok; ++y) {
        const unsigned char* row = image.row[y];
        std::uint64_t previous = ~std::uint64_t{0};
        for (std::size_t x = 0; x < cols; ++x) {
            pixel c{sample_at(row, 3 * x), sample_at(row, 3 * x + 1), sample_at(row, 3 * x + 2)};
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
    case image_layout::grey16: grey_colours(*image, map, set); break;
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
