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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "http/http_date.hpp"
#include "http/io_ring.hpp"
#include "http/log.hpp"
#include "http/receive_batch.hpp"
#include "http/request_parser.hpp"
#include "http/retired_files.hpp"
#include "http/scratch.hpp"
#include "http/send_batch.hpp"
#include "http/serializer.hpp"
#include "http/transmitter.hpp"

namespace http {

namespace {

// One read takes at most this much; what a request leaves unparsed moves to the connection.
constexpr std::size_t scratch_size = 64 * 1024;
// A request body the handler left unread is read past when smaller than this; a larger one ends
// the connection instead, so that a client cannot keep the server reading on its behalf.
constexpr std::int64_t unread_body_allowance = 262144;
// OPTIONS * reads and discards this much of a request body itself before answering; the rest is
// then left unread as any handler's.
constexpr std::int64_t options_body_read = 4096;
constexpr std::string_view continue_100 = "HTTP/1.1 100 Continue\r\n\r\n";
// After an answer that ends the connection, unread input is drained this long before closing, so
// that the kernel does not reset the connection and destroy the answer on its way.
constexpr std::chrono::milliseconds linger_time{500};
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

// Appends to `out` without allocating: a crash log line must not fail for want of memory.
struct fixed_text {
    char* data;
    std::size_t capacity;
    std::size_t size = 0;

    void append(std::string_view text) {
        std::size_t n = std::min(text.size(), capacity - size);
        std::memcpy(data + size, text.data(), n);
        size += n;
    }
    void append_number(unsigned long n) {
        char digits[24];
        int length = std::snprintf(digits, sizeof digits, "%lu", n);
        append(std::string_view(digits, std::size_t(length)));
    }
};

void append_peer_address(fixed_text& out, int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        out.append("unknown");
        return;
    }
    char host[INET6_ADDRSTRLEN] = "";
    unsigned port = 0;
    if (addr.ss_family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        port = ntohs(a6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
            ::inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], host, sizeof host);
            out.append(host);
        } else {
            ::inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
            out.append("[");
            out.append(host);
            out.append("]");
        }
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        port = ntohs(a4->sin_port);
        ::inet_ntop(AF_INET, &a4->sin_addr, host, sizeof host);
        out.append(host);
    }
    out.append(":");
    out.append_number(port);
}

// The frames of the calling thread, symbolised where memory allows, bare addresses otherwise.
void append_stack_trace(fixed_text& out) {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, n);
    for (int i = 0; i < n; ++i) {
        if (symbols) {
            out.append(symbols[i]);
        } else {
            char address[24];
            int length = std::snprintf(address, sizeof address, "%p", frames[i]);
            out.append(std::string_view(address, std::size_t(length)));
        }
        out.append("\n");
    }
    std::free(symbols);
}

}  // namespace

// Everything the loop's thread reuses from request to request, so that serving allocates nothing.
struct loop_context {
    std::unique_ptr<char[]> scratch{new char[scratch_size]};
    request req;
    transmitter tx;  // holds the writer the handlers fill
    scratch_buffers handler_buffers;  // lent to that writer for each request
    std::string head;
    std::time_t date_second = -1;
    char date[http_date_length];
    // The crash log line is written here: it must not need memory when memory has run out.
    std::unique_ptr<char[]> panic_line{new char[trace_limit + 4096]};

    // Files of responses that have gone, closed together a little later.
    retired_files retired;
    // Reads of the round's ready sockets done together before any is served, and small responses
    // of the round sent together when it ends (null without a ring: each socket its own calls).
    std::unique_ptr<io_ring> ring = io_ring::open();
    std::unique_ptr<receive_batch> reads = ring ? std::make_unique<receive_batch>(*ring) : nullptr;
    std::unique_ptr<send_batch> batch = ring ? std::make_unique<send_batch>(*ring) : nullptr;

    // The response in `tx` has gone (or waits in the batch, copied): its files are retired.
    void retire_response() {
        retired.retire(tx.writer(), now_ms());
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


// A request whose answer waits until its chunked body has been read past: only then can the
// answer's head say whether the connection stays open.
struct deferred_answer {
    std::string head;  // the request head, parsed again once the body has ended
    exchange x;
    chunked_skipper body;
};

// One client connection. Idle, it holds only this: its input buffer is empty until bytes of an
// unfinished or pipelined request must be kept, and a response is kept only while it cannot be sent.
struct connection {
    int fd = -1;
    connection* prev = nullptr;
    connection* next = nullptr;
    connection_list* list = nullptr;  // the loop's list this connection is on
    std::string pending;
    head_scanner scanner;
    std::int64_t body_left = 0;  // bytes of a request body still to read past
    std::unique_ptr<deferred_answer> deferred;
    std::unique_ptr<transmitter> out;
    bool close_after = false;  // end the connection once `out` has gone; input meanwhile is discarded
    bool peer_closed = false;  // the peer has shut down its side: read on to the end of stream
    bool unread_input = false;  // input may wait in the socket while a response is blocked
    bool queued = false;        // a response waits in the round's batch
    std::int64_t linger_deadline = 0;
    int read_slot = -1;  // where the round's batched read of this socket went, if it had one
};

void connection_list::push_back(connection* c) {
    c->list = this;
    c->prev = tail;
    c->next = nullptr;
    if (tail) tail->next = c; else head = c;
    tail = c;
}

void connection_list::remove(connection* c) {
    if (c->prev) c->prev->next = c->next; else head = c->next;
    if (c->next) c->next->prev = c->prev; else tail = c->prev;
    c->prev = c->next = nullptr;
    c->list = nullptr;
}

event_loop::event_loop(const router& r)
    : router_(r),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      ctx_(std::make_unique<loop_context>()) {
    if (!epoll_ || !wake_) throw std::system_error(errno, std::generic_category(), "event loop");
    reading_.reserve(max_events);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
    thread_ = std::thread([this] { run(); });
}

event_loop::~event_loop() {
    stop();
    if (thread_.joinable()) thread_.join();
    for (connection_list* list : {&active_, &failed_, &lingering_}) {
        while (connection* c = list->head) {
            list->remove(c);
            ::close(c->fd);
            delete c;
        }
    }
    std::lock_guard lock(incoming_lock_);
    for (int fd : incoming_) ::close(fd);
}

void event_loop::adopt(int socket) {
    try {
        std::lock_guard lock(incoming_lock_);
        incoming_.push_back(socket);
    } catch (const std::bad_alloc&) {
        ::close(socket);  // no memory to take it on: this client alone is refused
        return;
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
    epoll_event events[max_events];
    while (!stopping_) {
        int n = ::epoll_wait(epoll_.get(), events, max_events, next_timeout());
        read_ahead(events, n);
        for (int i = 0; i < n; ++i) {
            if (!events[i].data.ptr) {
                take_incoming();
            } else {
                serve(*static_cast<connection*>(events[i].data.ptr), events[i].events);
            }
        }
        flush_batch();
        while (connection* c = failed_.head) close(*c);
        if (std::int64_t due = ctx_->retired.deadline(); due >= 0 && now_ms() >= due) ctx_->retired.close_all();
        expire_lingering();
    }
    ctx_->retired.close_all();
}

void event_loop::serve(connection& c, unsigned events) {
    // Whatever fails while one connection is served (a handler, or memory running out) ends that
    // connection alone.
    try {
        on_ready(c, events);
    } catch (const std::exception& e) {
        contain(c, e.what());
    } catch (...) {
        contain(c, "unknown exception");
    }
}

void event_loop::contain(connection& c, std::string_view failure) {
    loop_context& ctx = *ctx_;
    fixed_text line{ctx.panic_line.get(), trace_limit + 4096};
    line.append("http: panic serving ");
    append_peer_address(line, c.fd);
    line.append(": ");
    line.append(failure);
    line.append("\n");
    fixed_text trace{line.data + line.size, std::min(trace_limit, line.capacity - line.size)};
    append_stack_trace(trace);
    line.size += trace.size;
    if (line.size > 0 && line.data[line.size - 1] == '\n') --line.size;
    log_line(std::string_view(line.data, line.size));
    ctx.tx.clear();
    close(c);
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
        auto* c = new (std::nothrow) connection();
        if (!c) {
            ::close(fd);
            continue;
        }
        c->fd = fd;
        active_.push_back(c);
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
        if (c && c->list == &active_ && !c->out && c->pending.empty() &&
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
    if (c.list == &failed_) {
        close(c);
        return;
    }
    if (c.list == &lingering_) {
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
        if (c.close_after) discard_input(c);
        return false;
    case transmitter::outcome::yielded:
        watch_output(c, true);
        if (c.close_after) discard_input(c);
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
        if (c.deferred) {
            std::size_t skip = 0;
            chunked_skipper::result r = c.deferred->body.feed(data.substr(pos), skip);
            pos += skip;
            used = pos;
            if (r == chunked_skipper::result::more) return progress::more;
            // Too large or malformed: the body is not read past, and the connection ends after the answer.
            progress p = answer_deferred(c, r == chunked_skipper::result::failed);
            if (p != progress::more) return p;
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
            if (c.list == &failed_) {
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
            return answer_raw(c, raw_431);
        case head_status::complete:
            break;
        }
        std::string_view head = data.substr(pos, length);
        if (const char* fault = parse_head(head, ctx_->req)) {
            std::string answer(raw_400);
            if (*fault) answer.append(": ").append(fault);
            return answer_raw(c, answer);
        }
        pos += length;
        std::size_t body_used = 0;
        progress p = respond(c, head, data.substr(pos), body_used);
        pos += body_used;
        used = pos;
        if (p != progress::more) return p;
    }
}

event_loop::progress event_loop::respond(connection& c, std::string_view head, std::string_view after_head,
                                         std::size_t& body_used) {
    const request& req = ctx_->req;
    exchange x;
    x.head = req.method == "HEAD";
    x.http11 = req.at_least_11();
    x.keep_alive = x.http11 ? !req.connection_close : req.connection_keep_alive;

    // OPTIONS * reads the first bytes of its body itself; every other request leaves its body unread.
    bool reads_body = req.method == "OPTIONS" && req.target == "*";
    std::int64_t allowance = unread_body_allowance + (reads_body ? options_body_read : 0);

    // RFC 7231 5.1.1: a handler that never reads the body never asks for it with 100 (Continue),
    // so the body may still be on its way and the connection cannot be reused. Any other
    // expectation cannot be met.
    bool expectation_failed = false;
    bool send_continue = false;
    if (req.expect == request::expectation::unknown) {
        expectation_failed = true;
        x.must_close = true;
    } else if (req.expect == request::expectation::continue_100 && x.http11 && req.has_body()) {
        if (reads_body) {
            send_continue = true;
        } else {
            x.must_close = true;
        }
    }
    if (!x.http11 && req.chunked) x.must_close = true;  // RFC 9112 6.1: a 1.0 hop may have framed it otherwise
    if (req.has_body() && !x.must_close) {
        if (!req.chunked) {
            if (req.content_length < allowance) {
                c.body_left = req.content_length;
            } else {
                x.must_close = true;
            }
        } else {
            // The length of a chunked body shows only as it arrives, and the answer's head must say
            // whether the connection goes on: the body is read past (within the allowance) first.
            chunked_skipper body{std::size_t(allowance)};
            switch (body.feed(after_head, body_used)) {
            case chunked_skipper::result::done:
                break;
            case chunked_skipper::result::failed:
                body_used = 0;
                x.must_close = true;
                break;
            case chunked_skipper::result::more:
                c.deferred = std::make_unique<deferred_answer>(deferred_answer{std::string(head), x, body});
                if (!send_continue) return progress::more;
                ctx_->tx.resume(continue_100);
                return send_response(c, false);
            }
        }
    }
    return answer(c, x, expectation_failed, send_continue);
}

event_loop::progress event_loop::answer_deferred(connection& c, bool body_failed) {
    std::unique_ptr<deferred_answer> d = std::move(c.deferred);
    // The head was accepted when it arrived; parsing it again restores the request.
    parse_head(d->head, ctx_->req);
    exchange x = d->x;
    if (body_failed) x.must_close = true;
    return answer(c, x, false, false);
}

event_loop::progress event_loop::answer(connection& c, const exchange& x, bool expectation_failed,
                                        bool continue_first) {
    loop_context& ctx = *ctx_;
    response_writer& w = ctx.tx.writer();  // left empty by the previous response
    w.lend(ctx.handler_buffers);
    if (expectation_failed) {
        w.header().set("Connection", "close");
        w.write_header(417);
    } else {
        router_.serve(w, ctx.req);
    }
    ctx.head.clear();
    if (continue_first) ctx.head.append(continue_100);
    framing f = serialize_head(w, x, ctx.current_date(), ctx.head);
    ctx.tx.start(f, ctx.head);
    if (!f.close && queue_response(c)) return progress::more;
    return send_response(c, f.close);
}

event_loop::progress event_loop::answer_raw(connection& c, std::string_view response) {
    ctx_->tx.resume(response);
    return send_response(c, true);
}

event_loop::progress event_loop::send_response(connection& c, bool close_after) {
    loop_context& ctx = *ctx_;
    switch (ctx.tx.send(c.fd)) {
    case transmitter::outcome::sent:
        ctx.retire_response();
        if (close_after) {
            linger(c);
            return progress::closed;
        }
        return progress::more;
    case transmitter::outcome::blocked:
    case transmitter::outcome::yielded:
        c.out = std::make_unique<transmitter>(std::move(ctx.tx));
        ctx.tx = transmitter();
        c.close_after = close_after;
        watch_output(c, true);
        return close_after ? progress::closed : progress::paused;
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
        if (!r.error && r.unsent.empty()) return;
        if (!r.error) {
            // The socket was full: the rest waits for room like any blocked response.
            try {
                c.out = std::make_unique<transmitter>();
                c.out->resume(r.unsent);
                c.close_after = false;
                watch_output(c, true);
                return;
            } catch (const std::bad_alloc&) {
                c.out.reset();  // no memory to keep the rest: the connection cannot go on
            }
        }
        // Closed once the loop is done with it: it may be the connection being served.
        c.list->remove(&c);
        failed_.push_back(&c);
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

void event_loop::on_eof(connection& c) {
    if (c.queued) {
        flush_batch();
        if (c.list == &failed_) {
            close(c);
            return;
        }
        if (c.out) {
            c.unread_input = true;  // the end of stream is read again once the rest has gone
            return;
        }
    }
    // A body cut off part-way still gets its request's answer; the connection ends after it.
    if (c.deferred) {
        answer_deferred(c, true);
        return;
    }
    // A head cut off part-way gets an answer; a connection that ends between requests does not.
    bool partial = c.body_left == 0 && c.pending.find_first_not_of("\r\n") != std::string::npos;
    if (partial) {
        answer_raw(c, raw_400);
    } else {
        close(c);
    }
}

void event_loop::linger(connection& c) {
    ::shutdown(c.fd, SHUT_WR);
    active_.remove(&c);
    std::string().swap(c.pending);
    c.out.reset();
    c.deferred.reset();
    c.linger_deadline = now_ms() + linger_time.count();
    lingering_.push_back(&c);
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

void event_loop::discard_input(connection& c) {
    char* scratch = ctx_->scratch.get();
    while (true) {
        ssize_t n = ::recv(c.fd, scratch, scratch_size, 0);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        // The answer still goes out after the peer's end of stream; a failed socket ends it all.
        if (n < 0 && errno != EAGAIN) close(c);
        return;
    }
}

void event_loop::close(connection& c) {
    if (c.queued) flush_batch();
    c.list->remove(&c);
    ::close(c.fd);
    delete &c;
}

int event_loop::next_timeout() {
    std::optional<std::int64_t> due;
    if (lingering_.head) due = lingering_.head->linger_deadline;
    if (std::int64_t retired = ctx_->retired.deadline(); retired >= 0) due = std::min(due.value_or(retired), retired);
    if (!due) return -1;
    std::int64_t left = *due - now_ms();
    return left < 0 ? 0 : int(left) + 1;
}

void event_loop::expire_lingering() {
    std::int64_t now = now_ms();
    while (lingering_.head && lingering_.head->linger_deadline <= now) close(*lingering_.head);
}

}  // namespace http
