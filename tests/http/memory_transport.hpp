// A transport that keeps what a connection writes in memory, with the room, failures and queue a test sets.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_stretch.hpp"
#include "core/unique_fd.hpp"
#include "net/session.hpp"
#include "net/transport.hpp"

namespace support {

class memory_transport final : public net::transport {
public:
    std::string written;          // every byte that went out, queued answers included once sent
    std::size_t room = SIZE_MAX;  // what sends may still take before the connection is full
    int failure = 0;              // once set, every send fails with this errno
    // Sends that go before failure is set to EPIPE, as when the peer goes away in the middle of an
    // answer: a test steps it through every send a case makes (a send the connection had no room
    // for does not count; a queued answer counts as one).
    std::size_t sends_before_failure = SIZE_MAX;
    bool queueing = false;        // small whole answers are queued, as with the event loop's batch
    bool shut = false;            // writing was shut down

    ssize_t send(std::string_view bytes, bool) override { return take(bytes); }
    ssize_t send_file(int file, std::int64_t offset, std::size_t length) override {
        std::string bytes(std::min(length, std::min<std::size_t>(room, 1 << 20)), '\0');
        ssize_t got = ::pread(file, bytes.data(), bytes.size(), offset);
        if (got < 0) return -1;
        bytes.resize(std::size_t(got));
        return got == 0 && length > 0 ? 0 : take(bytes);
    }
    int segment_size() override { return 0; }
    std::size_t queue_room(std::size_t) const override {
        return queueing && queued_.empty() ? net::transport::most_queued : 0;
    }
    void queue(std::string_view bytes, std::span<const core::file_read> reads,
               std::vector<core::unique_fd> files) override {
        queued_.push_back({std::string(bytes), {reads.begin(), reads.end()}});
        for (core::unique_fd& file : files) held_.push_back(std::move(file));
    }
    void shutdown_writing() override { shut = true; }
    void peer_name(char* out, std::size_t size) override {
        if (size == 0) return;
        std::size_t n = std::string_view("memory").copy(out, size - 1);
        out[n] = '\0';
    }

    bool has_queued() const { return !queued_.empty(); }
    // Sends what was queued, as the event loop's batch does when the round ends, and reports it.
    void send_queued(net::session& s) {
        std::string bytes;
        bool cut = false;
        for (const entry& e : queued_) {
            std::size_t copied = 0;
            for (const core::file_read& r : e.reads) {
                bytes.append(e.bytes, copied, r.at - copied);
                copied = r.at;
                std::string stretch(std::size_t(r.length), '\0');
                ssize_t got = ::pread(r.fd, stretch.data(), stretch.size(), r.offset);
                bytes.append(stretch, 0, std::size_t(std::max<ssize_t>(got, 0)));
                if (got != ssize_t(r.length)) cut = true;
                if (cut) break;
            }
            if (cut) break;
            bytes.append(e.bytes, copied);
        }
        queued_.clear();
        held_.clear();
        if (failure || !counted()) {
            s.on_queued_sent({}, failure, cut);
            return;
        }
        std::size_t sent = std::min(room, bytes.size());
        written.append(bytes, 0, sent);
        room -= room == SIZE_MAX ? 0 : sent;
        s.on_queued_sent(std::string_view(bytes).substr(sent), 0, cut);
    }

private:
    struct entry {
        std::string bytes;
        std::vector<core::file_read> reads;
    };

    ssize_t take(std::string_view bytes) {
        if (failure) {
            errno = failure;
            return -1;
        }
        if (room == 0) {
            errno = EAGAIN;
            return -1;
        }
        if (!counted()) {
            errno = failure;
            return -1;
        }
        std::size_t n = std::min(room, bytes.size());
        written.append(bytes.substr(0, n));
        if (room != SIZE_MAX) room -= n;
        return ssize_t(n);
    }

    // One more send goes, unless the sends before failure are used up: failure is set then.
    bool counted() {
        if (sends_before_failure == 0) {
            failure = EPIPE;
            return false;
        }
        if (sends_before_failure != SIZE_MAX) --sends_before_failure;
        return true;
    }

    std::vector<entry> queued_;
    std::vector<core::unique_fd> held_;  // the queued answers' files, closed once they went
};

}  // namespace support
