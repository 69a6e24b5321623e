// Distinct-colour lists of an image and the hash from colour to list index.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "vorlix.h"

using vorlix_detail::alloc_or_die;

namespace {

// A colour packed into 48 bits; no packed colour has bit 63 set, so this marks a free slot.
constexpr std::uint64_t empty_key = ~std::uint64_t{0};

struct slot {
    std::uint64_t key;
    int index;
};

inline std::uint64_t pack(pixval r, pixval g, pixval b) {
    return (std::uint64_t{r} << 32) | (std::uint64_t{g} << 16) | std::uint64_t{b};
}

inline pixel unpack(std::uint64_t key) {
    return {static_cast<pixval>(key >> 32), static_cast<pixval>(key >> 16),
            static_cast<pixval>(key)};
}

// Fibonacci hashing after a xor-shift, so that colours differing only in their low bits
// (the usual case) still spread over the whole table.
inline std::size_t slot_of(std::uint64_t key, int shift) {
    key ^= key >> 29;
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift);
}

// An open-addressing table with linear probing, kept at most half full.
struct table {
    slot* slots = nullptr;
    std::size_t mask = 0;
    int shift = 0;  // 64 - log2(capacity)
    std::size_t used = 0;
};

// False when the memory cannot be had; t is then left as it was.
bool table_init(table& t, int log2_capacity) {
    const std::size_t capacity = std::size_t{1} << log2_capacity;
    auto* slots = static_cast<slot*>(vorlix_detail::checked_malloc(capacity, sizeof(slot)));
    if (slots == nullptr) return false;
    for (std::size_t i = 0; i < capacity; ++i) slots[i] = {empty_key, -1};
    t.slots = slots;
    t.mask = capacity - 1;
    t.shift = 64 - log2_capacity;
    t.used = 0;
    return true;
}

// The slot holding key, or the free slot where it belongs.
inline slot& table_probe(const table& t, std::uint64_t key) {
    std::size_t i = slot_of(key, t.shift);
    while (t.slots[i].key != key && t.slots[i].key != empty_key) i = (i + 1) & t.mask;
    return t.slots[i];
}

bool table_grow(table& t) {
    const table old = t;
    if (!table_init(t, 64 - old.shift + 1)) return false;
    for (std::size_t i = 0; i <= old.mask; ++i)
        if (old.slots[i].key != empty_key) table_probe(t, old.slots[i].key) = old.slots[i];
    t.used = old.used;
    std::free(old.slots);
    return true;
}

// Adds key with the given index when absent; *index is the index stored for key. False when
// the table could not grow.
inline bool table_insert(table& t, std::uint64_t key, int& index) {
    slot& s = table_probe(t, key);
    if (s.key == key) {
        index = s.index;
        return true;
    }
    s = {key, index};
    return ++t.used * 2 <= t.mask + 1 || table_grow(t);
}

struct identity_map {
    std::uint64_t operator()(const pixel& p) const { return pack(p.r, p.g, p.b); }
};

struct sample_map {
    const pixval* map;
    std::uint64_t operator()(const pixel& p) const { return pack(map[p.r], map[p.g], map[p.b]); }
};

// Counts the colours in first-seen order. A run of equal pixels costs one compare per pixel.
template <typename Key>
colorhist_vector count_colours(pixel** pixels, int cols, int rows, int maxcolors, Key key_of,
                               int* colors) {
    table t;
    std::size_t capacity = 256;
    auto* hist = static_cast<colorhist_item*>(
        vorlix_detail::checked_malloc(capacity, sizeof(colorhist_item)));
    if (hist == nullptr || !table_init(t, 10)) {
        std::free(hist);
        pm_error("out of memory");
    }
    int count = 0;

    bool have_last = false;
    pixel last{};
    int last_index = -1;
    for (int row = 0; row < rows; ++row) {
        const pixel* p = pixels[row];
        for (int col = 0; col < cols; ++col) {
            if (have_last && p[col] == last) {
                ++hist[last_index].value;
                continue;
            }
            const std::uint64_t key = key_of(p[col]);
            int index = count;
            bool ok = table_insert(t, key, index);
            if (ok && index == count) {
                if (count >= maxcolors) {
                    std::free(t.slots);
                    std::free(hist);
                    return nullptr;
                }
                if (static_cast<std::size_t>(count) == capacity) {
                    void* grown =
                        vorlix_detail::checked_realloc(hist, capacity * 2, sizeof(colorhist_item));
                    if (grown != nullptr) {
                        hist = static_cast<colorhist_item*>(grown);
                        capacity *= 2;
                    } else {
                        ok = false;
                    }
                }
                if (ok) hist[count++] = {unpack(key), 0};
            }
            if (!ok) {
                std::free(t.slots);
                std::free(hist);
                pm_error("out of memory");
            }
            ++hist[index].value;
            have_last = true;
            last = p[col];
            last_index = index;
        }
    }
    std::free(t.slots);
    *colors = count;
    return hist;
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
    return count_colours(pixels, cols, rows, maxcolors, identity_map{}, colors);
}

colorhist_vector ppm_computecolorhist_mapped(pixel** pixels, int cols, int rows, int maxcolors,
                                             const pixval* map, int* colors) {
    return count_colours(pixels, cols, rows, maxcolors, sample_map{map}, colors);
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
    // The table is sized for the whole list, so it never grows here.
    for (int i = 0; i < colors; ++i) {
        const pixel& c = hist[i].color;
        int index = i;
        table_insert(hash->t, pack(c.r, c.g, c.b), index);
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
