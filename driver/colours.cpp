// The order of a whole conversion: the header, the size check, the pixels, the colour
// reduction, and the drawing writer.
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

drawing_summary convert_image(std::FILE* input, const drawing_job& job) {
    std::FILE* open_input = input;
    const scope_exit close_input([&] {
        if (open_input != nullptr) pm_close(open_input);
    });

    image_header header;
    image_reader* reader = pm_readimageheader(input, &header);
    const scope_exit close_reader([&] { pm_closeimagereader(reader); });
    // A hopeless image is refused before any of its pixels is read.
    char too_large[160];
    if (drawing_size_problem(job.settings, header.cols, header.rows, too_large,
                             sizeof too_large))
        pm_inputerror(input, "%s", too_large);
    // Transparent pixels become the background slot's colour, which is then not drawn.
    const palette_colour background = job.palette[0];
    compact_image* image =
        pm_readimagepixels_threads(std::exchange(reader, nullptr), background.red,
                                   background.green, background.blue, job.settings.threads);
    const scope_exit free_image([&] { pm_freeimage(image); });
    open_input = nullptr;
    pm_close(input);
    if (job.settings.dither) {
        // Error diffusion takes every pixel as it is: no colour list, no halving.
        pm_message("dithering to the drawing palette...");
        return write_drawing(*image, colour_reduction{}, job);
    }

    return write_drawing(*image, reduce_colours(*image, job.settings.threads), job);
}
