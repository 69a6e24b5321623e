// The CAD system's 256-colour drawing palette, the background swap, and the matching and
// relabelling of image colours to palette colour numbers.
#include "palette.h"

#include "quorvec.h"

namespace {

// Entries 10 to 249 are 24 hues (15 degrees apart) x 5 values x 2 saturations, converted
// from HSV by the six-sector rule and scaled by 255, rounded down. Every quantity of the rule
// is a whole number of eighths (saturation 1 or 1/2, hue fraction in quarters) times a value
// in hundredths, so integer arithmetic gives the exact table.
constexpr int hue_steps = 24;
constexpr int value_levels[5] = {100, 65, 50, 30, 15};  // hundredths

constexpr unsigned char scaled(int value_hundredths, int eighths) {
    return static_cast<unsigned char>(255 * value_hundredths * eighths / 800);
}

constexpr palette_colour hsv_entry(int hue_step, int value_hundredths, int saturation_halves) {
    const int sector = hue_step / 4;
    const int fraction_quarters = hue_step % 4;
    // V, p = V(1 - S), q = V(1 - S f), t = V(1 - S (1 - f)), in eighths of V.
    const unsigned char v = scaled(value_hundredths, 8);
    const unsigned char p = scaled(value_hundredths, 8 - 4 * saturation_halves);
    const unsigned char q = scaled(value_hundredths, 8 - saturation_halves * fraction_quarters);
    const unsigned char t =
        scaled(value_hundredths, 8 - saturation_halves * (4 - fraction_quarters));
    switch (sector) {
        case 0: return {v, t, p};
        case 1: return {q, v, p};
        case 2: return {p, v, t};
        case 3: return {p, q, v};
        case 4: return {t, p, v};
        default: return {v, p, q};
    }
}

constexpr palette_table build_base_palette() {
    palette_table table{};
    constexpr palette_colour fixed[10] = {
        {0, 0, 0},     {255, 0, 0},   {255, 255, 0},   {0, 255, 0},     {0, 255, 255},
        {0, 0, 255},   {255, 0, 255}, {255, 255, 255}, {255, 255, 255}, {255, 255, 255}};
    for (int i = 0; i < 10; ++i) table[i] = fixed[i];
    for (int h = 0; h < hue_steps; ++h)
        for (int k = 0; k < 5; ++k)
            for (int s = 0; s < 2; ++s)
                table[10 + 10 * h + 2 * k + s] = hsv_entry(h, value_levels[k], s == 0 ? 2 : 1);
    constexpr unsigned char greys[6] = {84, 118, 152, 186, 220, 255};
    for (int i = 0; i < 6; ++i) table[250 + i] = {greys[i], greys[i], greys[i]};
    return table;
}

// Larger than the largest possible distance 3 x 255 x 255, so entry 0 always qualifies.
constexpr int no_distance = 0x30000;

}  // namespace

constexpr palette_table base_palette = build_base_palette();
palette_table drawing_palette = base_palette;

// Known rows of the CAD system's table.
static_assert(base_palette[10] == palette_colour{255, 0, 0});
static_assert(base_palette[11] == palette_colour{255, 127, 127});
static_assert(base_palette[12] == palette_colour{165, 0, 0});
static_assert(base_palette[13] == palette_colour{165, 82, 82});
static_assert(base_palette[18] == palette_colour{38, 0, 0});
static_assert(base_palette[19] == palette_colour{38, 19, 19});
static_assert(base_palette[20] == palette_colour{255, 63, 0});
static_assert(base_palette[21] == palette_colour{255, 159, 127});
static_assert(base_palette[29] == palette_colour{38, 23, 19});
static_assert(base_palette[60] == palette_colour{191, 255, 0});
static_assert(base_palette[61] == palette_colour{223, 255, 127});
static_assert(base_palette[130] == palette_colour{0, 255, 255});
static_assert(base_palette[170] == palette_colour{0, 0, 255});
static_assert(base_palette[249] == palette_colour{38, 19, 23});
static_assert(3 * 255 * 255 < no_distance);

void swap_background() {
    drawing_palette = base_palette;
    const int background = conversion_settings.background;
    if (background > 0) {
        drawing_palette[0] = base_palette[background];
        drawing_palette[background] = {0, 0, 0};
    }
}

void match_colours(int colour_count, const unsigned char* red, const unsigned char* green,
                   const unsigned char* blue, unsigned char* palette_index) {
    const int candidates = conversion_settings.palette_size;
    for (int i = 0; i < colour_count; ++i) {
        int best = no_distance;
        int choice = 0;
        for (int j = 0; j < candidates; ++j) {
            const palette_colour& entry = drawing_palette[j];
            const int dr = red[i] - entry.red;
            const int dg = green[i] - entry.green;
            const int db = blue[i] - entry.blue;
            const int d = dr * dr + dg * dg + db * db;
            // Strictly less: of equal colours the lowest entry wins (white is 7, not 8 or 9).
            if (d < best) {
                best = d;
                choice = j;
            }
        }
        palette_index[i] = static_cast<unsigned char>(choice);
    }
}

void relabel_pixels(int cols, int rows, const unsigned char* palette_index) {
    // Neighbouring pixels mostly share a colour, so the hash is asked only when it changes.
    pixel previous{};
    int index = -1;
    for (int y = 0; y < rows; ++y) {
        pixel* row = pixel_rows[y];
        for (int x = 0; x < cols; ++x) {
            const pixel p = row[x];
            if (index < 0 || p != previous) {
                index = ppm_lookupcolor(colour_hash, &p);
                if (index < 0) pm_error("pixel colour missing from the colour hash");
                previous = p;
            }
            row[x] = {palette_index[index], 0, 0};
        }
    }
}
