// Small responses of many connections handed to the kernel together: one io_uring_enter per round of ready sockets.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/unique_fd.hpp"

namespace http {

class send_batch {
public:
    // Null where the kernel offers no io_uring (too old, disabled, or filtered away): responses are
    // then sent one system call each.
    static std::unique_ptr<send_batch> open();
    ~send_batch();
    send_batch(const send_batch&) = delete;
    send_batch& operator=(const send_batch&) = delete;

    // A response this large or larger is sent on its own.
    static constexpr std::size_t max_bytes = 64 * 1024;
    // Room for a round of responses.
    static constexpr std::size_t capacity = 512 * 1024;

    bool empty() const { return sends_.empty(); }
    // Copies `bytes` to go out on `socket` with the next flush; bytes added for the same tag one
    // after another go out as one send. False when the batch is full: flush, then add again.
    bool add(int socket, std::string_view bytes, void* tag);

    struct result {
        void* tag;
        std::string_view unsent;  // what the socket had no room for (valid only during the call)
        int error;                // errno of a failed send, or 0
    };
    // Sends everything added in one system call and reports each send; the batch is then empty.
    // Every send is non-blocking and finishes within the call.
    void flush(const std::function<void(const result&)>& done);

private:
    struct pending {
        int socket;
        void* tag;
        std::size_t at;
        std::size_t length;
    };
    send_batch() = default;

    unique_fd ring_;
    void* rings_ = nullptr;  // submission and completion rings, one mapping
    std::size_t rings_size_ = 0;
    void* sqes_ = nullptr;
    std::size_t sqes_size_ = 0;
    unsigned entries_ = 0;
    unsigned* sq_tail_ = nullptr;
    unsigned* sq_array_ = nullptr;
    unsigned sq_mask_ = 0;
    unsigned* cq_head_ = nullptr;
    unsigned* cq_tail_ = nullptr;
    unsigned cq_mask_ = 0;
    void* cqes_ = nullptr;

    bool broken_ = false;

    std::string bytes_;
    std::vector<pending> sends_;
    std::vector<int> outcome_;
};

}  // namespace http
