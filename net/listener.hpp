// The listening socket and the accept loop that hands connections to the event loops.
#pragma once
#include "net/layer.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/event_loop.hpp"
#include "net/session.hpp"
#include "core/unique_fd.hpp"

namespace net {

// accept4 for the accept loop: the connection non-blocking and closed on exec.
int accept_connection(int listener);

class server {
public:
    // Each event loop serves its connections with sessions of a factory `make_sessions` makes.
    explicit server(session_factory_maker make_sessions);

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
    session_factory_maker make_sessions_;
    accept_function accept_ = accept_connection;
    core::unique_fd listener_;
    std::string address_;
    core::unique_fd wake_;  // eventfd: stop() and drain() wake the accept loop
    int signals_ = -1;
    bool handed_over_ = false;  // the listener came from whoever started the process
    std::atomic<bool> stopping_{false};
    std::atomic<bool> draining_{false};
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
