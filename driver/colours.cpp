// The order of a whole conversion: the header, the size check, the pixels, the colour
// reduction and its 8-bit colour table, and the drawing writer.
#include <utility>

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

}  // namespace

void convert_image(std::FILE* input) {
    std::FILE* open_input = input;
    const scope_exit close_input([&] {
        if (open_input != nullptr) pm_close(open_input);
    });

    image_header header;
    image_reader* reader = pm_readimageheader(input, &header);
    const scope_exit close_reader([&] { pm_closeimagereader(reader); });
    // A hopeless image is refused before any of its pixels is read.
    char too_large[160];
    if (drawing_size_problem(header.cols, header.rows, too_large, sizeof too_large))
        pm_inputerror(input, "%s", too_large);
    // Transparent pixels become the background slot's colour, which is then not drawn.
    swap_background(conversion_settings.background);
    const palette_colour background = drawing_palette[0];
    compact_image* image = pm_readimagepixels(std::exchange(reader, nullptr), background.red,
                                              background.green, background.blue);
    const scope_exit free_image([&] { pm_freeimage(image); });
    open_input = nullptr;
    pm_close(input);
    if (conversion_settings.dither) {
        // Error diffusion takes every pixel as it is: no colour list, no halving.
        pm_message("dithering to the drawing palette...");
        write_drawing(*image, colour_reduction{}, nullptr, nullptr, nullptr);
        return;
    }

    const colour_reduction colours = reduce_colours(*image, conversion_settings.threads);
    const auto colour_count = static_cast<int>(colours.colours.size());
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
    fill_colour_table(colours, red, green, blue);

    write_drawing(*image, colours, red, green, blue);
}
