// A floor for per-request CPU: one epoll loop that answers every request head with the same 1 KiB from memory.
//
// Usage: ref_epoll [PORT]   (55123 by default)
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "answer.hpp"

namespace {

using reference::answer_size;
using reference::count_heads;

struct connection {
    int fd;
    std::uint8_t matched = 0;  // how much of "\r\n\r\n" the bytes so far end with
    bool peer_closed = false;
    std::uint64_t owed = 0;    // bytes of answers not yet written
    std::size_t phase = 0;     // where in an answer the next byte owed starts
};

std::string answer_block;

bool flush(connection& c) {
    while (c.owed > 0) {
        std::size_t n = std::size_t(std::min<std::uint64_t>(c.owed, answer_block.size() - c.phase));
        ssize_t w = ::send(c.fd, answer_block.data() + c.phase, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        c.owed -= std::uint64_t(w);
        c.phase = (c.phase + std::size_t(w)) % answer_size;
    }
    return true;
}

void drop(connection* c) {
    ::close(c->fd);  // also takes it out of the epoll set
    delete c;
}

}  // namespace

int main(int argc, char** argv) {
    int port = argc > 1 ? std::atoi(argv[1]) : 55123;
    answer_block = reference::answer_block();
    reference::raise_file_limit();

    int listener = reference::listen_on(port, SOCK_NONBLOCK);
    if (listener < 0) {
        std::fprintf(stderr, "epoll_reference: cannot listen on port %d: %s\n", port, std::strerror(errno));
        return 1;
    }
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered: what one turn leaves unaccepted is reported again
    ev.data.ptr = nullptr;
    if (ep < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev) != 0) {
        std::perror("epoll_reference: epoll");
        return 1;
    }
    std::printf("epoll_reference: listening on port %d\n", port);
    std::fflush(stdout);

    static char input[65536];  // nothing of a head outlives its read but the matcher's state
    epoll_event events[512];
    for (;;) {
        int n = ::epoll_wait(ep, events, 512, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("epoll_reference: epoll_wait");
            return 1;
        }
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<connection*>(events[i].data.ptr);
            if (!c) {
                for (;;) {
                    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) break;  // EAGAIN, or out of descriptors until some close
                    auto* fresh = new connection{fd};
                    epoll_event cev{};
                    // Both edges once: EPOLLOUT then only reports room after a write found none.
                    cev.events = EPOLLIN | EPOLLOUT | EPOLLET;
                    cev.data.ptr = fresh;
                    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev) != 0) drop(fresh);
                }
                continue;
            }
            bool failed = false;
            if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
                std::uint64_t heads = 0;
                while (!c->peer_closed) {
                    ssize_t r = ::recv(c->fd, input, sizeof input, 0);
                    if (r > 0) {
                        heads += count_heads(input, input + r, &c->matched);
                    } else if (r == 0) {
                        c->peer_closed = true;
                    } else if (errno == EINTR) {
                        continue;
                    } else {
                        failed = errno != EAGAIN && errno != EWOULDBLOCK;
                        break;
                    }
                }
                c->owed += heads * answer_size;
            }
            if (!failed) failed = !flush(*c);
            // A client that only closed its sending side still gets what it asked for.
            if (failed || (c->peer_closed && c->owed == 0)) drop(c);
        }
    }
}
