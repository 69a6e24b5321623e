// quorvec: reads a PPM image and writes it as a vector drawing (a slide, or a KVF file).
#include <csignal>
#include <cstdlib>
#include <new>

#include "driver.h"
#include "vorlix.h"

// POSIX streams are already binary, so start-up has nothing to switch before main.
int main(int argc, char** argv) {
    // A reader that goes away must not kill the program silently: with SIGPIPE ignored the
    // write fails with EPIPE, and the writer reports it and ends with status 1. The same for a
    // drawing beyond the file size limit (EFBIG), which also removes a -output temporary file.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    pm_setprogname("quorvec");
    ppm_init(&argc, argv);
    try {
        std::FILE* input = parse_options(argc, argv);
        convert_to_output(input);
    } catch (const std::bad_alloc&) {
        // A container the conversion could not grow: the library's error path, which also
        // removes a -output temporary file.
        pm_error("out of memory");
    }
    std::exit(0);
}
