// A file descriptor with exactly one owner, closed when the owner goes away.
#pragma once

#include <unistd.h>

#include <utility>

namespace core {

// Holds a descriptor, or -1 for none, and closes it on destruction or replacement. Moving and
// release() leave -1 behind, so that only one owner closes it.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        // On self-assignment the exchange would empty `fd_` before reset() looked at it, leaving
        // the descriptor open with no owner.
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace core
