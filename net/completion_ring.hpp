// The ring an event loop waits on where the kernel can: sockets' input arrives as completions into buffers the loop's connections share.
#pragma once
#include "net/layer.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/unique_fd.hpp"
#include "net/ring_mapping.hpp"


namespace net {

// One thread submits and waits (the thread that opens it). Operations are queued, and handed to
// the kernel by the next wait, in the same system call that waits for their completions: a turn of
// the loop costs one call. Each completion carries the tag its operation was given.
class completion_ring {
public:
    // What one completion of a receive holds at most.
    static constexpr std::size_t buffer_size = 4096;
    static constexpr unsigned default_buffers = 512;

    // Null where the kernel cannot receive into shared buffers until told to stop (before Linux
    // 6.0, or io_uring refused). `buffers`: how many the connections share, a power of two.
    static std::unique_ptr<completion_ring> open(unsigned buffers = default_buffers);
    ~completion_ring();
    completion_ring(const completion_ring&) = delete;
    completion_ring& operator=(const completion_ring&) = delete;

    // Receives from `socket` once it has input, into a free shared buffer: one completion, with the
    // bytes, the end of stream (0), an error, -ENOBUFS where input came and no buffer was free, or
    // -ECANCELED.
    // (One receive at a time, started again for the next input: one left waiting on the socket
    // between completions missed the peer's end after a short first piece on Linux 6.18.)
    void receive(int socket, std::uint64_t tag);
    // Completes when `fd` is ready for `events` (poll(2) bits); again and again while `repeat`,
    // until cancelled.
    void poll(int fd, unsigned events, bool repeat, std::uint64_t tag);
    // Cancels the operations tagged `target`; its own completion is tagged `tag`.
    void cancel(std::uint64_t target, std::uint64_t tag);
    // Cancels every operation on `fd`; its own completion is tagged `tag`.
    void cancel_all(int fd, std::uint64_t tag);

    struct completion {
        std::uint64_t tag;
        int result;  // as the operation's system call returns it, or -errno
        int buffer;  // the shared buffer the bytes went to, or -1
        bool more;   // the operation goes on: more completions will come
    };
    // Hands every queued operation to the kernel and waits until at least one completion has come
    // or `timeout_ms` has passed (-1: no limit; 0: takes what has come, without waiting). The
    // completions stay valid until the next wait.
    std::span<const completion> wait(int timeout_ms);

    // The bytes a completion put in `buffer`; valid until the buffer is given back.
    std::string_view bytes(int buffer, std::size_t length) const {
        return {buffers_.get() + std::size_t(buffer) * buffer_size, length};
    }
    // The buffer's bytes have been used: it can take input again.
    void give_back(int buffer);
    unsigned buffers() const { return buffer_count_; }

    // io_uring_setup(2) as the ring calls it; tests replace it to refuse the ring.
    static int (*setup)(unsigned entries, io_uring_params* params);

private:
    completion_ring() = default;
    // A free submission entry, handing the full ring to the kernel first when it has none.
    io_uring_sqe& next_entry();
    // `timeout_ms` -1: no limit.
    long enter(unsigned to_submit, unsigned min_complete, int timeout_ms);
    // Appends what the completion queue holds to completions_.
    void take_completions();

    core::unique_fd ring_;
    ring_mapping map_;
    unsigned sq_local_tail_ = 0;
    // The shared buffers and the ring through which they are given to the kernel (kept mapped
    // until the ring's descriptor is closed, after which the kernel no longer writes to them).
    std::unique_ptr<char[]> buffers_;
    void* buffer_ring_ = nullptr;
    std::size_t buffer_ring_size_ = 0;
    unsigned buffer_count_ = 0;
    std::uint16_t buffer_tail_ = 0;
    std::size_t in_flight_ = 0;  // receives and polls that may complete again
    std::vector<completion> completions_;
};

}  // namespace net
