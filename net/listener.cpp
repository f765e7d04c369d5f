// The listening socket and the accept loop that hands connections to the event loops.
#include "net/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include "core/eventfd.hpp"
#include "core/log.hpp"

namespace net {

namespace {

// The first pause after a failed accept, and the most it grows to by doubling.
constexpr std::int64_t first_pause_ms = 5;
constexpr std::int64_t max_pause_ms = 1000;
// Allocations from this size up are mapped from the system on their own (the allocator's own
// starting threshold, kept fixed).
constexpr std::size_t mapped_above = 128 * 1024;
// TCP keep-alive finds vanished peers: the first probe after this much idle time, then one per interval.
constexpr int keepalive_idle_s = 180;
constexpr int keepalive_interval_s = 180;

// The system's own maximum backlog; the compile-time SOMAXCONN may be lower than what it allows.
int max_backlog() {
    std::ifstream in("/proc/sys/net/core/somaxconn");
    int n = 0;
    if (in >> n && n > 0) return n;
    return SOMAXCONN;
}

// Failures of accept that say nothing about the listener itself: wait and try again. Besides
// interruptions and the descriptor limits, Linux reports here the network errors of the one
// pending connection (accept(2) says to treat them like EAGAIN), a connection that firewall rules
// refuse (EPERM) and a moment of memory pressure.
bool is_transient(int error) {
    switch (error) {
    case EINTR: case EMFILE: case ENFILE: case ECONNRESET: case ECONNABORTED:
    case ETIMEDOUT:
    case ENETDOWN: case EPROTO: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
    case ENOBUFS: case ENOMEM: case EPERM:
        return true;
    default:
        return false;
    }
}

// How many connections wait in the queue of a listening socket; SIZE_MAX when the kernel does not
// say (accepting then goes on until the queue is empty).
std::size_t queued_connections(int listener) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_state != TCP_LISTEN)
        return SIZE_MAX;
    return info.tcpi_unacked;  // for a listening socket: the length of its accept queue
}

unsigned usable_cpus() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

void configure(int fd) {
    int on = 1, idle = keepalive_idle_s, interval = keepalive_interval_s;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    // Responses leave whole (one write or MSG_MORE before sendfile), so Nagle would only add delay.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A termination signal during a drain: the process ends at once, as the signal ends a process that
// does not handle it.
[[noreturn]] void end_by(int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    // Whatever the process inherited (a shell starts background jobs with SIGINT ignored), the
    // signal now takes its default action.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::_exit(128 + signal);  // not reached: the signal, delivered on unblocking, has ended the process
}

// The value of the environment variable `name` ("" when unset), which is then removed.
std::string take_variable(const char* name) {
    const char* value = std::getenv(name);
    std::string taken = value ? value : "";
    ::unsetenv(name);
    return taken;
}

}  // namespace

int accept_connection(int listener) {
    return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

std::string format_pause(std::int64_t ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

server::server(session_factory_maker make_sessions) : make_sessions_(std::move(make_sessions)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!wake_) throw std::system_error(errno, std::generic_category(), "server");
}

std::string server::listen(std::string_view address) {
    address_ = address;
    auto fail = [&](int error) { return "listen " + address_ + ": " + std::strerror(error); };
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail(EINVAL);
    std::string host(address.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    std::string_view port_text = address.substr(colon + 1);
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return fail(EINVAL);

    sockaddr_storage addr{};
    socklen_t length;
    int family;
    if (host.empty() || host.find(':') != std::string::npos) {
        // One IPv6 socket with IPV6_V6ONLY off takes IPv4 connections as well.
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        a6->sin6_family = family = AF_INET6;
        a6->sin6_port = htons(std::uint16_t(port));
        a6->sin6_addr = in6addr_any;
        if (!host.empty() && ::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return fail(EINVAL);
        length = sizeof *a6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        a4->sin_family = family = AF_INET;
        a4->sin_port = htons(std::uint16_t(port));
        if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return fail(EINVAL);
        length = sizeof *a4;
    }
    // Non-blocking: the accept loop waits in poll, where it also sees stop(), drain() and signals.
    core::unique_fd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd && family == AF_INET6 && host.empty()) {
        // No IPv6 on this host: every IPv4 address then.
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        *a4 = sockaddr_in{};
        a4->sin_family = family = AF_INET;
        a4->sin_port = htons(std::uint16_t(port));
        length = sizeof *a4;
        fd.reset(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    }
    if (!fd) return fail(errno);
    int on = 1, off = 0;
    // A restart can bind the port while connections of the previous run are in TIME_WAIT.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0) return fail(errno);
    if (::listen(fd.get(), max_backlog()) != 0) return fail(errno);
    listener_ = std::move(fd);
    return {};
}

void server::use_listener(core::unique_fd listener) {
    listener_ = std::move(listener);
    handed_over_ = true;
    // Built in place: GCC 12 at -O3 warns falsely (-Wrestrict) about ":" + std::to_string(...).
    address_.assign(1, ':');
    address_ += std::to_string(port());
}

std::uint16_t server::port() const {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

std::string server::serve() {
    // sendfile has no MSG_NOSIGNAL: a peer that reset its connection must cost an EPIPE, not the process.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::unique_ptr<event_loop>> loops;
    for (unsigned i = usable_cpus(); i > 0; --i) loops.push_back(std::make_unique<event_loop>(make_sessions_));
    std::size_t next = 0;
    std::int64_t pause = 0;
    bool paused = false;
    bool drain_begun = false;
    // Draining: the connections still to be taken off the listener's queue, those that waited in
    // it when the drain began.
    std::size_t queued = 0;
    // With nothing queued, the loops drain once the listener has closed, so that no connection is
    // seen closing while it still accepts; otherwise first, so that the connections taken off the
    // queue are served under the drain's rules (and descriptors the drain frees can take them).
    bool loops_draining = false;
    auto drain_loops = [&] {
        if (std::exchange(loops_draining, true)) return;
        for (auto& loop : loops) loop->drain(wake_.get());
    };
    enum { listener, wake, signals };
    pollfd watched[] = {{-1, POLLIN, 0}, {wake_.get(), POLLIN, 0}, {signals_, POLLIN, 0}};
    while (true) {
        // After a failed accept the listener is left alone for the pause; the rest is always watched.
        // A drain takes the queue without waiting.
        watched[listener].fd = paused ? -1 : listener_.get();
        int wait = paused ? int(pause) : drain_begun && listener_ ? 0 : -1;
        if (::poll(watched, std::size(watched), wait) < 0) {
            if (errno == EINTR) continue;
            return std::string("poll: ") + std::strerror(errno);
        }
        paused = false;
        if (stopping_) return {};
        if (watched[signals].revents & POLLIN) {
            signalfd_siginfo info;
            if (::read(signals_, &info, sizeof info) == ssize_t(sizeof info)) {
                if (draining_) end_by(int(info.ssi_signo));
                draining_ = true;
            }
        }
        if (watched[wake].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
        }
        if (draining_ && !drain_begun) {
            drain_begun = true;
            // The connections already queued on a listener of this process's own are served, under
            // the drain's rules; those arriving from now on are not. A socket handed over keeps its
            // queue in the service manager, whose next process accepts them.
            queued = handed_over_ || !listener_ ? 0 : queued_connections(listener_.get());
            if (queued > 0) drain_loops();
        }
        if (drain_begun) {
            if (listener_ && queued == 0) {
                // Closing only this process's descriptor: a socket handed over stays open.
                listener_.reset();
                drain_loops();
                for (auto& loop : loops) loop->end_adopting();
            }
            if (!listener_) {
                if (std::all_of(loops.begin(), loops.end(), [](auto& loop) { return loop->drained(); })) return {};
                continue;
            }
        } else if (!(watched[listener].revents & POLLIN)) {
            continue;
        }
        int fd = accept_(listener_.get());
        if (fd < 0) {
            int error = errno;
            // Another process serving the same socket took the connection first, or the queue
            // a drain takes is empty.
            if (error == EAGAIN || error == EWOULDBLOCK) {
                queued = 0;
                continue;
            }
            if (!is_transient(error)) {
                // Draining, what is left of the queue is given up: the listener closes as when empty.
                if (drain_begun) {
                    queued = 0;
                    continue;
                }
                listener_.reset();
                return "accept " + address_ + ": " + std::strerror(error);
            }
            pause = pause == 0 ? first_pause_ms : std::min(pause * 2, max_pause_ms);
            // Composed without allocating: the failure may be memory running out. (A pause's
            // text is short enough to live inside its string.)
            char line[512];
            int n = std::snprintf(line, sizeof line, "http: Accept error: accept %s: %s; retrying in %s",
                                  address_.c_str(), std::strerror(error), format_pause(pause).c_str());
            core::log_line(std::string_view(line, std::size_t(std::clamp(n, 0, int(sizeof line) - 1))));
            paused = true;
            continue;
        }
        pause = 0;
        if (drain_begun) --queued;
        configure(fd);
        loops[next]->adopt(fd);
        next = (next + 1) % loops.size();
    }
}

void server::stop() {
    stopping_ = true;
    core::signal_eventfd(wake_.get());
}

void server::drain() {
    draining_ = true;
    core::signal_eventfd(wake_.get());
}

std::string take_inherited_listener(core::unique_fd& listener) {
    std::string pid = take_variable("LISTEN_PID");
    std::string count = take_variable("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (count.empty() || pid != std::to_string(::getpid())) return {};
    auto fail = [](const std::string& why) { return "socket activation: " + why; };
    if (count != "1") return fail("LISTEN_FDS is " + count + ", not 1");
    constexpr int handed = 3;  // the first descriptor a service manager passes
    if (::fcntl(handed, F_SETFD, FD_CLOEXEC) != 0) return fail("descriptor 3 is not open");
    struct stat st;
    if (::fstat(handed, &st) != 0 || !S_ISSOCK(st.st_mode)) return fail("descriptor 3 is not a socket");
    auto option = [&](int name) {
        int value = -1;
        socklen_t length = sizeof value;
        return ::getsockopt(handed, SOL_SOCKET, name, &value, &length) == 0 ? value : -1;
    };
    int domain = option(SO_DOMAIN);
    if ((domain != AF_INET && domain != AF_INET6) || option(SO_TYPE) != SOCK_STREAM ||
        option(SO_PROTOCOL) != IPPROTO_TCP)
        return fail("descriptor 3 is not a TCP socket");
    if (option(SO_ACCEPTCONN) != 1) return fail("descriptor 3 is not listening");
    // The accept loop waits in poll; O_NONBLOCK is a flag of the socket that the service manager and
    // a successor share, and each of them waits for connections the same way.
    ::fcntl(handed, F_SETFL, ::fcntl(handed, F_GETFL) | O_NONBLOCK);
    listener.reset(handed);
    return {};
}

std::string listen_and_serve(std::string_view address, session_factory_maker make_sessions) {
    // Large buffers (a connection's long request head, say) are mapped from the system and go back
    // to it when freed. Left to itself the allocator raises this threshold after the first such
    // buffer is freed, and from then on keeps what a burst of large heads took for good.
    ::mallopt(M_MMAP_THRESHOLD, int(mapped_above));
    // Every connection holds a descriptor, so the whole allowance of them is taken: the soft limit
    // a shell hands down (often 1024) would refuse clients long before the hard limit is reached.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    core::unique_fd handed;
    if (std::string error = take_inherited_listener(handed); !error.empty()) return error;
    // SIGTERM and SIGINT are read from a descriptor by the accept loop, never handled in a thread
    // that is sending or reading a file: blocked here, before the event loops start, they are
    // blocked in every thread.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigaddset(&termination, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    core::unique_fd signals(::signalfd(-1, &termination, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signals) return std::string("signalfd: ") + std::strerror(errno);
    server s(std::move(make_sessions));
    if (handed) {
        s.use_listener(std::move(handed));
    } else if (std::string error = s.listen(address); !error.empty()) {
        return error;
    }
    s.watch_signals(signals.get());
    return s.serve();
}

}  // namespace net
