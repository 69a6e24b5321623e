// quorvec: reads images and writes each as a vector drawing (a slide, or a KVF file).
#include <csignal>
#include <cstdlib>
#include <new>

#include "driver.h"
#include "progress.h"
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
        const command_line line = parse_command_line(argc, argv);
        // A batch converts each image in a child of its own, which comes back here only
        // through the catch below.
        if (is_batch(line)) convert_batch(line);
        const char* name = line.images.empty() ? "-" : line.images[0];
        std::FILE* input = pm_openr(name);
        drawing_progress* progress = progress_watch(input == stdin ? "standard input" : name);
        convert_to_output(input, line, progress);
        progress_stop();
    } catch (const std::bad_alloc&) {
        // A container the conversion could not grow: the library's error path, which also
        // removes a -output temporary file.
        pm_error("out of memory");
    }
    std::exit(0);
}
