// The listening socket and the accept loop that hands connections to the event loops.
#pragma once
#include "net/layer.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/event_loop.hpp"
#include "net/session.hpp"
#include "core/unique_fd.hpp"

namespace net {

// accept4 for the accept loop: the connection non-blocking and closed on exec.
int accept_connection(int listener);

// Opens or takes over the listener and runs the accept loop, which hands each connection to one of
// the event loops in turn.
class acceptor {
public:
    // Each event loop serves its connections with sessions of a factory `make_sessions` makes.
    explicit acceptor(session_factory_maker make_sessions);

    // Opens the listener on "host:port"; an empty host means every local address, IPv4 and IPv6.
    // Returns an empty string, or the failure as "listen ADDRESS: reason".
    std::string listen(std::string_view address);
    // Serves on `listener`, a listening TCP socket that whoever started the process opened.
    void use_listener(core::unique_fd listener);
    // The port the listener is bound to (useful after listening on port 0).
    std::uint16_t port() const;
    // Runs the accept loop on the calling thread, serving connections on one event loop per usable
    // CPU. Returns the failure that ended it, or an empty string after stop() or a finished drain.
    std::string serve();
    // Makes serve() return; callable from any thread.
    void stop();
    // Stops accepting at once and lets the open connections finish (event_loop::drain): serve()
    // returns when the last has gone. Callable from any thread.
    void drain();
    // `signals` is a signalfd for SIGTERM and SIGINT, which serve() watches: the first signal
    // drains, one during the drain ends the process as an unhandled signal would. Set before serve().
    void watch_signals(int signals) { signals_ = signals; }

    // Takes the next connection off the listening socket: a non-blocking descriptor, or -1 with
    // errno set. Tests put failures in place of accept_connection; set it before serve().
    using accept_function = std::function<int(int listener)>;
    void set_accept(accept_function accept) { accept_ = std::move(accept); }

private:
    // Where the accept loop stands. A drain leads from accepting through draining the queue (when
    // connections wait in it) to drained; a transient accept failure pauses accepting or draining
    // the queue, and the pause goes back to the state it interrupted.
    enum class state {
        accepting,       // waits for connections and hands them out
        paused,          // after a transient failure: the listener is left alone for the pause
        draining_queue,  // takes, without waiting, the connections queued when the drain began
        drained,         // the listener is closed; the event loops finish their connections
    };
    // What the loop waits for besides wakes and signals: a connection, and for how long.
    struct awaited {
        bool connection;
        int timeout_ms;  // -1: no limit
    };

    std::string run();
    awaited next_wait() const;
    // Moves the loop on after a wait; returns what serve() returns once it ends.
    std::optional<std::string> step(bool connection_waiting);
    std::optional<std::string> take_connection();
    std::optional<std::string> failed_accept(int error);
    void pause(int error);
    void begin_drain();
    std::optional<std::string> take_queued();
    void close_listener();
    void drain_loops();
    std::optional<std::string> end_when_loops_drained() const;
    void take_signal();
    void clear_wake();

    session_factory_maker make_sessions_;
    accept_function accept_ = accept_connection;
    core::unique_fd listener_;
    std::string address_;
    core::unique_fd wake_;  // eventfd: stop(), drain() and drained loops wake the accept loop
    int signals_ = -1;
    bool handed_over_ = false;  // the listener came from whoever started the process
    std::atomic<bool> stopping_{false};
    std::atomic<bool> draining_{false};

    // The accept loop's own, while serve() runs.
    std::vector<std::unique_ptr<event_loop>> loops_;
    std::size_t next_loop_ = 0;  // the one the next connection goes to
    state state_ = state::accepting;
    state resumes_ = state::accepting;  // what a pause goes back to
    std::int64_t pause_ms_ = 0;
    // Draining the queue: the connections still to be taken off it, SIZE_MAX while the kernel does
    // not say (then taken until it is empty).
    std::size_t queued_ = 0;
};

// Socket activation: when LISTEN_PID is this process and LISTEN_FDS is 1, descriptor 3 is the
// listening socket that a service manager opened for it, and `listener` takes it; otherwise
// `listener` stays empty. Returns an empty string, or why descriptor 3 cannot be served on. The
// variables (LISTEN_FDNAMES too) are removed from the environment either way, for children's sake.
std::string take_inherited_listener(core::unique_fd& listener);

// Serves sessions of `make_sessions`' factories on the listener a service manager handed over, or else on one opened on
// `address`, until accepting fails for good (that failure is returned) or SIGTERM or SIGINT has
// drained the server (an empty string).
std::string listen_and_serve(std::string_view address, session_factory_maker make_sessions);

// How an accept pause is written in the log: "5ms", "640ms", "1s".
std::string format_pause(std::int64_t milliseconds);

}  // namespace net
