// The record block of one drawing: records are made in it and go to the drawing's stream in
// large writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

class record_block;

// Records of part of a drawing kept in order, to be passed on later, in blocks of a MiB that
// are kept for the next records once these are cleared.
class kept_records {
public:
    static constexpr std::size_t block_bytes = std::size_t{1} << 20;

    void append(const unsigned char* bytes, std::size_t size);
    void clear() { size_ = 0; }
    // Hands the records from byte from on to block.
    void pass_to(record_block& block, std::size_t from) const;

private:
    std::vector<std::unique_ptr<unsigned char[]>> blocks_;
    std::size_t size_ = 0;
};

// A byte at a time through the stream costs a store and a reload of its buffer pointer per
// byte, so records are made here and passed on a block at a time.
class record_block {
public:
    static constexpr std::size_t capacity = std::size_t{1} << 16;
    // Every record of both formats fits in this many bytes (each back end asserts it).
    static constexpr std::size_t largest_record = 64;

    // The bytes are left as they are: each is written before it is passed on.
    // cppcheck-suppress uninitMemberVar
    explicit record_block(std::FILE* output) : output_(output) {}
    // A block whose records are kept in kept instead of written: those of part of a drawing,
    // made on one thread while another writes the drawing.
    // cppcheck-suppress uninitMemberVar
    explicit record_block(kept_records& kept) : kept_(&kept) {}
    record_block(const record_block&) = delete;
    record_block& operator=(const record_block&) = delete;

    // Where the next record starts.
    unsigned char* start() { return bytes_ + used_; }
    // The record made up to end is complete.
    void end(unsigned char* end) {
        used_ = static_cast<std::size_t>(end - bytes_);
        if (used_ > capacity - largest_record) pass();
    }
    // Hands what the block holds to the stream.
    void pass();
    // Hands what the block holds, then size bytes of records made elsewhere, to the stream.
    void pass(const unsigned char* records, std::size_t size);
    // errno of the first write that failed, 0 for none.
    int failure() const { return failure_; }
    // The bytes handed to the stream so far.
    long long passed() const { return passed_; }
    // The bytes of the records made so far, passed on or not.
    long long made() const { return passed_ + static_cast<long long>(used_); }
    std::FILE* output() const { return output_; }

private:
    void write(const unsigned char* bytes, std::size_t size);

    std::FILE* output_ = nullptr;
    kept_records* kept_ = nullptr;
    std::size_t used_ = 0;
    long long passed_ = 0;
    int failure_ = 0;
    unsigned char bytes_[capacity];
};

// Stores the low 16 bits of value, low byte first; returns the position after them.
inline unsigned char* put_word(unsigned char* at, int value) {
    const auto v = static_cast<std::uint32_t>(value);
    at[0] = static_cast<unsigned char>(v & 0xFFU);
    at[1] = static_cast<unsigned char>((v >> 8) & 0xFFU);
    return at + 2;
}
