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

namespace {

constexpr char header[] = "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\nContent-Type: text/plain\r\n\r\n";
constexpr std::size_t answer_size = sizeof header - 1 + 1024;
// Answers laid end to end, so that many owed at once go out in one write from any point of the cycle.
constexpr std::size_t answers_in_block = 1024;

struct connection {
    int fd;
    std::uint8_t matched = 0;  // how much of "\r\n\r\n" the bytes so far end with
    bool peer_closed = false;
    std::uint64_t owed = 0;    // bytes of answers not yet written
    std::size_t phase = 0;     // where in an answer the next byte owed starts
};

std::string answer_block;

// Counts the heads that end in data, carrying a partial "\r\n\r\n" across reads in *matched.
std::uint64_t count_heads(const char* p, const char* end, std::uint8_t* matched) {
    std::uint64_t heads = 0;
    std::uint8_t m = *matched;
    while (p < end) {
        if (m == 0) {
            p = static_cast<const char*>(std::memchr(p, '\r', std::size_t(end - p)));
            if (!p) break;
            ++p;
            m = 1;
            continue;
        }
        char c = *p++;
        if (c == "\r\n\r\n"[m]) {
            if (++m == 4) {
                ++heads;
                m = 0;
            }
        } else {
            m = c == '\r' ? 1 : 0;
        }
    }
    *matched = m;
    return heads;
}

// Writes what is owed until done or the socket is full; false when the connection failed.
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

int listen_on(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    int port = argc > 1 ? std::atoi(argv[1]) : 55123;
    std::string answer = header + std::string(1024, 'x');
    for (std::size_t i = 0; i < answers_in_block; ++i) answer_block += answer;

    // Benchmarks open thousands of connections.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    int listener = listen_on(port);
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
