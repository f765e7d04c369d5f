// The monotonic clock every deadline is kept in.
#pragma once

#include <chrono>
#include <cstdint>

namespace core {

// Milliseconds of the monotonic clock: the time of every deadline a loop keeps.
inline std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace core
