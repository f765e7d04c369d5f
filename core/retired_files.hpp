// Descriptors of finished responses, closed together later, and opens that reclaim them when descriptors run out.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "core/unique_fd.hpp"

namespace core {

// One event loop's files of responses that have gone. Closing them a few rounds later, together,
// saves system calls (consecutive descriptors go in one close_range); but they must never cost a
// request its open, so every list is reachable from any thread (close_everywhere).
class retired_files {
public:
    // Files wait until this many have gathered or the first has waited this long.
    static constexpr std::size_t batch = 64;
    static constexpr std::int64_t delay_ms = 1;

    retired_files();
    ~retired_files();
    retired_files(const retired_files&) = delete;
    retired_files& operator=(const retired_files&) = delete;

    // Takes the descriptors in `fds` (left empty), whose responses have gone.
    void retire(std::vector<int>& fds);
    // When the oldest waiting file is due, or -1 when none waits.
    std::int64_t deadline() const;
    void close_all();

    // Closes the waiting files of every loop.
    static void close_everywhere();

private:
    // Called with the lock held, after files joined the list.
    void joined(bool none_waiting);
    void close_locked();

    mutable std::mutex lock_;
    std::vector<int> fds_;
    std::int64_t deadline_ = -1;
};

// openat(2) that, when the process or the system is out of descriptors, first closes the files
// that finished responses still hold and then tries once more.
unique_fd open_reclaiming(int dir, const char* path, int flags);

}  // namespace core
