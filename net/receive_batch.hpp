// Reads of many ready sockets handed to the kernel together: one system call per round of ready sockets.
#pragma once
#include "net/layer.hpp"

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "net/io_ring.hpp"

namespace net {

class receive_batch {
public:
    explicit receive_batch(io_ring& ring);

    // One read of a socket takes at most this much; a request head usually fits many times over.
    static constexpr std::size_t slot_size = 4096;
    static constexpr std::size_t slots = 256;

    // Starts a new round: every slot is free again.
    void clear();
    // Reserves a slot that reads `socket` at the next run; -1 when every slot is taken.
    int add(int socket);
    // Reads every socket added since the last clear, without waiting for any.
    void run();
    // What the run read into `slot`: its bytes, or the errno of the read (EAGAIN when nothing
    // was there). Empty bytes without an error mean the end of the stream.
    struct received {
        std::string_view bytes;
        int error;
    };
    received result(int slot) const;

private:
    io_ring& ring_;
    // Touched only as far as the reads of a round fill it.
    std::unique_ptr<char[]> arena_{new char[slots * slot_size]};
    std::vector<io_ring::operation> reads_;
    std::vector<int> outcome_;
};

}  // namespace net
