// The halving passes that bring an image under the colour limit, the sample map they compose,
// and its application: the tables that take a pixel as read to its palette number.
#include "colour_reduction.h"

#include <array>
#include <cstdlib>
#include <numeric>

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

}  // namespace

void compose_halving(std::span<pixval> map, unsigned old_maxval, unsigned new_maxval) {
    const std::uint32_t half = old_maxval / 2;
    for (pixval& v : map)
        v = static_cast<pixval>((std::uint32_t{new_maxval} * v + half) / old_maxval);
}

colour_reduction reduce_colours(const compact_image& image) {
    // Halving pass after pass gives the same samples as one map composed of all the passes,
    // so each pass is decided by counting the image through the map built so far.
    colour_reduction reduction;
    unsigned current = image.maxval;
    std::vector<pixval>& map = reduction.map;
    int count = 0;
    pixel* list = nullptr;
    for (;;) {
        pm_message("computing colourmap...");
        list = pm_computeimagecolours(&image, colour_limit, map.empty() ? nullptr : map.data(),
                                      &count);
        if (list != nullptr) break;
        // At maxval 1 an image has at most 8 colours, so current is at least 2 here.
        const unsigned halved = current / 2;
        pm_message("scaling colours from maxval=%d to maxval=%d to improve clustering...",
                   static_cast<int>(current), static_cast<int>(halved));
        if (map.empty()) {
            map.resize(std::size_t{image.maxval} + 1);
            std::iota(map.begin(), map.end(), pixval{0});
        }
        compose_halving(map, current, halved);
        current = halved;
    }
    reduction.colours.assign(list, list + count);
    pm_freerow(list);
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
        // Grey colours are told apart by one sample: list index per reduced sample.
        std::vector<int> index_of(std::size_t{ppm_maxmaxval} + 1, -1);
        for (std::size_t i = 0; i < colours.size(); ++i) index_of[colours[i].r] = static_cast<int>(i);
        const auto label_of = [&](pixval as_read) -> unsigned char {
            const int index = index_of[reduced(reduction, as_read)];
            return index < 0 ? 0 : palette_index[index];  // a sample the image does not have
        };
        lookup.how = label_lookup::way::by_sample;
        if (image.layout == image_layout::bitmap) {
            lookup.of_sample = {label_of(1), label_of(0)};
            for (unsigned byte = 0; byte < 256; ++byte)
                for (int bit = 7; bit >= 0; --bit)
                    lookup.of_sample.push_back(lookup.of_sample[(byte >> bit) & 1U]);
        } else {
            lookup.of_sample.resize(values);
            for (std::size_t v = 0; v < values; ++v)
                lookup.of_sample[v] = label_of(static_cast<pixval>(v));
        }
        return;
    }

    if (reduction.maxval <= 255) {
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
    std::vector<colorhist_item> list(colours.size());
    for (std::size_t i = 0; i < colours.size(); ++i) list[i] = {colours[i], 0};
    lookup.hash = ppm_colorhisttocolorhash(list.data(), static_cast<int>(list.size()));
}

int hashed_label(const label_lookup& lookup, const pixel& as_read) {
    const pixval* map = lookup.map;
    const pixel p = map == nullptr ? as_read : pixel{map[as_read.r], map[as_read.g], map[as_read.b]};
    const int index = ppm_lookupcolor(lookup.hash, &p);
    if (index < 0) pm_error("pixel colour missing from the colour hash");
    return lookup.palette_index[index];
}
