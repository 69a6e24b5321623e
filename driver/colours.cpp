// Reading the image, bringing it under the colour limit, the 8-bit colour table, and the order
// of a whole conversion up to and after the drawing writer.
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "driver.h"
#include "palette.h"
#include "quorvec.h"

namespace {

// Runs its action when the scope ends, so that a pm_failure thrown from deep inside a
// conversion run in-process leaves nothing allocated.
template <typename Action>
class scope_exit {
public:
    explicit scope_exit(Action action) : action_(std::move(action)) {}
    ~scope_exit() { action_(); }
    scope_exit(const scope_exit&) = delete;
    scope_exit& operator=(const scope_exit&) = delete;

private:
    Action action_;
};

// One sweep rewriting every sample through the composed map of all halving passes.
void apply_map(pixel** pixels, int cols, int rows, std::span<const pixval> map) {
    for (int y = 0; y < rows; ++y) {
        pixel* row = pixels[y];
        for (int x = 0; x < cols; ++x) {
            row[x].r = map[row[x].r];
            row[x].g = map[row[x].g];
            row[x].b = map[row[x].b];
        }
    }
}

unsigned char to_8bit(pixval v, pixval maxval) {
    if (maxval == 255) return static_cast<unsigned char>(v);
    // Truncating, not rounding; the product fits 32 bits for every 16-bit sample.
    return static_cast<unsigned char>(std::uint32_t{v} * 255U / maxval);
}

}  // namespace

void compose_halving(std::span<pixval> map, unsigned old_maxval, unsigned new_maxval) {
    const std::uint32_t half = old_maxval / 2;
    for (pixval& v : map)
        v = static_cast<pixval>((std::uint32_t{new_maxval} * v + half) / old_maxval);
}

colorhist_vector choose_colours(pixel** pixels, int cols, int rows, pixval* maxval,
                                int* colour_count, std::vector<pixval>& map) {
    // Rescaling pass after pass gives the same samples as one map composed of all the passes,
    // so each pass is decided on the mapped image (a failing count stops early) and the image
    // is rewritten once, by the caller.
    unsigned current = *maxval;
    map.resize(std::size_t{*maxval} + 1);
    std::iota(map.begin(), map.end(), pixval{0});
    // The library counts small samples in a direct table, which only the mapped count can use:
    // it learns the largest sample from the map. Larger ones go through its hash either way,
    // and then the identity map would only cost lookups.
    constexpr unsigned direct_count_maxval = 127;
    bool scaled = false;
    colorhist_vector list = nullptr;
    for (;;) {
        pm_message("computing colourmap...");
        list = !scaled && current > direct_count_maxval
                   ? ppm_computecolorhist(pixels, cols, rows, colour_limit, colour_count)
                   : ppm_computecolorhist_mapped(pixels, cols, rows, colour_limit, map.data(),
                                                 static_cast<int>(map.size()), colour_count);
        if (list != nullptr) break;
        // At maxval 1 an image has at most 8 colours, so current is at least 2 here.
        const unsigned halved = current / 2;
        pm_message("scaling colours from maxval=%d to maxval=%d to improve clustering...",
                   static_cast<int>(current), static_cast<int>(halved));
        compose_halving(map, current, halved);
        current = halved;
        scaled = true;
    }
    if (!scaled) map.clear();
    *maxval = static_cast<pixval>(current);

    pm_message("%d colours found", *colour_count);
    if (current != 255) pm_message("maxval is not 255 - automatically rescaling colours");
    return list;
}

colorhist_vector reduce_colours(pixel** pixels, int cols, int rows, pixval* maxval,
                                int* colour_count) {
    std::vector<pixval> map;
    colorhist_vector list = choose_colours(pixels, cols, rows, maxval, colour_count, map);
    if (!map.empty()) apply_map(pixels, cols, rows, map);
    return list;
}

void fill_colour_table(const colorhist_item* list, int colour_count, pixval maxval,
                       unsigned char* red, unsigned char* green, unsigned char* blue) {
    for (int i = 0; i < colour_count; ++i) {
        red[i] = to_8bit(list[i].color.r, maxval);
        green[i] = to_8bit(list[i].color.g, maxval);
        blue[i] = to_8bit(list[i].color.b, maxval);
    }
}

void convert_image(std::FILE* input) {
    std::FILE* open_input = input;
    const scope_exit close_input([&] {
        if (open_input != nullptr) pm_close(open_input);
    });

    // TEMPORARY bridge until the driver reads the compact image itself: header, then the
    // pixels composited over the background slot's colour, then expanded into the colour rows
    // the rest of this pipeline still works on.
    image_header header;
    image_reader* reader = pm_readimageheader(input, &header);
    const scope_exit close_reader([&] { pm_closeimagereader(reader); });
    const int slot = conversion_settings.background > 0 ? conversion_settings.background : 0;
    const palette_colour background = base_palette[static_cast<std::size_t>(slot)];
    image_reader* reading = reader;
    reader = nullptr;
    compact_image* image =
        pm_readimagepixels(reading, background.red, background.green, background.blue);
    const scope_exit free_compact([&] {
        if (image != nullptr) pm_freeimage(image);
    });
    open_input = nullptr;
    pm_close(input);
    const int cols = image->cols;
    const int rows = image->rows;
    pixval maxval = image->maxval;
    std::vector<pixel> pixel_store(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows));
    std::vector<pixel*> row_pointers(static_cast<std::size_t>(rows));
    for (int y = 0; y < rows; ++y) {
        pixel* row = pixel_store.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(cols);
        row_pointers[static_cast<std::size_t>(y)] = row;
        for (int x = 0; x < cols; ++x) row[x] = compact_pixel(*image, image->row[y], x);
    }
    pm_freeimage(image);
    image = nullptr;
    pixel_rows = row_pointers.data();
    const scope_exit forget_image([&] { pixel_rows = nullptr; });
    check_drawing_size(cols, rows);

    int colour_count = 0;
    // The writer rescales the rows as it relabels them, while each is in cache, instead of a
    // pass of its own over the whole image here.
    std::vector<pixval> map;
    colorhist_vector colour_list =
        choose_colours(pixel_rows, cols, rows, &maxval, &colour_count, map);
    sample_map = map.empty() ? nullptr : map.data();
    sample_map_size = static_cast<int>(map.size());
    const scope_exit forget_map([&] {
        sample_map = nullptr;
        sample_map_size = 0;
    });
    const scope_exit free_list([&] {
        if (colour_list != nullptr) ppm_freecolorhist(colour_list);
    });

    unsigned char* red = nullptr;
    unsigned char* green = nullptr;
    unsigned char* blue = nullptr;
    const scope_exit free_table([&] {
        if (red != nullptr) pm_freerow(red);
        if (green != nullptr) pm_freerow(green);
        if (blue != nullptr) pm_freerow(blue);
    });
    red = pm_allocrow(colour_count, 1);
    green = pm_allocrow(colour_count, 1);
    blue = pm_allocrow(colour_count, 1);
    fill_colour_table(colour_list, colour_count, maxval, red, green, blue);

    colour_hash = ppm_colorhisttocolorhash(colour_list, colour_count);
    const scope_exit free_hash([&] {
        if (colour_hash != nullptr) ppm_freecolorhash(colour_hash);
        colour_hash = nullptr;
    });
    ppm_freecolorhist(colour_list);
    colour_list = nullptr;

    write_drawing(cols, rows, colour_count, red, green, blue);
    pm_freerow(red);
    pm_freerow(green);
    pm_freerow(blue);
    red = green = blue = nullptr;
    // The scope guards free the hash and the image, which a single run could keep to the end
    // but repeated runs in one process must not pile up.
}
