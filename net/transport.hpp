// How a session writes to its connection: at once, or queued with the round's other answers.
#pragma once
#include "net/layer.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/file_stretch.hpp"
#include "core/unique_fd.hpp"

namespace net {

class transport {
public:
    // Answers smaller than this can be queued.
    static constexpr std::size_t most_queued = 64 * 1024;

    virtual ~transport() = default;

    // Writes as much of `bytes` as the connection takes now: the count, or -1 with errno set (EAGAIN
    // when there is no room). `more`: further bytes follow at once.
    virtual ssize_t send(std::string_view bytes, bool more) = 0;
    // Writes up to `length` bytes of `file` from `offset` straight from the file: the count (0 when
    // the file ends there), or -1 with errno set.
    virtual ssize_t send_file(int file, std::int64_t offset, std::size_t length) = 0;
    // The size of the connection's segments, or 0 when unknown.
    virtual int segment_size() = 0;
    // A whole answer that reads from `files` files, and is smaller than this, can be queued now to
    // go with the round's others. At most most_queued; 0 when none can (the session sends it itself).
    virtual std::size_t queue_room(std::size_t files) const = 0;
    // Takes a whole answer smaller than the room just given: `bytes`, with the stretches of `reads`
    // read into place from `files` when it goes. The files are held until then and closed after;
    // what became of the answer is reported through session::on_queued_sent, after the session's
    // turn. Throws std::logic_error, taking nothing, when the answer is larger than the room.
    virtual void queue(std::string_view bytes, std::span<const core::file_read> reads,
                       std::vector<core::unique_fd> files) = 0;
    // No more is written: the peer sees the end of stream once what was written has arrived.
    virtual void shutdown_writing() = 0;
    // The peer's address as "host:port" in `out` (at most `size` bytes, NUL-terminated), for the log.
    virtual void peer_name(char* out, std::size_t size) = 0;
};

// What queue throws for an answer larger than the room it was given.
[[noreturn]] void refuse_queued_answer();

// Writes straight to a connected, non-blocking socket, which it does not own; queues nothing.
class socket_transport : public transport {
public:
    explicit socket_transport(int socket) : socket_(socket) {}

    int socket() const { return socket_; }
    ssize_t send(std::string_view bytes, bool more) override;
    ssize_t send_file(int file, std::int64_t offset, std::size_t length) override;
    int segment_size() override;
    std::size_t queue_room(std::size_t) const override { return 0; }
    void queue(std::string_view bytes, std::span<const core::file_read> reads,
               std::vector<core::unique_fd> files) override;
    void shutdown_writing() override;
    void peer_name(char* out, std::size_t size) override;

private:
    int socket_;
};

}  // namespace net
