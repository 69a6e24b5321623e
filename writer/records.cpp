// The record block's hand-over to the drawing's stream.
#include "records.h"

#include <cerrno>

void record_block::pass() {
    const std::size_t used = used_;
    used_ = 0;
    passed_ += static_cast<long long>(used);
    errno = 0;
    if (used != 0 && std::fwrite(bytes_, 1, used, output_) != used && failure_ == 0)
        failure_ = errno;
}
