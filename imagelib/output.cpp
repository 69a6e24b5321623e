// Memory blocks for the callers and little-endian words on an output stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal.h"
#include "vorlix.h"

namespace vorlix_detail {

void* checked_malloc(std::size_t count, std::size_t size) noexcept {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) return nullptr;
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void* checked_realloc(void* block, std::size_t count, std::size_t size) noexcept {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) return nullptr;
    return std::realloc(block, bytes == 0 ? 1 : bytes);
}

void* alloc_or_die(std::size_t count, std::size_t size) {
    void* block = checked_malloc(count, size);
    if (block == nullptr) pm_error("out of memory");
    return block;
}

void* realloc_or_die(void* block, std::size_t count, std::size_t size) {
    void* grown = checked_realloc(block, count, size);
    if (grown == nullptr) pm_error("out of memory");
    return grown;
}

}  // namespace vorlix_detail

unsigned char* pm_allocrow(int count, int size) {
    if (count < 0 || size < 0) pm_error("out of memory");
    return static_cast<unsigned char*>(vorlix_detail::alloc_or_die(static_cast<std::size_t>(count),
                                                                   static_cast<std::size_t>(size)));
}

void pm_freerow(void* block) { std::free(block); }

// Bytes go through the stream's own buffer, in the order they are made, like putc.
void pm_writelittleshort(std::FILE* out, int value) {
    const auto word = static_cast<unsigned>(value);
    putc_unlocked(static_cast<int>(word & 0xFFu), out);
    putc_unlocked(static_cast<int>((word >> 8) & 0xFFu), out);
}

void pm_writelittlelong(std::FILE* out, std::int32_t value) {
    const auto word = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
        putc_unlocked(static_cast<int>((word >> shift) & 0xFFu), out);
}
