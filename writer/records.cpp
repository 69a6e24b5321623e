// The record block's hand-over to the drawing's stream.
#include "records.h"

#include <cerrno>

void record_block::pass() {
    const std::size_t used = used_;
    used_ = 0;
    write(bytes_, used);
}

void record_block::pass(const unsigned char* records, std::size_t size) {
    pass();
    write(records, size);
}

void record_block::write(const unsigned char* bytes, std::size_t size) {
    passed_ += static_cast<long long>(size);
    errno = 0;
    if (size != 0 && std::fwrite(bytes, 1, size, output_) != size && failure_ == 0)
        failure_ = errno;
}
