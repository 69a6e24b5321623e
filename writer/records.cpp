// The record block's hand-over to the drawing's stream.
#include "records.h"

#include <algorithm>
#include <cerrno>

// Empties the block before writing, so start() is back at the first byte; made() stays the same,
// as write adds to passed_ what used_ gave up.
void record_block::pass() {
    const std::size_t used = used_;
    used_ = 0;
    write(bytes_, used);
}

// The block's own records go first, which keeps the drawing in order; the others skip the copy
// into bytes_.
void record_block::pass(const unsigned char* records, std::size_t size) {
    pass();
    write(records, size);
}

void record_block::write(const unsigned char* bytes, std::size_t size) {
    passed_ += static_cast<long long>(size);
    if (kept_ != nullptr) {
        kept_->append(bytes, size);
        return;
    }
    // Cleared so that a failure can't pick up an older call's errno.
    errno = 0;
    if (size != 0 && std::fwrite(bytes, 1, size, output_) != size && failure_ == 0)
        failure_ = errno;
}

void kept_records::append(const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const std::size_t block = size_ / block_bytes;
        // Blocks outlive clear(), so one is added only when size_ has filled them all.
        if (block == blocks_.size())
            blocks_.push_back(std::make_unique_for_overwrite<unsigned char[]>(block_bytes));
        const std::size_t at = size_ % block_bytes;
        // With size_ at 1048570, 10 bytes split into 6 here and 4 in the next block.
        const std::size_t part = std::min(size, block_bytes - at);
        std::copy(bytes, bytes + part, blocks_[block].get() + at);
        bytes += part;
        size -= part;
        size_ += part;
    }
}

void kept_records::pass_to(record_block& block, std::size_t from) const {
    while (from < size_) {
        const std::size_t at = from % block_bytes;
        const std::size_t part = std::min(size_ - from, block_bytes - at);
        block.pass(blocks_[from / block_bytes].get() + at, part);
        from += part;
    }
}
