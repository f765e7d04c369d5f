// Small responses of many connections handed to the kernel together: one system call per round of ready sockets.
#include "net/send_batch.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace net {

send_batch::send_batch(io_ring& ring) : ring_(ring) {}

bool send_batch::add(int socket, std::string_view bytes, std::span<const core::file_read> reads) {
    std::size_t total = bytes.size();
    for (const core::file_read& r : reads) total += std::size_t(r.length);
    if (total > capacity - used_) return false;
    // Everything this entry and its flush will need is reserved first: an add that fails for want
    // of memory leaves the batch as it was, and a flush never allocates.
    std::size_t sends = sends_.size() + 1, all_reads = reads_.size() + reads.size();
    sends_.reserve(sends);
    resent_.reserve(sends);
    send_at_.reserve(sends);
    cut_.reserve(sends);
    resent_outcome_.reserve(sends);
    reads_.reserve(all_reads);
    read_send_.reserve(all_reads);
    read_at_.reserve(all_reads);
    operations_.reserve(sends + all_reads);
    outcome_.reserve(sends + all_reads);
    sends_.push_back({io_ring::operation::send, socket, arena_.get() + used_, total});
    std::size_t copied = 0;
    auto copy_up_to = [&](std::size_t end) {
        std::memcpy(arena_.get() + used_, bytes.data() + copied, end - copied);
        used_ += end - copied;
        copied = end;
    };
    for (const core::file_read& r : reads) {
        copy_up_to(r.at);
        reads_.push_back({io_ring::operation::read, r.fd, arena_.get() + used_, std::size_t(r.length), r.offset});
        read_send_.push_back(sends_.size() - 1);
        used_ += std::size_t(r.length);
    }
    copy_up_to(bytes.size());
    return true;
}

void send_batch::flush(const std::function<void(const result&)>& done) {
    if (sends_.empty()) return;
    // Each send goes after the reads that fill it, chained: one system call for all, and a read
    // that comes up short cancels its send.
    operations_.clear();
    read_at_.clear();
    send_at_.clear();
    std::size_t next_read = 0;
    for (std::size_t s = 0; s < sends_.size(); ++s) {
        for (; next_read < reads_.size() && read_send_[next_read] == s; ++next_read) {
            read_at_.push_back(operations_.size());
            operations_.push_back(reads_[next_read]);
            operations_.back().link = io_ring::operation::if_whole;
        }
        send_at_.push_back(operations_.size());
        operations_.push_back(sends_[s]);
    }
    outcome_.resize(operations_.size());
    ring_.run(operations_, outcome_);
    // A file that shrank (or failed) since its answer was made: its send ends where the file
    // did, and nothing added after that for the same socket goes.
    cut_.assign(sends_.size(), 0);
    resent_.clear();
    for (std::size_t i = 0; i < reads_.size(); ++i) {
        int got = outcome_[read_at_[i]];
        if (got == int(reads_[i].length)) continue;
        std::size_t s = read_send_[i];
        if (cut_[s]) continue;
        cut_[s] = 1;
        sends_[s].length = std::size_t(reads_[i].data + std::max(got, 0) - sends_[s].data);
        resent_.push_back(sends_[s]);
    }
    if (!resent_.empty()) {
        resent_outcome_.resize(resent_.size());
        ring_.run(resent_, resent_outcome_);
    }
    for (std::size_t s = 0, r = 0; s < sends_.size(); ++s) {
        std::string_view bytes(sends_[s].data, sends_[s].length);
        int res = cut_[s] ? resent_outcome_[r++] : outcome_[send_at_[s]];
        if (res == -EAGAIN || res == -EINTR) res = 0;
        bool cut = cut_[s] != 0;
        done(res < 0 ? result{s, {}, -res, cut} : result{s, bytes.substr(std::size_t(res)), 0, cut});
    }
    sends_.clear();
    reads_.clear();
    read_send_.clear();
    used_ = 0;
}

}  // namespace net
