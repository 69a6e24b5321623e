// Memory blocks for the callers and little-endian words on an output stream.
#include <sys/mman.h>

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

void* allocate_large(std::size_t count, std::size_t size) noexcept {
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) return nullptr;
    if (bytes < huge_page) return std::malloc(bytes == 0 ? 1 : bytes);
    void* block = nullptr;
    if (posix_memalign(&block, huge_page, bytes) != 0) return nullptr;
    // Only advice: where the system has no huge pages the block works as any other.
    madvise(block, bytes, MADV_HUGEPAGE);
    return block;
}

void* alloc_or_die(std::size_t count, std::size_t size) {
    void* block = checked_malloc(count, size);
    if (block == nullptr) pm_error("out of memory");
    return block;
}

}  // namespace vorlix_detail

unsigned char* pm_allocrow(int count, int size) {
    if (count < 0 || size < 0) pm_error("out of memory");
    return static_cast<unsigned char*>(vorlix_detail::alloc_or_die(static_cast<std::size_t>(count),
                                                                   static_cast<std::size_t>(size)));
}

unsigned char* pm_alloclarge(std::size_t bytes) {
    void* block = vorlix_detail::allocate_large(bytes, 1);
    if (block == nullptr) pm_error("out of memory");
    return static_cast<unsigned char*>(block);
}

void pm_freerow(void* block) { std::free(block); }

namespace {

// The low count bytes of word (at most 4), low byte first, through the stream's own buffer.
inline void put_little(std::FILE* out, std::uint32_t word, int count) {
    for (int i = 0; i < count; ++i) putc_unlocked(static_cast<int>((word >> (8 * i)) & 0xFFu), out);
}

}  // namespace

// Bytes go through the stream's own buffer, in the order they are made, like putc.
void pm_writelittleshort(std::FILE* out, int value) {
    put_little(out, static_cast<std::uint32_t>(value), 2);
}

void pm_writelittlelong(std::FILE* out, std::int32_t value) {
    put_little(out, static_cast<std::uint32_t>(value), 4);
}

void pm_writelittleshorts(std::FILE* out, const int* values, int count) {
    for (int i = 0; i < count; ++i) put_little(out, static_cast<std::uint32_t>(values[i]), 2);
}
