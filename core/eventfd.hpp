// Waking a thread that waits on an eventfd.
#pragma once

#include <unistd.h>

#include <cstdint>

namespace core {

// Adds one to the eventfd `fd`. It cannot fail in a way the caller could act on: a full counter
// already wakes the reader.
inline void signal_eventfd(int fd) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

}  // namespace core
