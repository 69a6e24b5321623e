// quorvec: reads a PPM image and writes it as a vector drawing (a slide, or a KVF file).
#include <cstdlib>

#include "driver.h"
#include "vorlix.h"

// POSIX streams are already binary, so start-up has nothing to switch before main.
int main(int argc, char** argv) {
    ppm_init(&argc, argv);
    std::FILE* input = parse_options(argc, argv);
    convert_image(input);
    std::exit(0);
}
