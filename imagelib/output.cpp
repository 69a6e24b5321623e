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

namespace {

// Writes the low count bytes of word (at most 4), low byte first, straight into the stream's
// buffer when they fit, with one bounds check and one pointer update for all of them: the
// drawings are tens of millions of words, and byte by byte the pointer is stored and reloaded
// twice per word. glibc's own putc is this same test on these public fields of its FILE;
// elsewhere, and whenever the buffer is nearly full (or line buffered or unbuffered, where its
// end is kept at its start), the bytes go through putc, which flushes as it must.
[[gnu::noinline]] void put_little_slowly(std::FILE* out, std::uint32_t word, int count) {
    for (int i = 0; i < count; ++i) putc_unlocked(static_cast<int>((word >> (8 * i)) & 0xFFu), out);
}

inline void put_little(std::FILE* out, std::uint32_t word, int count) {
#ifdef __GLIBC__
    char* at = out->_IO_write_ptr;
    if (out->_IO_write_end - at >= count) [[likely]] {
        for (int i = 0; i < count; ++i) at[i] = static_cast<char>((word >> (8 * i)) & 0xFFu);
        out->_IO_write_ptr = at + count;
        return;
    }
#endif
    put_little_slowly(out, word, count);
}

}  // namespace

// Bytes go through the stream's own buffer, in the order they are made, like putc.
void pm_writelittleshort(std::FILE* out, int value) {
    put_little(out, static_cast<std::uint32_t>(value), 2);
}

void pm_writelittlelong(std::FILE* out, std::int32_t value) {
    put_little(out, static_cast<std::uint32_t>(value), 4);
}
