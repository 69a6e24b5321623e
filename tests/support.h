// Helpers shared by the tests: running the real programs and capturing their streams, files,
// and building small PNM images.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vorlix.h"

struct run_result {
    int status = -1;  // exit status, or 128 + signal number when killed by a signal
    std::string out;  // everything written to standard output (to the terminal, on one)
    std::string err;  // everything written to standard error
    long max_rss_kb = 0;  // peak resident memory of the program, in KiB
};

// Runs program with args (argv[0] is program), input on its standard input. stdout_path, when
// not empty, replaces the captured standard output (for instance "/dev/full").
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& input = {}, const std::string& stdout_path = {});

// Runs program with argv exactly as given (argv[0] included, or no arguments at all), with
// empty standard input.
run_result run_with_argv(const std::string& program, const std::vector<std::string>& argv);

// run_program under a cap on the address space, so that memory taken on a header's word alone
// fails the run even where it would never be touched (and so not show in the resident size).
// The sanitizers reserve terabytes of address space, so their builds go without the cap.
run_result run_capped(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input = {}, const std::string& stdout_path = {},
                      long cap_mb = 256);

// run_program with standard output a terminal (the slave side of a pseudo-terminal), which is
// also the program's controlling terminal (its /dev/tty): out is what reached the terminal.
run_result run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                           const std::string& input);

// run_program with standard error a terminal (a pseudo-terminal, not the controlling one):
// err is what reached it, each line feed as the program wrote it.
run_result run_with_terminal_errors(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::string& input);

// run_program with standard output a pipe that nobody reads: its read end is closed before the
// program starts.
run_result run_into_closed_pipe(const std::string& program, const std::vector<std::string>& args,
                                const std::string& input);

// Runs body in a child process with its standard output and error captured; the status is the
// child's exit status (0 when body returns). The library keeps program-wide state (program
// name, -quiet), so start-up is only ever tried in a child.
run_result in_child(const std::function<void()>& body);

// For a test that acts on a program while it runs: starts program with args on the given
// descriptors as its standard streams (the caller keeps and closes them; open them
// close-on-exec) and the interrupt signals at their defaults. The caller waits for it.
pid_t start_program(const std::string& program, const std::vector<std::string>& args, int in,
                    int out, int err);

// The first word of each line of help text from offset from on: the option each line is for.
std::vector<std::string> help_options(const std::string& help, std::size_t from);

// Makes every operator new of at least bytes in this program throw std::bad_alloc, from now
// until it is called again (with no_failing_allocations to end it). Only where
// allocations_can_fail(): the sanitizers keep their own operator new.
constexpr std::size_t no_failing_allocations = SIZE_MAX;
bool allocations_can_fail();
void fail_allocations_from(std::size_t bytes);

// Paths of the programs under test, set by the build.
const std::string& quorvec_path();
const std::string& quorvec_view_path();

// A file in a fresh temporary folder holding contents; removed when the test program ends.
std::string temp_file(const std::string& contents, const std::string& name = "input");
void write_file(const std::string& path, const std::string& contents);
// An empty folder of its own for each use.
std::string fresh_folder();
// The names in folder, sorted.
std::vector<std::string> listing(const std::string& folder);
// The whole of a file ("" when it cannot be read).
std::string read_file(const std::string& path);

// A PPM image of cols x rows from pixels in row order: raw (P6, 8 or 16 bits per sample by
// maxval) or plain (P3).
std::string make_ppm(int cols, int rows, int maxval, const std::vector<pixel>& pixels,
                     bool raw = true);

// A PNM image of any form ('1' to '6' for P1 to P6) from pixels in row order; a bitmap pixel is
// black when its red sample is 0.
std::string make_pnm(char digit, int maxval, int cols, int rows, const std::vector<pixel>& px);
// The compact image read from the bytes of an image file (pm_freeimage frees it).
compact_image* read_compact(const std::string& bytes);

// A 4 x 3 PPM of black, red and white pixels: every mode draws something and leaves background.
std::string small_image();

// A colour as one number, for sets and maps of colours.
std::uint64_t pixel_key(const pixel& p);

// Little-endian bytes, for spelling out expected output.
std::string le16(int value);
std::string le32(long value);
