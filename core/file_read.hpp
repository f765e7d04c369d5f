// A stretch of an open file to be read into bytes that are on their way out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace core {

// A stretch of an open file to be read into a response's bytes, where byte `at` of them would be.
struct file_read {
    std::size_t at = 0;
    int fd = -1;
    std::int64_t offset = 0;
    std::size_t length = 0;
};

}  // namespace core
