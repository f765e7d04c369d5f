// A stretch of an open file, and where one goes among bytes on their way out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace core {

// `length` bytes of the open file `fd` from `offset`.
struct file_stretch {
    int fd = -1;
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

// A stretch to be read into a response's bytes, where byte `at` of them would be.
struct file_read : file_stretch {
    std::size_t at = 0;
};

}  // namespace core
