// Small responses of many connections handed to the kernel together: one system call per round of ready sockets.
#pragma once
#include "net/layer.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/file_stretch.hpp"
#include "net/io_ring.hpp"

namespace net {

class send_batch {
public:
    explicit send_batch(io_ring& ring);

    // Room for a round of responses.
    static constexpr std::size_t capacity = 512 * 1024;

    bool empty() const { return sends_.empty(); }
    // How many more bytes (of answers and of their files' stretches) it takes before a flush.
    std::size_t room() const { return capacity - used_; }
    // Copies `bytes` to go out on `socket` with the next flush as one send, the entry numbered by the
    // order of adding (from 0 after each flush). The sends of a flush go in no set order: a socket
    // has at most one entry per flush. With the stretches of files in `reads` (in order of
    // where they go) read into place when the batch is flushed: their files must stay open until
    // then. False, and nothing added, when they do not fit in the room left.
    bool add(int socket, std::string_view bytes, std::span<const core::file_read> reads = {});

    struct result {
        std::size_t entry;        // which add this send was
        std::string_view unsent;  // what the socket had no room for (valid only during the call)
        int error;                // errno of a failed send, or 0
        bool cut_short;           // a file gave less than its stretch: the bytes end where it stopped
    };
    // Reads the files, then sends everything added, without waiting for any socket, and reports
    // each send; the batch is then empty.
    void flush(const std::function<void(const result&)>& done);

private:
    io_ring& ring_;
    std::unique_ptr<char[]> arena_{new char[capacity]};
    std::size_t used_ = 0;
    std::vector<io_ring::operation> sends_;
    std::vector<io_ring::operation> reads_;
    std::vector<std::size_t> read_send_;  // per read: the send it fills
    // A flush's chains of reads and sends, where each read and send is among them, and what each gave.
    std::vector<io_ring::operation> operations_;
    std::vector<std::size_t> read_at_;
    std::vector<std::size_t> send_at_;
    std::vector<int> outcome_;
    std::vector<char> cut_;  // per send: a read into it came up short
    // The sends cut short, sent again without their cancelled tail, and what each gave.
    std::vector<io_ring::operation> resent_;
    std::vector<int> resent_outcome_;
};

}  // namespace net
