// Helpers shared by the sources of vorlix and kept out of its exported interface.
#pragma once

#include <cstddef>
#include <cstdio>

#include "vorlix.h"

namespace vorlix_detail {

// count * size bytes from malloc, or nullptr when the product overflows or malloc fails.
void* checked_malloc(std::size_t count, std::size_t size) noexcept;
// Resizes block to count * size bytes, or returns nullptr (leaving block alone) on failure.
void* checked_realloc(void* block, std::size_t count, std::size_t size) noexcept;
// The same as checked_malloc, for blocks that may be large: one of a huge page (2 MiB) or more
// starts on a huge page and asks the system for huge pages, which supplies fresh memory at
// about half the cost of small pages. Freed with std::free.
void* allocate_large(std::size_t count, std::size_t size) noexcept;
// The same as checked_malloc, ending the program through pm_error("out of memory") instead of
// returning nullptr.
void* alloc_or_die(std::size_t count, std::size_t size);

// Outcome of the reading core: ok, or a message for pm_error.
struct read_outcome {
    bool ok = false;
    char message[160] = {};
};

// Ends through pm_error with message, prefixed with the name of the input stream when it has
// one (see pm_openr).
[[noreturn]] void input_error(std::FILE* file, const char* message);
// A warning about the input (decoding goes on), named as input_error names it; message begins
// with the format's name and ": ". Only the first few of an input's warnings are shown.
void input_warning(std::FILE* file, const char* message);
// The end of reading an image from file: how many of its warnings were not shown, if any.
void end_input_warnings(std::FILE* file);
void remember_input_name(std::FILE* file, const char* name);
void forget_input_name(std::FILE* file);

}  // namespace vorlix_detail
