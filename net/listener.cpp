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

acceptor::acceptor(session_factory_maker make_sessions) : make_sessions_(std::move(make_sessions)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!wake_) throw std::system_error(errno, std::generic_category(), "acceptor");
}

std::string acceptor::listen(std::string_view address) {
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

void acceptor::use_listener(core::unique_fd listener) {
    listener_ = std::move(listener);
    handed_over_ = true;
    // Built in place: GCC 12 at -O3 warns falsely (-Wrestrict) about ":" + std::to_string(...).
    address_.assign(1, ':');
    address_ += std::to_string(port());
}

std::uint16_t acceptor::port() const {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

std::string acceptor::serve() {
    // sendfile has no MSG_NOSIGNAL: a peer that reset its connection must cost an EPIPE, not the process.
    ::signal(SIGPIPE, SIG_IGN);
    for (unsigned i = usable_cpus(); i > 0; --i) loops_.push_back(std::make_unique<event_loop>(make_sessions_));
    next_loop_ = 0;
    state_ = state::accepting;
    pause_ms_ = 0;
    std::string ended = run();
    loops_.clear();
    return ended;
}

std::string acceptor::run() {
    enum { listener, wake, signals };
    while (true) {
        awaited next = next_wait();
        pollfd watched[] = {{next.connection ? listener_.get() : -1, POLLIN, 0}, {wake_.get(), POLLIN, 0}, {signals_, POLLIN, 0}};
        if (::poll(watched, std::size(watched), next.timeout_ms) < 0) {
            if (errno == EINTR) continue;
            return std::string("poll: ") + std::strerror(errno);
        }
        if (stopping_) return {};
        if (watched[signals].revents & POLLIN) take_signal();
        if (watched[wake].revents & POLLIN) clear_wake();
        if (std::optional<std::string> ended = step(watched[listener].revents & POLLIN)) return *ended;
    }
}

// The one place that decides what the loop waits for next. Wakes and signals are watched in every
// state.
acceptor::awaited acceptor::next_wait() const {
    switch (state_) {
    case state::accepting: return {true, -1};
    case state::paused: return {false, int(pause_ms_)};
    // Without waiting, but wakes and signals are still seen between two connections.
    case state::draining_queue: return {false, 0};
    case state::drained: break;
    }
    // Each loop adds to the wake when it has drained.
    return {false, -1};
}

// Acts on what the wait saw, as the state calls for. A state that changes hands over at once to the
// new one, which acts on the same wait.
std::optional<std::string> acceptor::step(bool connection_waiting) {
    switch (state_) {
    case state::accepting:
        if (!draining_) return connection_waiting ? take_connection() : std::nullopt;
        begin_drain();
        return step(connection_waiting);
    case state::paused:
        // Whatever ended the wait ends the pause: its time, or a wake or signal (a drain asked for).
        state_ = resumes_;
        return step(connection_waiting);
    case state::draining_queue: return take_queued();
    case state::drained: break;
    }
    return end_when_loops_drained();
}

std::optional<std::string> acceptor::take_connection() {
    int fd = accept_(listener_.get());
    if (fd < 0) return failed_accept(errno);
    pause_ms_ = 0;
    if (state_ == state::draining_queue) --queued_;
    configure(fd);
    loops_[next_loop_]->adopt(fd);
    next_loop_ = (next_loop_ + 1) % loops_.size();
    return std::nullopt;
}

std::optional<std::string> acceptor::failed_accept(int error) {
    // Another process serving the same socket took the connection first, or the queue a drain
    // takes is empty.
    if (error == EAGAIN || error == EWOULDBLOCK) {
        queued_ = 0;
        return std::nullopt;
    }
    if (is_transient(error)) {
        pause(error);
        return std::nullopt;
    }
    // Draining, what is left of the queue is given up: the listener closes as when empty.
    if (state_ == state::draining_queue) {
        queued_ = 0;
        return std::nullopt;
    }
    listener_.reset();
    return "accept " + address_ + ": " + std::strerror(error);
}

void acceptor::pause(int error) {
    pause_ms_ = pause_ms_ == 0 ? first_pause_ms : std::min(pause_ms_ * 2, max_pause_ms);
    // Composed without allocating: the failure may be memory running out. (A pause's text is short
    // enough to live inside its string.)
    char line[512];
    int n = std::snprintf(line, sizeof line, "http: Accept error: accept %s: %s; retrying in %s",
                          address_.c_str(), std::strerror(error), format_pause(pause_ms_).c_str());
    core::log_line(std::string_view(line, std::size_t(std::clamp(n, 0, int(sizeof line) - 1))));
    resumes_ = state_;
    state_ = state::paused;
}

void acceptor::begin_drain() {
    // The connections already queued on a listener of this process's own are served, under the
    // drain's rules; those arriving from now on are not. A socket handed over keeps its queue in
    // the service manager, whose next process accepts them.
    queued_ = handed_over_ || !listener_ ? 0 : queued_connections(listener_.get());
    if (queued_ == 0) return close_listener();
    // The loops drain before the queue is taken, so that its connections are served under the
    // drain's rules (and descriptors the drain frees can take them).
    drain_loops();
    state_ = state::draining_queue;
}

std::optional<std::string> acceptor::take_queued() {
    if (queued_ > 0) return take_connection();
    close_listener();
    return end_when_loops_drained();
}

void acceptor::close_listener() {
    // Closing only this process's descriptor: a socket handed over stays open.
    listener_.reset();
    // With nothing queued the loops drain only now, so that no connection is seen closing while
    // the listener still accepts.
    if (state_ != state::draining_queue) drain_loops();
    state_ = state::drained;
    for (auto& loop : loops_) loop->end_adopting();
}

void acceptor::drain_loops() {
    for (auto& loop : loops_) loop->drain(wake_.get());
}

std::optional<std::string> acceptor::end_when_loops_drained() const {
    if (std::all_of(loops_.begin(), loops_.end(), [](auto& loop) { return loop->drained(); })) return std::string();
    return std::nullopt;
}

void acceptor::take_signal() {
    signalfd_siginfo info;
    if (::read(signals_, &info, sizeof info) != ssize_t(sizeof info)) return;
    if (draining_) end_by(int(info.ssi_signo));
    draining_ = true;
}

void acceptor::clear_wake() {
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
}

void acceptor::stop() {
    stopping_ = true;
    core::signal_eventfd(wake_.get());
}

void acceptor::drain() {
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
    acceptor a(std::move(make_sessions));
    if (handed) {
        a.use_listener(std::move(handed));
    } else if (std::string error = a.listen(address); !error.empty()) {
        return error;
    }
    a.watch_signals(signals.get());
    return a.serve();
}

}  // namespace net
