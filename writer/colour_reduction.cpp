// The halving passes that bring an image under the colour limit, the sample map they compose,
// and its application: the tables that take a pixel as read to its palette number.
#include "colour_reduction.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cstdlib>
#include <numeric>
#include <utility>

#include "fork_join.h"
#include "samples.h"

namespace {

unsigned char to_8bit(pixval v, pixval maxval) {
    if (maxval == 255) return static_cast<unsigned char>(v);
    // Truncating, not rounding; the product fits 32 bits for every 16-bit sample.
    return static_cast<unsigned char>(std::uint32_t{v} * 255U / maxval);
}

inline pixval reduced(const colour_reduction& reduction, pixval v) {
    return reduction.map.empty() ? v : reduction.map[v];
}

inline pixval sample_at(const unsigned char* row, std::size_t i) {
    pixval v;
    std::memcpy(&v, row + 2 * i, sizeof v);
    return v;
}

// The bits needed for samples up to maxval.
int bits_for(unsigned maxval) {
    int bits = 0;
    while ((maxval >> bits) != 0) ++bits;
    return bits;
}

// An image of at most listed_pixels pixels, or whose rows change colour at most few_runs times,
// has its colours listed: a run then costs a step of a sort, where 2 MiB of bits (at 8 bits)
// cost as much as some tens of thousands of them whatever the image. A large photograph passes
// the bound early and is read again for its bits.
constexpr std::size_t listed_pixels = std::size_t{1} << 16;
constexpr std::size_t few_runs = std::size_t{1} << 12;

// An image of fewer pixels than this is labelled through the colour hash: some tens of
// instructions a pixel, where the 16 MB key table (at 8 bits) costs more than the whole image.
constexpr std::size_t small_image_pixels = std::size_t{1} << 15;

// The colours of samples below 2^bits as Morton keys: for an image of few runs the sorted list
// of the keys present, otherwise a bit per key (2 MiB at 8 bits), so that the colours of a photograph
// share cache lines.
struct colour_bits {
    int bits = 0;
    bool listed = false;
    std::vector<std::uint32_t> keys;  // listed
    std::vector<std::uint64_t> words;
};

std::size_t words_for(int bits) { return ((std::size_t{1} << (3 * bits)) + 63) / 64; }

// Sets the bit of every pixel's colour in rows first to end - 1, through parts (a sample as
// read -> its mapped value's bits spread). No branch a pixel: the stores of one colour repeat.
template <bool wide>
void set_bits_of_rows(const compact_image& image, const std::uint32_t* parts, int first, int end,
                      std::uint64_t* words) {
    const auto cols = static_cast<std::size_t>(image.cols);
    for (int y = first; y < end; ++y) {
        const unsigned char* row = image.row[y];
        for (std::size_t x = 0; x < cols; ++x) {
            std::size_t r, g, b;
            if constexpr (wide) {
                r = sample_at(row, 3 * x);
                g = sample_at(row, 3 * x + 1);
                b = sample_at(row, 3 * x + 2);
            } else {
                r = row[3 * x];
                g = row[3 * x + 1];
                b = row[3 * x + 2];
            }
            const std::size_t key = (std::size_t{parts[r]} << 2) | (std::size_t{parts[g]} << 1) | parts[b];
            words[key >> 6] |= std::uint64_t{1} << (key & 63);
        }
    }
}

// The key of every pixel's colour through parts, a run of one colour as read once; false when
// the image is one to read for its bits instead.
template <bool wide>
bool list_keys_of_rows(const compact_image& image, const std::uint32_t* parts,
                       std::vector<std::uint32_t>& keys) {
    const auto cols = static_cast<std::size_t>(image.cols);
    const std::size_t most = cols * static_cast<std::size_t>(image.rows) <= listed_pixels
                                 ? listed_pixels
                                 : few_runs;
    std::size_t runs = 0;
    for (int y = 0; y < image.rows; ++y) {
        const unsigned char* row = image.row[y];
        pixel previous{};
        for (std::size_t x = 0; x < cols; ++x) {
            const pixel p = rgb_at<wide>(row, x);
            if (x > 0 && p == previous) continue;
            previous = p;
            if (++runs > most) return false;
            const auto key = static_cast<std::uint32_t>(morton_key(parts[p.r], parts[p.g], parts[p.b]));
            if (keys.empty() || keys.back() != key) keys.push_back(key);
        }
    }
    return true;
}

// Rows a thread takes at a time in the passes over the image.
constexpr int band_rows = 64;

// One bit per colour of the colour image through map, whose samples are at most maxval. With
// several threads each band of rows sets its own bits, and the bits are or-ed together.
void set_colour_bits(colour_bits& bits, const compact_image& image,
                     const std::vector<pixval>& map, unsigned maxval, int threads) {
    bits.bits = bits_for(maxval);
    std::vector<std::uint32_t> parts(std::size_t{image.maxval} + 1);
    for (std::size_t v = 0; v < parts.size(); ++v)
        parts[v] = spread_bits[map.empty() ? v : map[v]];
    const bool wide = image.layout == image_layout::rgb16;
    bits.listed = wide ? list_keys_of_rows<true>(image, parts.data(), bits.keys)
                       : list_keys_of_rows<false>(image, parts.data(), bits.keys);
    if (bits.listed) {
        std::sort(bits.keys.begin(), bits.keys.end());
        bits.keys.erase(std::unique(bits.keys.begin(), bits.keys.end()), bits.keys.end());
        return;
    }
    bits.keys = {};
    const std::size_t words = words_for(bits.bits);
    bits.words.assign(words, 0);
    const auto set_rows = [&](int first, int end, std::uint64_t* into) {
        if (wide)
            set_bits_of_rows<true>(image, parts.data(), first, end, into);
        else
            set_bits_of_rows<false>(image, parts.data(), first, end, into);
    };
    const int bands = (image.rows + band_rows - 1) / band_rows;
    if (threads > bands) threads = bands;
    if (threads <= 1) {
        set_rows(0, image.rows, bits.words.data());
        return;
    }
    // One set of bits a thread, each taking an equal share of the rows.
    std::vector<std::vector<std::uint64_t>> own(static_cast<std::size_t>(threads));
    fork_join(threads, threads, [&](int part) {
        std::vector<std::uint64_t>& mine = own[static_cast<std::size_t>(part)];
        mine.assign(words, 0);
        const int first = static_cast<int>(static_cast<long long>(image.rows) * part / threads);
        const int end = static_cast<int>(static_cast<long long>(image.rows) * (part + 1) / threads);
        set_rows(first, end, mine.data());
    });
    for (const std::vector<std::uint64_t>& mine : own)
        for (std::size_t w = 0; w < words; ++w) bits.words[w] |= mine[w];
}

// Per nine bits of a Morton key, its three bits of red, green and blue in 16-bit fields.
constexpr std::array<std::uint64_t, 512> build_key_parts() {
    std::array<std::uint64_t, 512> parts{};
    for (std::uint64_t k = 0; k < 512; ++k)
        for (int bit = 0; bit < 3; ++bit)
            parts[k] |= ((k >> (3 * bit + 2)) & 1U) << bit | ((k >> (3 * bit + 1)) & 1U) << (16 + bit) |
                        ((k >> (3 * bit)) & 1U) << (32 + bit);
    return parts;
}

constexpr std::array<std::uint64_t, 512> key_parts = build_key_parts();

// The three samples of a Morton key of 8-bit samples.
inline pixel colour_of_key(std::size_t key) {
    const std::uint64_t fields = key_parts[key & 511] | key_parts[(key >> 9) & 511] << 3 |
                                 key_parts[(key >> 18) & 511] << 6;
    return {static_cast<pixval>(fields & 0xFFFFU), static_cast<pixval>((fields >> 16) & 0xFFFFU),
            static_cast<pixval>((fields >> 32) & 0xFFFFU)};
}

// The distinct colours of bits through step (samples at most maxval), in the order of bits'
// keys; false, as soon as there are more than colour_limit, when there are too many.
bool colours_from_bits(const colour_bits& bits, const std::vector<pixval>& step, unsigned maxval,
                       std::vector<pixel>& colours) {
    colours.clear();
    // Where step changes nothing, every colour of bits is one of its own.
    bool same = bits_for(maxval) == bits.bits;
    for (std::size_t v = 0; same && v < step.size(); ++v) same = step[v] == v;
    std::vector<std::uint64_t> seen(same ? 0 : words_for(bits_for(maxval)), 0);
    // Adds the colour of a key in the order of the keys; false when that makes too many.
    const auto add = [&](std::size_t base_key) {
        const pixel base = colour_of_key(base_key);
        const pixel c{step[base.r], step[base.g], step[base.b]};
        if (!same) {
            const std::size_t key = morton_key(spread_bits[c.r], spread_bits[c.g], spread_bits[c.b]);
            const std::uint64_t bit = std::uint64_t{1} << (key & 63);
            if ((seen[key >> 6] & bit) != 0) return true;
            seen[key >> 6] |= bit;
        }
        if (colours.size() == static_cast<std::size_t>(colour_limit)) return false;
        colours.push_back(c);
        return true;
    };
    if (bits.listed) {
        for (const std::uint32_t key : bits.keys)
            if (!add(key)) return false;
        return true;
    }
    for (std::size_t w = 0; w < bits.words.size(); ++w)
        for (std::uint64_t word = bits.words[w]; word != 0; word &= word - 1)
            if (!add(w * 64 + static_cast<std::size_t>(std::countr_zero(word)))) return false;
    return true;
}

}  // namespace

void compose_halving(std::span<pixval> map, unsigned old_maxval, unsigned new_maxval) {
    const std::uint32_t half = old_maxval / 2;
    for (pixval& v : map)
        v = static_cast<pixval>((std::uint32_t{new_maxval} * v + half) / old_maxval);
}

colour_reduction reduce_colours(const compact_image& image, int threads) {
    // Halving pass after pass gives the same samples as one map composed of all the passes,
    // so each pass is decided by counting the image through the map built so far. At the
    // first level whose samples fit 8 bits, a colour image is read once more to set a bit per
    // colour present there, and that level and every one after it are counted from the bits.
    colour_reduction reduction;
    unsigned current = image.maxval;
    std::vector<pixval>& map = reduction.map;
    const bool colour = image.layout == image_layout::rgb8 || image.layout == image_layout::rgb16;
    colour_bits bits;
    std::vector<pixval> step;  // bits' samples -> samples at current, once bits are set
    int count = 0;
    for (;;) {
        pm_message("computing colourmap...");
        bool counted = false;
        if (colour && current <= 255) {
            if (step.empty()) {
                set_colour_bits(bits, image, map, current, threads);
                step.resize(std::size_t{current} + 1);
                std::iota(step.begin(), step.end(), pixval{0});
            }
            counted = colours_from_bits(bits, step, current, reduction.colours);
        } else {
            pixel* list = pm_computeimagecolours(&image, colour_limit,
                                                 map.empty() ? nullptr : map.data(), &count);
            if (list != nullptr) {
                reduction.colours.assign(list, list + count);
                pm_freerow(list);
                counted = true;
            }
        }
        if (counted) break;
        // At maxval 1 an image has at most 8 colours, so current is at least 2 here.
        const unsigned halved = current / 2;
        pm_message("scaling colours from maxval=%d to maxval=%d to improve clustering...",
                   static_cast<int>(current), static_cast<int>(halved));
        if (map.empty()) {
            map.resize(std::size_t{image.maxval} + 1);
            std::iota(map.begin(), map.end(), pixval{0});
        }
        compose_halving(map, current, halved);
        if (!step.empty()) compose_halving(step, current, halved);
        current = halved;
    }
    count = static_cast<int>(reduction.colours.size());
    reduction.maxval = static_cast<pixval>(current);

    pm_message("%d colours found", count);
    if (current != 255) pm_message("maxval is not 255 - automatically rescaling colours");
    return reduction;
}

void fill_colour_table(const colour_reduction& reduction, unsigned char* red,
                       unsigned char* green, unsigned char* blue) {
    const pixval maxval = reduction.maxval;
    for (std::size_t i = 0; i < reduction.colours.size(); ++i) {
        red[i] = to_8bit(reduction.colours[i].r, maxval);
        green[i] = to_8bit(reduction.colours[i].g, maxval);
        blue[i] = to_8bit(reduction.colours[i].b, maxval);
    }
}

label_lookup::~label_lookup() {
    std::free(of_key);
    if (hash != nullptr) ppm_freecolorhash(hash);
}

void make_label_lookup(label_lookup& lookup, const compact_image& image,
                       const colour_reduction& reduction, const unsigned char* palette_index) {
    const std::vector<pixel>& colours = reduction.colours;
    const std::size_t values = std::size_t{image.maxval} + 1;
    lookup.palette_index = palette_index;
    lookup.map = reduction.map.empty() ? nullptr : reduction.map.data();

    if (image.layout == image_layout::bitmap || image.layout == image_layout::grey8 ||
        image.layout == image_layout::grey16) {
        // Grey colours are told apart by one sample: the palette number per reduced sample,
        // 0 for a sample the image does not have. Without a map that is the table itself, made
        // with one pass over the colours rather than one over every sample value.
        lookup.how = label_lookup::way::by_sample;
        std::vector<unsigned char> of_reduced(std::size_t{reduction.maxval} + 1);
        for (std::size_t i = 0; i < colours.size(); ++i) of_reduced[colours[i].r] = palette_index[i];
        const auto label_of = [&](pixval as_read) { return of_reduced[reduced(reduction, as_read)]; };
        if (image.layout == image_layout::bitmap) {
            lookup.of_sample = {label_of(1), label_of(0)};
            for (unsigned byte = 0; byte < 256; ++byte)
                for (int bit = 7; bit >= 0; --bit)
                    lookup.of_sample.push_back(lookup.of_sample[(byte >> bit) & 1U]);
        } else if (reduction.map.empty()) {
            lookup.of_sample = std::move(of_reduced);  // reduction.maxval is image.maxval
        } else {
            lookup.of_sample.resize(values);
            for (std::size_t v = 0; v < values; ++v)
                lookup.of_sample[v] = label_of(static_cast<pixval>(v));
        }
        return;
    }

    const std::size_t pixels = static_cast<std::size_t>(image.cols) * static_cast<std::size_t>(image.rows);
    if (reduction.maxval <= 255 && pixels >= small_image_pixels) {
        // Zeroed pages from the system, touched only where the image's colours fall.
        int bits = 0;
        while ((reduction.maxval >> bits) != 0) ++bits;
        lookup.of_key = static_cast<unsigned char*>(std::calloc(std::size_t{1} << (3 * bits), 1));
        if (lookup.of_key != nullptr) {
            lookup.how = label_lookup::way::by_key;
            lookup.parts.resize(values);
            for (std::size_t v = 0; v < values; ++v)
                lookup.parts[v] = spread_bits[reduced(reduction, static_cast<pixval>(v))];
            for (std::size_t i = 0; i < colours.size(); ++i) {
                const pixel& c = colours[i];
                lookup.of_key[morton_key(spread_bits[c.r], spread_bits[c.g], spread_bits[c.b])] =
                    palette_index[i];
            }
            return;
        }
    }

    lookup.how = label_lookup::way::by_hash;
    lookup.colours = &reduction.colours;
    lookup.hash = own_hash(lookup);
}

colorhash_table own_hash(const label_lookup& lookup) {
    const std::vector<pixel>& colours = *lookup.colours;
    std::vector<colorhist_item> list(colours.size());
    for (std::size_t i = 0; i < colours.size(); ++i) list[i] = {colours[i], 0};
    return ppm_colorhisttocolorhash(list.data(), static_cast<int>(list.size()));
}

int hashed_label(const label_lookup& lookup, colorhash_table hash, const pixel& as_read) {
    const pixval* map = lookup.map;
    const pixel p = map == nullptr ? as_read : pixel{map[as_read.r], map[as_read.g], map[as_read.b]};
    const int index = ppm_lookupcolor(hash, &p);
    if (index < 0) pm_error("pixel colour missing from the colour hash");
    return lookup.palette_index[index];
}
