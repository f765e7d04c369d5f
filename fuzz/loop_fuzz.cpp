// Fuzzes the event loop with real connections: clients on socket pairs send pipelined requests, read
// slowly or not at all, end their side and vanish, while the loop's own thread serves them.
//
// The input is a script. Its first byte sets up the loop: bits 0-1 give the number of buffers its
// connections share for input (2 << n: a few clients sending at once run out of them), bit 2 makes
// it wait for readiness, as where the kernel has no completion ring. Each step then takes one byte:
// its low three bits choose the action and the rest a parameter p, for the client the script is on
// (there is none until one connects).
//   0 another client connects (at most max_clients), and the script goes on with it; p bit 0: the
//     served end's send buffer is the smallest (the server's sends fall short), bit 1: the
//     client's is (its requests arrive in pieces);
//   1 the client sends the (n + 1) bytes after the next byte n, (p + 1) times over;
//   2 the client reads up to p * 1024 bytes of what waits for it (p = 0: all of it);
//   3 the client ends its side, once what it has not sent yet has gone;
//   4 the client closes its end at once, whatever it has not read (a reset);
//   5 the script waits up to 1 ms for something to arrive at any client;
//   6 the script goes on with client p % 8, in the order they connected;
//   7 the client sends (p / 4 + 1) requests for file p % 4 of the tree (a.txt, big.bin, a listing,
//     an index page) in one go.
// What a client sends beyond the room in its socket goes as room appears. After the script every
// client sends the rest, ends its side and reads until its connection ends; when no byte moves for
// stall_ms, a connection is stuck, which fails the run. Each client must then have received exactly what a
// connection answers to the bytes it sent when they come in one piece, or a prefix of that if the
// client closed early.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "served_tree.hpp"
#include "core/clock.hpp"
#include "http/connection.hpp"
#include "http/http_date.hpp"
#include "net/completion_ring.hpp"
#include "net/event_loop.hpp"
#include "server/server.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t npos = std::string_view::npos;

constexpr std::size_t max_clients = 8;
// Long enough for a loaded machine: a stuck connection never moves again.
constexpr std::int64_t stall_ms = 5000;

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

constexpr std::string_view canned_targets[] = {"a.txt", "big.bin", "d/", "i/"};

// Takes every byte, reading files with pread: what a connection answers when nothing holds it up.
struct capture final : net::transport {
    std::string out;

    ssize_t send(std::string_view bytes, bool) override {
        out.append(bytes);
        return ssize_t(bytes.size());
    }
    ssize_t send_file(int file, std::int64_t offset, std::size_t length) override {
        char buf[65536];
        ssize_t n = ::pread(file, buf, std::min(length, sizeof buf), offset);
        if (n > 0) out.append(buf, std::size_t(n));
        return n;
    }
    int segment_size() override { return 0; }
    std::size_t queue_room(std::size_t) const override { return 0; }
    void queue(std::string_view, std::span<const core::file_read>, std::vector<core::unique_fd>) override {
        net::refuse_queued_answer();
    }
    void shutdown_writing() override {}
    void peer_name(char* out, std::size_t size) override { std::snprintf(out, size, "reference"); }
};

// What a connection sends when `input` arrives in one piece and then ends.
std::string answers_to(std::string_view input, const http::router& routes) {
    core::retired_files retired;
    http::connection_context ctx(routes, retired, std::make_unique<hello_buffers>());
    capture out;
    http::connection conn(out, ctx);
    bool fed = input.empty();
    bool ended = false;
    while (!conn.ended()) {
        if (conn.wants_output()) {
            conn.on_writable();
        } else if (conn.wants_input() && !fed) {
            fed = true;
            conn.on_input(input);
        } else if (conn.wants_input() && !ended) {
            ended = true;
            conn.on_end_of_input();
        } else {
            break;
        }
    }
    return std::move(out.out);
}

constexpr std::string_view continue_100 = "HTTP/1.1 100 Continue\r\n\r\n";

// Without what two runs of the same requests may differ in: each answer's Date, and whether an
// interim 100 Continue went out (only while its body had not arrived). Output `cut` anywhere also
// loses a 100 Continue it ends inside.
std::string comparable(std::string s, bool cut) {
    for (std::size_t at = s.find(continue_100); at != npos; at = s.find(continue_100, at))
        s.erase(at, continue_100.size());
    constexpr std::string_view date = "\r\nDate: ";
    for (std::size_t at = s.find(date); at != npos; at = s.find(date, at + 1)) {
        std::size_t value = at + date.size();
        std::size_t length = std::min(http::http_date_length, s.size() - value);
        s.replace(value, length, length, '*');
    }
    if (cut) {
        for (std::size_t k = continue_100.size() - 1; k > 0; --k) {
            if (s.ends_with(continue_100.substr(0, k))) {
                s.resize(s.size() - k);
                break;
            }
        }
    }
    return s;
}

// One client: its end of a socket pair, whose other end the loop serves.
struct peer {
    int fd = -1;        // -1 once closed
    bool reset = false;  // closed before the server's side ended
    bool ending = false;  // its side ends once `unsent` has gone
    bool ended = false;   // and it has
    bool server_ended = false;  // end of stream (or a reset) read: the connection has gone
    std::string sent;
    std::string unsent;
    std::string received;

    // Sends what waits, as far as the socket takes it; true if a byte went.
    bool flush() {
        bool moved = false;
        while (!unsent.empty()) {
            ssize_t n = ::send(fd, unsent.data(), unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent.append(unsent, 0, std::size_t(n));
                unsent.erase(0, std::size_t(n));
                moved = true;
            } else if (errno == EAGAIN) {
                return moved;
            } else if (errno != EINTR) {
                unsent.clear();  // the server has closed: nothing more arrives
            }
        }
        if (ending && !ended) {
            ::shutdown(fd, SHUT_WR);
            ended = true;
        }
        return moved;
    }
    void send(std::string_view bytes, std::size_t times) {
        if (ending) return;
        for (std::size_t i = 0; i < times; ++i) unsent.append(bytes);
        flush();
    }
    // Reads up to `most` bytes of what waits; true if a byte, or the end, came.
    bool receive(std::size_t most) {
        char buf[16384];
        bool moved = false;
        while (most > 0 && !server_ended) {
            ssize_t n = ::recv(fd, buf, std::min(most, sizeof buf), MSG_DONTWAIT);
            if (n > 0) {
                received.append(buf, std::size_t(n));
                most -= std::size_t(n);
            } else if (n < 0 && errno == EAGAIN) {
                break;
            } else if (n == 0 || errno != EINTR) {
                server_ended = true;  // what was sent before a reset is read before the reset
            }
            moved = true;
        }
        return moved;
    }
    void close() {
        ::close(fd);
        fd = -1;
    }
};

// Waits up to `ms` for input (and room, where a client has more to send) at the open clients.
void wait_for_clients(std::vector<peer>& peers, int ms) {
    std::vector<pollfd> fds;
    for (peer& k : peers)
        if (k.fd >= 0 && !k.server_ended) fds.push_back({k.fd, short(POLLIN | (k.unsent.empty() ? 0 : POLLOUT)), 0});
    ::poll(fds.data(), fds.size(), ms);
}

int refuse_ring(unsigned, io_uring_params*) {
    errno = ENOSYS;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const http::router& routes = serving_router("/tmp/loop-fuzz-XXXXXX");
    std::string_view script(reinterpret_cast<const char*>(data), size);
    const std::uint8_t setup = script.empty() ? 0 : std::uint8_t(script[0]);
    if (!script.empty()) script.remove_prefix(1);
    const unsigned shared_buffers = 2u << (setup & 3);
    const auto open_ring = net::completion_ring::setup;
    if (setup & 4) net::completion_ring::setup = refuse_ring;

    const std::size_t descriptors_before = open_descriptors();
    std::vector<peer> peers;
    {
        net::event_loop loop(hello_sessions(routes), shared_buffers);
        std::size_t on = 0;  // the client the script is on
        auto current = [&]() -> peer* {
            return on < peers.size() && peers[on].fd >= 0 ? &peers[on] : nullptr;
        };
        auto connect = [&](unsigned p) {
            if (peers.size() == max_clients) return;
            int pair[2];
            CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0);
            int smallest = 0;  // raised to the kernel's least
            if (p & 1) ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
            if (p & 2) ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
            loop.adopt(pair[0]);
            peers.push_back(peer{.fd = pair[1]});
            on = peers.size() - 1;
        };

        for (std::size_t i = 0; i < script.size();) {
            const std::uint8_t step = std::uint8_t(script[i++]);
            const unsigned p = step >> 3;
            peer* k = current();
            switch (step & 7) {
            case 0:
                connect(p);
                break;
            case 1: {
                std::size_t n = i < script.size() ? std::uint8_t(script[i++]) + 1u : 0;
                std::string_view piece = script.substr(i, n);
                i += piece.size();
                if (k && !piece.empty()) k->send(piece, p + 1);
                break;
            }
            case 2:
                if (k) k->receive(p == 0 ? SIZE_MAX : p * 1024);
                break;
            case 3:
                if (k) {
                    k->ending = true;
                    k->flush();
                }
                break;
            case 4:
                if (k) {
                    k->reset = !k->server_ended;
                    k->close();
                }
                break;
            case 5:
                wait_for_clients(peers, 1);
                break;
            case 6:
                on = p % max_clients;
                break;
            case 7:
                if (k) {
                    std::string request = "GET /files/" + std::string(canned_targets[p % 4]) + " HTTP/1.1\r\nHost: fuzz\r\n\r\n";
                    k->send(request, p / 4 + 1);
                }
                break;
            }
            // What waited for room goes as the server reads.
            for (peer& c : peers)
                if (c.fd >= 0) c.flush();
        }

        // Every client sends the rest, ends its side and reads until the server's side ends.
        for (peer& k : peers) {
            if (k.fd < 0) continue;
            k.ending = true;
            k.flush();
        }
        for (std::int64_t last_moved = core::steady_ms();;) {
            bool open = false;
            bool moved = false;
            for (peer& k : peers) {
                if (k.fd < 0 || k.server_ended) continue;
                open = true;
                moved |= k.receive(SIZE_MAX);
                moved |= k.flush();
            }
            if (!open) break;
            if (moved) last_moved = core::steady_ms();
            // Its client has ended its side and reads all: the connection must answer and end.
            CHECK(core::steady_ms() - last_moved < stall_ms);
            if (!moved) wait_for_clients(peers, 50);
        }
        for (peer& k : peers) {
            if (k.fd >= 0) k.close();
            std::string expected = comparable(answers_to(k.sent, routes), false);
            std::string got = comparable(std::move(k.received), k.reset);
            if (k.reset) {
                CHECK(std::string_view(expected).starts_with(got));
            } else {
                CHECK(got == expected);
            }
        }
    }
    net::completion_ring::setup = open_ring;
    // The loop and its connections are gone: its epoll, eventfd and rings, and every socket and
    // file it served, are closed.
    CHECK(open_descriptors() == descriptors_before);
    return 0;
}
