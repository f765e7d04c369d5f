// Small responses of many connections handed to the kernel together: one system call per round of ready sockets.
#include "net/send_batch.hpp"

#include <cerrno>
#include <cstring>

namespace http {

send_batch::send_batch(io_ring& ring) : ring_(ring) {}

bool send_batch::add(int socket, std::string_view bytes, void* tag) {
    if (bytes.size() > capacity - used_) return false;
    if (!tags_.empty() && tags_.back() == tag) {
        sends_.back().length += bytes.size();
    } else {
        sends_.push_back({true, socket, arena_.get() + used_, bytes.size()});
        tags_.push_back(tag);
    }
    std::memcpy(arena_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return true;
}

void send_batch::flush(const std::function<void(const result&)>& done) {
    if (sends_.empty()) return;
    outcome_.resize(sends_.size());
    ring_.run(sends_, outcome_);
    for (std::size_t i = 0; i < sends_.size(); ++i) {
        std::string_view bytes(sends_[i].data, sends_[i].length);
        int res = outcome_[i];
        if (res == -EAGAIN || res == -EINTR) res = 0;
        done(res < 0 ? result{tags_[i], {}, -res} : result{tags_[i], bytes.substr(std::size_t(res)), 0});
    }
    sends_.clear();
    tags_.clear();
    used_ = 0;
}

}  // namespace http
