// Small responses of many connections handed to the kernel together: one system call per round of ready sockets.
#include "net/send_batch.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace http {

send_batch::send_batch(io_ring& ring) : ring_(ring) {}

bool send_batch::add(int socket, std::string_view bytes, void* tag, std::span<const file_read> reads) {
    std::size_t total = bytes.size();
    for (const file_read& r : reads) total += r.length;
    if (total > capacity - used_) return false;
    if (!tags_.empty() && tags_.back() == tag) {
        sends_.back().length += total;
    } else {
        sends_.push_back({io_ring::operation::send, socket, arena_.get() + used_, total});
        tags_.push_back(tag);
    }
    std::size_t copied = 0;
    auto copy_up_to = [&](std::size_t end) {
        std::memcpy(arena_.get() + used_, bytes.data() + copied, end - copied);
        used_ += end - copied;
        copied = end;
    };
    for (const file_read& r : reads) {
        copy_up_to(r.at);
        reads_.push_back({io_ring::operation::read, r.fd, arena_.get() + used_, r.length, r.offset});
        read_send_.push_back(sends_.size() - 1);
        used_ += r.length;
    }
    copy_up_to(bytes.size());
    return true;
}

void send_batch::flush(const std::function<void(const result&)>& done) {
    if (sends_.empty()) return;
    cut_.assign(sends_.size(), 0);
    if (!reads_.empty()) {
        read_outcome_.resize(reads_.size());
        ring_.run(reads_, read_outcome_);
        // A file that shrank (or failed) since its answer was made: its send ends where the file
        // did, and nothing added after that for the same socket goes.
        for (std::size_t i = 0; i < reads_.size(); ++i) {
            int got = read_outcome_[i];
            if (got == int(reads_[i].length)) continue;
            std::size_t s = read_send_[i];
            if (cut_[s]) continue;
            cut_[s] = 1;
            sends_[s].length = std::size_t(reads_[i].data + std::max(got, 0) - sends_[s].data);
        }
    }
    outcome_.resize(sends_.size());
    ring_.run(sends_, outcome_);
    for (std::size_t i = 0; i < sends_.size(); ++i) {
        std::string_view bytes(sends_[i].data, sends_[i].length);
        int res = outcome_[i];
        if (res == -EAGAIN || res == -EINTR) res = 0;
        bool cut = cut_[i] != 0;
        done(res < 0 ? result{tags_[i], {}, -res, cut} : result{tags_[i], bytes.substr(std::size_t(res)), 0, cut});
    }
    sends_.clear();
    tags_.clear();
    reads_.clear();
    read_send_.clear();
    used_ = 0;
}

}  // namespace http
