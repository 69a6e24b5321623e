// quorvec: reads a raster image and writes it as a vector drawing (a slide, or a KVF file).
#include <csignal>
#include <cstdlib>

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
    command_line options;
    std::FILE* input = parse_options(argc, argv, options);
    convert_to_output(input, options);
    std::exit(0);
}
