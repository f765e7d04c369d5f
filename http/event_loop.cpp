// An event-loop thread and the connection state machine it runs for each of its sockets.
#include "http/event_loop.hpp"

#include <arpa/inet.h>
#include <execinfo.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "http/http_date.hpp"
#include "http/io_ring.hpp"
#include "http/log.hpp"
#include "http/receive_batch.hpp"
#include "http/request_parser.hpp"
#include "http/send_batch.hpp"
#include "http/serializer.hpp"
#include "http/token.hpp"
#include "http/transmitter.hpp"

namespace http {

namespace {

// One read takes at most this much; what a request leaves unparsed moves to the connection.
constexpr std::size_t scratch_size = 64 * 1024;
// A request body the handler left unread is read past when smaller than this; a larger one ends
// the connection instead, so that a client cannot keep the server reading on its behalf.
constexpr std::int64_t unread_body_allowance = 262144;
// After an answer that ends the connection, unread input is drained this long before closing, so
// that the kernel does not reset the connection and destroy the answer on its way.
constexpr std::chrono::milliseconds linger_time{500};
// Files of sent responses wait to be closed together until this many have gathered or the first
// has waited this long.
constexpr std::size_t closing_batch = 64;
constexpr std::int64_t closing_delay_ms = 1;
// A crash log line carries at most this much trace.
constexpr std::size_t trace_limit = 65536;

constexpr std::string_view raw_400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view raw_431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
    "431 Request Header Fields Too Large";

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string peer_address(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "unknown";
    char host[INET6_ADDRSTRLEN] = "";
    unsigned port = 0;
    if (addr.ss_family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        port = ntohs(a6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
            ::inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], host, sizeof host);
            return std::string(host) + ":" + std::to_string(port);
        }
        ::inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a4->sin_port));
}

std::string stack_trace() {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, n);
    std::string trace;
    for (int i = 0; symbols && i < n && trace.size() < trace_limit; ++i) {
        trace += symbols[i];
        trace += '\n';
    }
    std::free(symbols);
    if (trace.size() > trace_limit) trace.resize(trace_limit);
    return trace;
}

}  // namespace

// Everything the loop's thread reuses from request to request, so that serving allocates nothing.
struct loop_context {
    std::unique_ptr<char[]> scratch{new char[scratch_size]};
    request req;
    transmitter tx;  // holds the writer the handlers fill
    std::string head;
    std::time_t date_second = -1;
    char date[http_date_length];

    // Descriptors of files whose responses have gone, closed together after a few rounds of ready
    // connections: descriptors opened one after another are mostly consecutive numbers, and a run
    // of them goes in one close_range call.
    std::vector<int> closing;
    std::int64_t closing_deadline = 0;  // when the oldest of `closing` is due
    // Reads of the round's ready sockets done together before any is served, and small responses
    // of the round sent together when it ends (null without a ring: each socket its own calls).
    std::unique_ptr<io_ring> ring = io_ring::open();
    std::unique_ptr<receive_batch> reads = ring ? std::make_unique<receive_batch>(*ring) : nullptr;
    std::unique_ptr<send_batch> batch = ring ? std::make_unique<send_batch>(*ring) : nullptr;

    void close_files() {
        std::sort(closing.begin(), closing.end());
        for (std::size_t i = 0; i < closing.size();) {
            std::size_t j = i + 1;
            while (j < closing.size() && closing[j] == closing[j - 1] + 1) ++j;
            // Every number of the run is a descriptor of this list, so the range holds nothing else.
            if (j - i == 1 || ::close_range(unsigned(closing[i]), unsigned(closing[j - 1]), 0) != 0)
                for (std::size_t k = i; k < j; ++k) ::close(closing[k]);
            i = j;
        }
        closing.clear();
    }

    // The response in `tx` has gone (or waits in the batch, copied): its files join `closing`.
    void retire_response() {
        bool none_waiting = closing.empty();
        tx.writer().release_files(closing);
        if (none_waiting && !closing.empty()) closing_deadline = now_ms() + closing_delay_ms;
        if (closing.size() >= closing_batch) close_files();
        tx.clear();
    }

    std::string_view current_date() {
        std::time_t now = std::time(nullptr);
        if (now != date_second) {
            format_http_date(now, date);
            date_second = now;
        }
        return {date, sizeof date};
    }
};

// One client connection. Idle, it holds only this: its input buffer is empty until bytes of an
// unfinished or pipelined request must be kept, and a response is kept only while it cannot be sent.
struct connection {
    int fd = -1;
    connection* prev = nullptr;
    connection* next = nullptr;
    std::string pending;
    head_scanner scanner;
    std::int64_t body_left = 0;  // bytes of a request body still to read past
    std::unique_ptr<chunked_skipper> chunked;  // a chunked request body still to read past
    std::unique_ptr<transmitter> out;
    bool close_after = false;  // end the connection once `out` has gone
    bool peer_closed = false;  // the peer has shut down its side: read on to the end of stream
    bool unread_input = false;  // input may wait in the socket while a response is blocked
    bool lingering = false;
    std::int64_t linger_deadline = 0;
    bool queued = false;       // a response waits in the round's batch
    bool send_failed = false;  // a batched send failed: the connection is to be closed
    int read_slot = -1;        // where the round's batched read of this socket went, if it had one
};

namespace {

void link(connection*& head, connection* c) {
    c->prev = nullptr;
    c->next = head;
    if (head) head->prev = c;
    head = c;
}

void unlink(connection*& head, connection* c) {
    if (c->prev) c->prev->next = c->next; else head = c->next;
    if (c->next) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
}

}  // namespace

event_loop::event_loop(const router& r)
    : router_(r),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      ctx_(std::make_unique<loop_context>()) {
    if (!epoll_ || !wake_) throw std::system_error(errno, std::generic_category(), "event loop");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
    thread_ = std::thread([this] { run(); });
}

event_loop::~event_loop() {
    stop();
    if (thread_.joinable()) thread_.join();
    for (connection* list : {active_, lingering_}) {
        while (list) {
            connection* next = list->next;
            ::close(list->fd);
            delete list;
            list = next;
        }
    }
    std::lock_guard lock(incoming_lock_);
    for (int fd : incoming_) ::close(fd);
}

void event_loop::adopt(int socket) {
    {
        std::lock_guard lock(incoming_lock_);
        incoming_.push_back(socket);
    }
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void event_loop::stop() {
    stopping_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void event_loop::run() {
    epoll_event events[256];
    while (!stopping_) {
        int n = ::epoll_wait(epoll_.get(), events, 256, next_timeout());
        read_ahead(events, n);
        for (int i = 0; i < n; ++i) {
            if (!events[i].data.ptr) {
                take_incoming();
            } else {
                on_ready(*static_cast<connection*>(events[i].data.ptr), events[i].events);
            }
        }
        flush_batch();
        while (!failed_.empty()) close(*failed_.back());
        if (!ctx_->closing.empty() && now_ms() >= ctx_->closing_deadline) ctx_->close_files();
        expire_lingering();
    }
    ctx_->close_files();
}

void event_loop::take_incoming() {
    std::uint64_t count;
    [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
    std::vector<int> sockets;
    {
        std::lock_guard lock(incoming_lock_);
        sockets.swap(incoming_);
    }
    for (int fd : sockets) {
        auto* c = new connection();
        c->fd = fd;
        link(active_, c);
        epoll_event ev{};
        // Edge-triggered; writability is watched only while a response waits for room (watch_output),
        // since every acknowledgement would otherwise wake the loop.
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = c;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) close(*c);
    }
}

void event_loop::read_ahead(const epoll_event* events, int count) {
    receive_batch* reads = ctx_->reads.get();
    if (!reads) return;
    reading_.clear();
    for (int i = 0; i < count; ++i) {
        auto* c = static_cast<connection*>(events[i].data.ptr);
        // Only sockets that on_ready reads before anything else: no blocked response to finish, no
        // buffered request to answer first, not lingering or closing.
        if (c && !c->send_failed && !c->lingering && !c->out && c->pending.empty() &&
            (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
            reading_.push_back(c);
    }
    // A single read is cheaper done directly.
    if (reading_.size() < 2) return;
    reads->clear();
    for (connection* c : reading_) c->read_slot = reads->add(c->fd);
    reads->run();
}

void event_loop::on_ready(connection& c, unsigned events) {
    if (c.send_failed) {
        close(c);
        return;
    }
    if (c.lingering) {
        drain(c);
        return;
    }
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.peer_closed = true;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.unread_input = true;
    if (c.out && !flush(c)) return;
    // After a blocked response has gone, the socket is read only if input was signalled meanwhile.
    if (c.unread_input || !c.pending.empty()) read_requests(c);
}

// Sends what is left of a blocked response; true when the connection may read again.
bool event_loop::flush(connection& c) {
    switch (c.out->send(c.fd)) {
    case transmitter::outcome::blocked:
        return false;
    case transmitter::outcome::yielded:
        watch_output(c, true);
        return false;
    case transmitter::outcome::sent:
        c.out.reset();
        watch_output(c, false);
        if (c.close_after) {
            linger(c);
            return false;
        }
        return true;
    case transmitter::outcome::short_body:
    case transmitter::outcome::failed:
        close(c);
        return false;
    }
    return false;
}

void event_loop::read_requests(connection& c) {
    c.unread_input = false;
    // Requests that arrived while an earlier response was blocked come first.
    if (!c.pending.empty()) {
        std::size_t used = 0;
        progress p = handle_input(c, c.pending, used);
        if (p == progress::closed) return;
        c.pending.erase(0, used);
        if (c.pending.empty()) std::string().swap(c.pending);
        if (p == progress::paused) {
            c.unread_input = true;  // the socket was not read this time
            return;
        }
    }
    while (true) {
        const char* bytes = nullptr;
        std::size_t room = 0;
        ssize_t n = receive(c, bytes, room);
        if (n > 0) {
            bool buffered = !c.pending.empty();
            if (buffered) c.pending.append(bytes, std::size_t(n));
            std::string_view data = buffered ? std::string_view(c.pending) : std::string_view(bytes, std::size_t(n));
            std::size_t used = 0;
            progress p = handle_input(c, data, used);
            if (p == progress::closed) return;
            if (buffered) {
                c.pending.erase(0, used);
            } else {
                c.pending.assign(data.substr(used));
            }
            if (c.pending.empty()) std::string().swap(c.pending);
            // A short read emptied the socket and edge-triggered epoll reports the next arrival;
            // but an end of stream that came with the data is reported only once, so read on to it.
            bool drained = std::size_t(n) < room && !c.peer_closed;
            if (p == progress::paused) {
                c.unread_input = !drained;
                return;
            }
            if (drained) return;
        } else if (n == 0) {
            on_eof(c);
            return;
        } else if (errno == EINTR) {
            continue;
        } else {
            if (errno != EAGAIN) close(c);
            return;
        }
    }
}

ssize_t event_loop::receive(connection& c, const char*& bytes, std::size_t& room) {
    if (c.read_slot >= 0) {
        receive_batch::received r = ctx_->reads->result(c.read_slot);
        c.read_slot = -1;
        room = receive_batch::slot_size;
        bytes = r.bytes.data();
        if (r.error) {
            errno = r.error;
            return -1;
        }
        return ssize_t(r.bytes.size());
    }
    char* scratch = ctx_->scratch.get();
    bytes = scratch;
    room = scratch_size;
    return ::recv(c.fd, scratch, scratch_size, 0);
}

event_loop::progress event_loop::handle_input(connection& c, std::string_view data, std::size_t& used) {
    std::size_t pos = 0;
    while (true) {
        if (c.body_left > 0) {
            std::size_t skip = std::size_t(std::min<std::int64_t>(c.body_left, std::int64_t(data.size() - pos)));
            pos += skip;
            c.body_left -= std::int64_t(skip);
        }
        if (c.chunked) {
            std::size_t skip = 0;
            chunked_skipper::result r = c.chunked->feed(data.substr(pos), skip);
            pos += skip;
            used = pos;
            if (r == chunked_skipper::result::more) return progress::more;
            c.chunked.reset();
            if (r == chunked_skipper::result::failed) {
                // Too large or malformed: the body cannot be read past, so the connection ends here.
                linger(c);
                return progress::closed;
            }
        }
        if (std::size_t blank = leading_empty_lines(data.substr(pos)); blank > 0) {
            pos += blank;
            c.scanner.reset();
        }
        used = pos;
        if (pos == data.size()) return progress::more;
        if (c.queued) {
            // The next response goes after the queued one: learn first whether that one went.
            flush_batch();
            if (c.send_failed) {
                close(c);
                return progress::closed;
            }
            if (c.out) return progress::paused;
        }
        std::size_t length = 0;
        switch (c.scanner.scan(data.substr(pos), length)) {
        case head_status::incomplete:
            return progress::more;
        case head_status::too_large:
            send_raw(c, raw_431);
            return progress::closed;
        case head_status::complete:
            break;
        }
        if (const char* fault = parse_head(data.substr(pos, length), ctx_->req)) {
            std::string answer(raw_400);
            if (*fault) answer.append(": ").append(fault);
            send_raw(c, answer);
            return progress::closed;
        }
        pos += length;
        std::size_t body_used = 0;
        progress p = respond(c, data.substr(pos), body_used);
        pos += body_used;
        used = pos;
        if (p != progress::more) return p;
    }
}

event_loop::progress event_loop::respond(connection& c, std::string_view after_head, std::size_t& body_used) {
    loop_context& ctx = *ctx_;
    const request& req = ctx.req;
    response_writer& w = ctx.tx.writer();  // left empty by the previous response

    exchange x;
    x.head = req.method == "HEAD";
    x.http11 = req.at_least_11();
    std::string_view connection_field = req.header("Connection");
    x.keep_alive = x.http11 ? !has_token(connection_field, "close") : has_token(connection_field, "keep-alive");

    // RFC 7231 5.1.1: a handler that never reads the body never asks for it with 100 (Continue),
    // so the body may still be on its way and the connection cannot be reused. Any other
    // expectation cannot be met.
    bool expectation_failed = false;
    std::string_view expect = req.header("Expect");
    if (!expect.empty()) {
        if (!has_token(expect, "100-continue")) {
            expectation_failed = true;
            x.must_close = true;
        } else if (x.http11 && req.has_body()) {
            x.must_close = true;
        }
    }
    if (!x.http11 && req.chunked) x.must_close = true;  // RFC 9112 6.1: a 1.0 hop may have framed it otherwise
    if (req.has_body() && !x.must_close) {
        if (!req.chunked) {
            if (req.content_length < unread_body_allowance) {
                c.body_left = req.content_length;
            } else {
                x.must_close = true;
            }
        } else {
            // The length of a chunked body shows only as it arrives: whatever is already here is read
            // past now, the rest as it comes.
            chunked_skipper skipper(unread_body_allowance);
            switch (skipper.feed(after_head, body_used)) {
            case chunked_skipper::result::done:
                break;
            case chunked_skipper::result::more:
                c.chunked = std::make_unique<chunked_skipper>(skipper);
                break;
            case chunked_skipper::result::failed:
                body_used = 0;
                x.must_close = true;
                break;
            }
        }
    }

    framing f;
    try {
        if (expectation_failed) {
            w.header().set("Connection", "close");
            w.write_header(417);
        } else {
            router_.serve(w, req);
        }
        ctx.head.clear();
        f = serialize_head(w, x, ctx.current_date(), ctx.head);
        ctx.tx.start(f, ctx.head);
    } catch (const std::exception& e) {
        log_line("http: panic serving " + peer_address(c.fd) + ": " + e.what() + "\n" + stack_trace());
        w.reset();
        close(c);
        return progress::closed;
    } catch (...) {
        log_line("http: panic serving " + peer_address(c.fd) + ": unknown exception\n" + stack_trace());
        w.reset();
        close(c);
        return progress::closed;
    }

    if (!f.close && queue_response(c)) return progress::more;
    switch (ctx.tx.send(c.fd)) {
    case transmitter::outcome::sent:
        ctx.retire_response();
        if (f.close) {
            linger(c);
            return progress::closed;
        }
        return progress::more;
    case transmitter::outcome::blocked:
    case transmitter::outcome::yielded:
        c.out = std::make_unique<transmitter>(std::move(ctx.tx));
        ctx.tx = transmitter();
        c.close_after = f.close;
        watch_output(c, true);
        return progress::paused;
    case transmitter::outcome::short_body:
    case transmitter::outcome::failed:
        ctx.tx.clear();
        close(c);
        return progress::closed;
    }
    return progress::closed;
}

bool event_loop::queue_response(connection& c) {
    loop_context& ctx = *ctx_;
    if (!ctx.batch) return false;
    std::optional<std::string_view> bytes = ctx.tx.whole();
    if (!bytes || bytes->size() >= send_batch::max_bytes) return false;
    if (!ctx.batch->add(c.fd, *bytes, &c)) {
        flush_batch();
        if (!ctx.batch->add(c.fd, *bytes, &c)) return false;
    }
    c.queued = true;
    ctx.retire_response();
    return true;
}

void event_loop::flush_batch() {
    send_batch* batch = ctx_->batch.get();
    if (!batch || batch->empty()) return;
    batch->flush([this](const send_batch::result& r) {
        connection& c = *static_cast<connection*>(r.tag);
        c.queued = false;
        if (r.error) {
            // Closed once the loop is done with it: it may be the connection being served.
            c.send_failed = true;
            failed_.push_back(&c);
        } else if (!r.unsent.empty()) {
            // The socket was full: the rest waits for room like any blocked response.
            c.out = std::make_unique<transmitter>();
            c.out->resume(r.unsent);
            c.close_after = false;
            watch_output(c, true);
        }
    });
}

// Also re-arms the watch: a socket that is writable already is reported by the next wait, which is
// how a response that yielded its turn gets the next one.
void event_loop::watch_output(connection& c, bool on) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (on ? unsigned(EPOLLOUT) : 0u);
    ev.data.ptr = &c;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd, &ev);
}

void event_loop::send_raw(connection& c, std::string_view response) {
    [[maybe_unused]] ssize_t n = ::send(c.fd, response.data(), response.size(), MSG_NOSIGNAL);
    linger(c);
}

void event_loop::on_eof(connection& c) {
    if (c.queued) {
        flush_batch();
        if (c.send_failed) {
            close(c);
            return;
        }
        if (c.out) {
            c.unread_input = true;  // the end of stream is read again once the rest has gone
            return;
        }
    }
    // A head cut off part-way gets an answer; a connection that ends between requests does not.
    bool partial = c.body_left == 0 && !c.chunked && c.pending.find_first_not_of("\r\n") != std::string::npos;
    if (partial) {
        send_raw(c, raw_400);
    } else {
        close(c);
    }
}

void event_loop::linger(connection& c) {
    ::shutdown(c.fd, SHUT_WR);
    unlink(active_, &c);
    std::string().swap(c.pending);
    c.out.reset();
    c.lingering = true;
    c.linger_deadline = now_ms() + linger_time.count();
    c.prev = lingering_tail_;
    c.next = nullptr;
    if (lingering_tail_) lingering_tail_->next = &c; else lingering_ = &c;
    lingering_tail_ = &c;
    drain(c);
}

void event_loop::drain(connection& c) {
    char* scratch = ctx_->scratch.get();
    while (true) {
        ssize_t n = ::recv(c.fd, scratch, scratch_size, 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        close(c);
        return;
    }
}

void event_loop::close(connection& c) {
    if (c.queued) flush_batch();
    if (c.send_failed) std::erase(failed_, &c);
    if (c.lingering) {
        if (&c == lingering_tail_) lingering_tail_ = c.prev;
        unlink(lingering_, &c);
    } else {
        unlink(active_, &c);
    }
    ::close(c.fd);
    delete &c;
}

int event_loop::next_timeout() {
    std::optional<std::int64_t> due;
    if (lingering_) due = lingering_->linger_deadline;
    if (!ctx_->closing.empty()) due = std::min(due.value_or(ctx_->closing_deadline), ctx_->closing_deadline);
    if (!due) return -1;
    std::int64_t left = *due - now_ms();
    return left < 0 ? 0 : int(left) + 1;
}

void event_loop::expire_lingering() {
    if (!lingering_) return;
    std::int64_t now = now_ms();
    while (lingering_ && lingering_->linger_deadline <= now) close(*lingering_);
}

}  // namespace http
