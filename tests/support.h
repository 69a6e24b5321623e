// Helpers shared by the tests: running the real programs and building small PNM images.
#pragma once

#include <string>
#include <vector>

#include "vorlix.h"

struct run_result {
    int status = -1;  // exit status, or 128 + signal number when killed by a signal
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
    long max_rss_kb = 0;  // peak resident memory of the program, in KiB
};

// Runs program with args (argv[0] is program), input on its standard input. stdout_path, when
// not empty, replaces the captured standard output (for instance "/dev/full").
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& input = {}, const std::string& stdout_path = {});

// Paths of the programs under test, set by the build.
const std::string& quorvec_path();
const std::string& quorvec_view_path();

// A file in a fresh temporary folder holding contents; removed when the test program ends.
std::string temp_file(const std::string& contents, const std::string& name = "input");

// A PPM image of cols x rows from pixels in row order: raw (P6, 8 or 16 bits per sample by
// maxval) or plain (P3).
std::string make_ppm(int cols, int rows, int maxval, const std::vector<pixel>& pixels,
                     bool raw = true);

// A PNM image of any form ('1' to '6' for P1 to P6) from pixels in row order; a bitmap pixel is
// black when its red sample is 0.
std::string make_pnm(char digit, int maxval, int cols, int rows, const std::vector<pixel>& px);
// The compact image read from the bytes of an image file (pm_freeimage frees it).
compact_image* read_compact(const std::string& bytes);

// Little-endian bytes, for spelling out expected output.
std::string le16(int value);
std::string le32(long value);
