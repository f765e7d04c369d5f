// The listening socket and the accept loop that hands connections to the event loops.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/event_loop.hpp"
#include "http/router.hpp"
#include "core/unique_fd.hpp"

namespace net {

// accept4 for the accept loop: the connection non-blocking and closed on exec.
int accept_connection(int listener);

class server {
public:
    explicit server(const http::router& r) : router_(r) {}

    // Opens the listener on "host:port"; an empty host means every local address, IPv4 and IPv6.
    // Returns an empty string, or the failure as "listen ADDRESS: reason".
    std::string listen(std::string_view address);
    // The port the listener is bound to (useful after listening on port 0).
    std::uint16_t port() const;
    // Runs the accept loop on the calling thread, serving connections on one event loop per usable
    // CPU. Returns the failure that ended it, or an empty string after stop().
    std::string serve();
    // Makes serve() return; callable from any thread.
    void stop();

    // Takes the next connection off the listening socket: a non-blocking descriptor, or -1 with
    // errno set. Tests put failures in place of accept_connection; set it before serve().
    using accept_function = std::function<int(int listener)>;
    void set_accept(accept_function accept) { accept_ = std::move(accept); }

private:
    const http::router& router_;
    accept_function accept_ = accept_connection;
    core::unique_fd listener_;
    std::string address_;
    std::atomic<bool> stopping_{false};
};

// Listens on `address` and serves with `r` until accepting fails for good; returns that failure.
std::string listen_and_serve(std::string_view address, const http::router& r);

// How an accept pause is written in the log: "5ms", "640ms", "1s".
std::string format_pause(std::int64_t milliseconds);

}  // namespace net
