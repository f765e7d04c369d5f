// Descriptors of finished responses, closed together later, and opens that reclaim them when descriptors run out.
#include "core/retired_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>

#include "core/clock.hpp"

namespace core {

namespace {

// Every loop's list, so that an open failing for want of descriptors can close them all.
std::mutex registry_lock;
std::vector<retired_files*> registry;

// Once descriptors have run short, files are closed as soon as their answer has gone, for this
// long: otherwise the other loops would keep filling their lists while one waits for a descriptor.
constexpr std::int64_t shortage_hold_ms = 1000;
std::atomic<std::int64_t> short_until_ms{0};


}  // namespace

retired_files::retired_files() {
    std::lock_guard guard(registry_lock);
    registry.push_back(this);
}

retired_files::~retired_files() {
    {
        std::lock_guard guard(registry_lock);
        std::erase(registry, this);
    }
    close_all();
}

void retired_files::retire(std::vector<int>& fds) {
    std::lock_guard guard(lock_);
    bool none_waiting = fds_.empty();
    try {
        fds_.insert(fds_.end(), fds.begin(), fds.end());
    } catch (const std::bad_alloc&) {
        for (int fd : fds) ::close(fd);  // no room to wait in: closed at once
        fds.clear();
        return;
    }
    fds.clear();
    joined(none_waiting);
}

void retired_files::joined(bool none_waiting) {
    if (fds_.empty()) return;
    std::int64_t now_ms = steady_ms();
    if (none_waiting) deadline_ = now_ms + delay_ms;
    if (fds_.size() >= batch || now_ms < short_until_ms.load(std::memory_order_relaxed)) close_locked();
}

std::int64_t retired_files::deadline() const {
    std::lock_guard guard(lock_);
    return deadline_;
}

void retired_files::close_all() {
    std::lock_guard guard(lock_);
    close_locked();
}

void retired_files::close_locked() {
    std::sort(fds_.begin(), fds_.end());
    for (std::size_t i = 0; i < fds_.size();) {
        std::size_t j = i + 1;
        while (j < fds_.size() && fds_[j] == fds_[j - 1] + 1) ++j;
        // Every number of the run is a descriptor of this list, so the range holds nothing else.
        if (j - i == 1 || ::close_range(unsigned(fds_[i]), unsigned(fds_[j - 1]), 0) != 0)
            for (std::size_t k = i; k < j; ++k) ::close(fds_[k]);
        i = j;
    }
    fds_.clear();
    deadline_ = -1;
}

void retired_files::close_everywhere() {
    std::lock_guard guard(registry_lock);
    for (retired_files* list : registry) {
        std::lock_guard inner(list->lock_);
        list->close_locked();
    }
}

unique_fd open_reclaiming(int dir, const char* path, int flags) {
    int fd = ::openat(dir, path, flags);
    // Another loop may take the descriptors freed here before the open is tried again: a few tries.
    for (int attempt = 0; attempt < 3 && fd < 0 && (errno == EMFILE || errno == ENFILE); ++attempt) {
        short_until_ms.store(steady_ms() + shortage_hold_ms, std::memory_order_relaxed);
        retired_files::close_everywhere();
        fd = ::openat(dir, path, flags);
    }
    return unique_fd(fd);
}

}  // namespace core
