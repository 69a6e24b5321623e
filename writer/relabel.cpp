// Relabelling of the image: every pixel becomes the palette number of its colour, a row at a time.
#include "relabel.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pixel_blocks.h"
#include "quorvec.h"

namespace {

// The known colours are in Morton order, so that an image whose rescaled samples all lie below
// 2^k (maxval 63 gives k = 6) uses only the first 2^3k entries: a dense block in cache instead
// of one spread over the whole table.
constexpr std::array<std::uint32_t, 1 << relabel_known_bits> build_spread_bits() {
    std::array<std::uint32_t, 1 << relabel_known_bits> spread{};
    for (std::uint32_t v = 0; v < spread.size(); ++v)
        for (int bit = 0; bit < relabel_known_bits; ++bit)
            spread[v] |= ((v >> bit) & 1U) << (3 * bit);
    return spread;
}

constexpr std::array<std::uint32_t, 1 << relabel_known_bits> spread_bits = build_spread_bits();
constexpr std::uint16_t known_flag = 0x100;

inline pixel rescaled(const relabel_state& state, const pixel& p) {
    const pixval* map = state.map;
    return map == nullptr ? p : pixel{map[p.r], map[p.g], map[p.b]};
}

// The palette number of a colour from the hash.
int label_from_hash(const relabel_state& state, const pixel& as_read) {
    const pixel p = rescaled(state, as_read);
    const int index = ppm_lookupcolor(colour_hash, &p);
    if (index < 0) pm_error("pixel colour missing from the colour hash");
    return state.palette_index[index];
}

inline void store_label(pixel& p, std::uint32_t label) {
    const std::uint16_t zero = 0;
    std::memcpy(reinterpret_cast<unsigned char*>(&p), &label, sizeof label);
    std::memcpy(reinterpret_cast<unsigned char*>(&p) + 4, &zero, sizeof zero);
}

// The palette number of a pixel through the known table.
struct by_known {
    std::uint16_t* known;
    const std::uint32_t* spread;

    std::uint32_t label_of(const relabel_state& state, const pixel& p, const pixel_words& w) const {
        std::uint16_t& entry =
            known[(std::size_t{spread[w.red_green & 0xFFFFU]} << 2) |
                  (std::size_t{spread[w.red_green >> 16]} << 1) | std::size_t{spread[w.blue]}];
        if (entry == 0) [[unlikely]]
            entry = static_cast<std::uint16_t>(known_flag | label_from_hash(state, p));
        return entry & 0xFFU;
    }
};

// The palette number of a pixel through the cache, which keeps the colour's 48 bits to tell
// it from the others that share its entry.
struct by_cache {
    std::uint64_t* cache;

    std::uint32_t label_of(const relabel_state& state, const pixel& p, const pixel_words& w) const {
        const std::uint64_t key = (std::uint64_t{w.blue} << 32 | w.red_green) + 1;
        std::uint64_t& entry =
            cache[(key * 0x9E3779B97F4A7C15ULL) >> (64 - relabel_cache_bits)];
        if ((entry >> 8) != key) [[unlikely]]
            entry = key << 8 | static_cast<std::uint64_t>(label_from_hash(state, p));
        return static_cast<std::uint32_t>(entry & 0xFFU);
    }
};

// Relabels a row, a run of one colour costing a compare per pixel, or per four pixels once it
// is long; each change of colour asks the finder. What the finder needs is kept in locals:
// for all the compiler knows the stores into the row could change the state, and every pixel
// would reload it.
template <typename Finder>
void relabel_with(relabel_state& state, const Finder finder, pixel* row, int cols) {
    pixel_words previous = words_of(state.previous);
    std::uint32_t label = static_cast<std::uint32_t>(state.previous_label);
    if (state.previous_label < 0) previous.blue = static_cast<std::uint16_t>(row[0].b ^ 1U);
    for (int x = 0; x < cols; ++x) {
        const pixel_words w = words_of(row[x]);
        if (same_words(w, previous)) {
            store_label(row[x], label);
            if (x + 4 < cols) {
                const four_pixels colour = four_of(previous);
                if (holds_four(row + x + 1, colour)) {
                    const four_pixels labels = four_of({label, 0});
                    do {
                        put_four(row + x + 1, labels);
                        x += 4;
                    } while (x + 4 < cols && holds_four(row + x + 1, colour));
                }
            }
            continue;
        }
        label = finder.label_of(state, row[x], w);
        previous = w;
        store_label(row[x], label);
    }
    auto* saved = reinterpret_cast<unsigned char*>(&state.previous);
    std::memcpy(saved, &previous.red_green, sizeof previous.red_green);
    std::memcpy(saved + 4, &previous.blue, sizeof previous.blue);
    state.previous_label = static_cast<int>(label);
}

// Without table or cache, each change of colour asks the hash.
void relabel_by_hash(relabel_state& state, pixel* row, int cols) {
    pixel previous = state.previous;
    int label = state.previous_label;
    for (int x = 0; x < cols; ++x) {
        const pixel p = row[x];
        if (label < 0 || !(p == previous)) {
            label = label_from_hash(state, p);
            previous = p;
        }
        row[x] = {static_cast<pixval>(label), 0, 0};
    }
    state.previous = previous;
    state.previous_label = label;
}

}  // namespace

void start_relabel(relabel_state& state, const unsigned char* palette_index) {
    state = relabel_state{};
    state.palette_index = palette_index;
    state.map = sample_map;
    pixval largest = 1U << relabel_known_bits;  // no map: the samples could be anything
    if (sample_map != nullptr) {
        largest = 0;
        for (int v = 0; v < sample_map_size; ++v)
            largest = sample_map[v] > largest ? sample_map[v] : largest;
    }
    if (largest < (1U << relabel_known_bits)) {
        // Zeroed pages from the system, touched only where the image's colours fall.
        state.known = static_cast<std::uint16_t*>(
            std::calloc(std::size_t{1} << (3 * relabel_known_bits), sizeof(std::uint16_t)));
        state.spread = static_cast<std::uint32_t*>(
            std::malloc(static_cast<std::size_t>(sample_map_size) * sizeof(std::uint32_t)));
        if (state.known != nullptr && state.spread != nullptr) {
            for (int v = 0; v < sample_map_size; ++v) state.spread[v] = spread_bits[sample_map[v]];
            return;
        }
        finish_relabel(state);
    }
    state.cache = static_cast<std::uint64_t*>(
        std::calloc(std::size_t{1} << relabel_cache_bits, sizeof(std::uint64_t)));
}

void finish_relabel(relabel_state& state) {
    std::free(state.known);
    std::free(state.spread);
    std::free(state.cache);
    state.known = nullptr;
    state.spread = nullptr;
    state.cache = nullptr;
}

void relabel_row(relabel_state& state, pixel* row, int cols) {
    if (cols <= 0) return;
    if (state.known != nullptr)
        relabel_with(state, by_known{state.known, state.spread}, row, cols);
    else if (state.cache != nullptr)
        relabel_with(state, by_cache{state.cache}, row, cols);
    else
        relabel_by_hash(state, row, cols);
}

void relabel_pixels(int cols, int rows, const unsigned char* palette_index) {
    relabel_state state;
    start_relabel(state, palette_index);
    // Freed also when a colour missing from the hash ends the conversion with an exception.
    const auto finish = [](relabel_state* s) { finish_relabel(*s); };
    const std::unique_ptr<relabel_state, decltype(finish)> finishing(&state, finish);
    for (int y = 0; y < rows; ++y) relabel_row(state, pixel_rows[y], cols);
}
