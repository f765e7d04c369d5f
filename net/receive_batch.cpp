// Reads of many ready sockets handed to the kernel together: one system call per round of ready sockets.
#include "net/receive_batch.hpp"

namespace net {

receive_batch::receive_batch(io_ring& ring) : ring_(ring) {
    reads_.reserve(slots);
    outcome_.reserve(slots);
}

void receive_batch::clear() {
    reads_.clear();
    outcome_.clear();
}

int receive_batch::add(int socket) {
    if (reads_.size() == slots) return -1;
    reads_.push_back({io_ring::operation::receive, socket, arena_.get() + reads_.size() * slot_size, slot_size});
    return int(reads_.size() - 1);
}

void receive_batch::run() {
    outcome_.resize(reads_.size());
    ring_.run(reads_, outcome_);
}

receive_batch::received receive_batch::result(int slot) const {
    int res = outcome_[std::size_t(slot)];
    if (res < 0) return {{}, -res};
    return {{reads_[std::size_t(slot)].data, std::size_t(res)}, 0};
}

}  // namespace net
