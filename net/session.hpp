// What the event loop serves on each connection: a state machine fed input and room to write.
#pragma once
#include "net/layer.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/retired_files.hpp"
#include "net/io_ring.hpp"
#include "net/transport.hpp"

namespace net {

class session {
public:
    virtual ~session() = default;

    // Bytes that arrived.
    virtual void on_input(std::string_view bytes) = 0;
    // The round's reads, done together before any session was served, gave it `input`, which it
    // is fed first this round: it may plan work for it now, which its factory's round_read does
    // for the whole round together.
    virtual void read_ahead(std::string_view input) { (void)input; }
    // The peer has ended its side: nothing more will arrive.
    virtual void on_end_of_input() = 0;
    // The socket has room to write (or a turn was asked for: see wants_output).
    virtual void on_writable() = 0;
    // What became of an answer the transport queued: sent whole, `unsent` left over (valid only
    // during the call), or an error; `cut_short` when a file gave less than the answer announced
    // (the bytes end there). Comes between sessions' turns: never in the middle of this session's
    // work nor of another's, so a session's calls never nest in those of another.
    virtual void on_queued_sent(std::string_view unsent, int error, bool cut_short) = 0;
    // The socket failed, or the deadline has passed: the session ends. An answer already queued
    // still goes; what becomes of it no longer matters.
    virtual void abandon() = 0;

    // What it waits for. Input: the socket is read and fed. Output: room to write is offered, and
    // offered again at once after a turn it yielded to other connections.
    virtual bool wants_input() const = 0;
    virtual bool wants_output() const = 0;
    virtual bool yielded() const = 0;
    // Done: its socket can go once nothing queued refers to it.
    virtual bool ended() const = 0;
    // The steady_ms time at which it is abandoned if it has not ended by then, or -1. Once set, it
    // stays.
    virtual std::int64_t deadline() const = 0;
    // How much input that arrived earlier is kept, waiting to be handled.
    virtual std::size_t buffered_input() const = 0;

    // The server is shutting down: the answer under way is the last.
    virtual void close_after_answer() = 0;
    // Between requests with nothing of the next one read: what a draining server closes at once.
    virtual bool idle() const = 0;
};

// Makes the sessions of one event loop, on that loop's thread; whatever they share lives here.
class session_factory {
public:
    virtual ~session_factory() = default;
    virtual std::unique_ptr<session> make(transport& t) = 0;

    // Every session the round's reads gave input to has been told (session::read_ahead), and none
    // has been fed yet: the work they planned is done now, together.
    virtual void round_read() {}
    // The round's work is done: what was prepared for it and not used goes.
    virtual void round_ended() {}
};

// Makes the factory of each event loop, given the list its answers' files are retired to and the
// loop's ring (null where there is none), which outlives the factory.
using session_factory_maker =
    std::function<std::unique_ptr<session_factory>(core::retired_files& retired, io_ring* ring)>;

}  // namespace net
