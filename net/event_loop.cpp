// An event-loop thread: waits for its sockets, reads and sends for their connections in batches, and keeps their timers.
#include "net/event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "http/connection.hpp"
#include "net/io_ring.hpp"
#include "core/clock.hpp"
#include "core/retired_files.hpp"
#include "net/receive_batch.hpp"
#include "net/send_batch.hpp"

namespace net {

namespace {

// One read takes at most this much; what a request leaves unparsed moves to the connection.
constexpr std::size_t scratch_size = 64 * 1024;
// After an answer that ends the connection, unread input is drained this long before closing, so
// that the kernel does not reset the connection and destroy the answer on its way.
constexpr std::chrono::milliseconds linger_time{500};

}  // namespace

// A connection as its loop keeps it: on one of the loop's lists, with what the loop knows of its socket.
struct client : http::connection {
    client(core::unique_fd socket, http::connection_context& ctx) : connection(socket.get(), ctx), owned(std::move(socket)) {}

    // Closed only when the record goes, which the sweep allows once no batch entry refers to it:
    // the number cannot be given to another client while an answer for this one waits.
    core::unique_fd owned;
    int in_batch = 0;            // entries of the send batch that will report to this connection

    client* prev = nullptr;
    client* next = nullptr;
    client_list* list = nullptr;
    std::int64_t linger_deadline = 0;
    int read_slot = -1;          // where the round's batched read of this socket went, if it had one
    int open_plan = -1;          // the file opened ahead for the request that read begins, if any
    bool peer_closed = false;    // the peer has shut down its side: read on to the end of stream
    bool unread_input = false;   // input may wait in the socket while an answer is blocked
    bool watching_output = false;
};

void client_list::push_back(client* c) {
    c->list = this;
    c->prev = tail;
    c->next = nullptr;
    if (tail) tail->next = c; else head = c;
    tail = c;
}

void client_list::remove(client* c) {
    if (c->prev) c->prev->next = c->next; else head = c->next;
    if (c->next) c->next->prev = c->prev; else tail = c->prev;
    c->prev = c->next = nullptr;
    c->list = nullptr;
}

// Small answers of a round of ready connections, handed to the kernel together when the round
// ends (or earlier, when a connection must know how its answer went).
class loop_batch final : public http::response_batch {
public:
    loop_batch(event_loop& loop, io_ring& ring) : loop_(loop), sends_(ring) {}

    void add(http::connection& c, const http::transmitter::whole_answer& answer, http::response_writer& files) override {
        // Files held here cannot be reclaimed by an open that runs short of descriptors: a round
        // holds no more of them than a retired list does.
        if (held_.size() >= core::retired_files::batch) flush();
        // Whatever can fail for want of memory comes before the entry is made (and ends only this
        // connection): the entry, its files and the connection's count of entries always agree.
        held_.reserve(held_.size() + files.file_count());
        if (!sends_.add(c.socket(), answer.bytes, &c, answer.reads)) {
            flush();
            held_.reserve(files.file_count());
            sends_.add(c.socket(), answer.bytes, &c, answer.reads);  // an empty batch takes any answer
        }
        files.release_files(held_);
        ++static_cast<client&>(c).in_batch;
    }

    void flush() override;

private:
    event_loop& loop_;
    send_batch sends_;
    std::vector<int> held_;  // files the batched answers are read from
};

// Everything the loop's thread reuses from round to round.
struct loop_state {
    loop_state(event_loop& loop, const http::router& r)
        : ring(io_ring::open()),
          reads(ring ? std::make_unique<receive_batch>(*ring) : nullptr),
          batch(ring ? std::make_unique<loop_batch>(loop, *ring) : nullptr),
          connections(r, batch.get()) {}

    std::unique_ptr<char[]> scratch{new char[scratch_size]};
    // Reads of the round's ready sockets done together before any is served, and small answers of
    // the round sent together when it ends (null without a ring: each socket its own calls).
    std::unique_ptr<io_ring> ring;
    std::unique_ptr<receive_batch> reads;
    std::unique_ptr<loop_batch> batch;
    http::connection_context connections;
};

void loop_batch::flush() {
    if (sends_.empty()) return;
    sends_.flush([this](const send_batch::result& r) {
        auto& c = static_cast<client&>(*static_cast<http::connection*>(r.tag));
        c.in_batch = 0;  // a flush sends everything: answers added one after another went as one send
        c.on_batch_sent(r.unsent, r.error, r.cut_short);
        if (c.current() == http::connection::state::closed) {
            loop_.finish(c);
        } else if (c.wants_output()) {
            loop_.watch_output(c, true);
        }
    });
    if (!held_.empty()) loop_.state_->connections.retired.retire(held_);
}

event_loop::event_loop(const http::router& r)
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      state_(std::make_unique<loop_state>(*this, r)) {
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
    // Answers already decided still go; then every connection ends.
    if (state_->batch) state_->batch->flush();
    for (client_list* list : {&active_, &lingering_}) {
        while (client* c = list->head) finish(*c);
    }
    sweep();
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

void event_loop::drain(int wake) {
    drain_wake_ = wake;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void event_loop::run() {
    epoll_event events[max_events];
    core::retired_files& retired = state_->connections.retired;
    files::opened_ahead& ahead = state_->connections.handler_buffers.ahead;
    while (!stopping_) {
        int n = ::epoll_wait(epoll_.get(), events, max_events, next_timeout());
        read_ahead(events, n);
        for (int i = 0; i < n; ++i) {
            if (!events[i].data.ptr) {
                take_incoming();
            } else {
                auto& c = *static_cast<client*>(events[i].data.ptr);
                ahead.select(std::exchange(c.open_plan, -1));
                on_ready(c, events[i].events);
                ahead.select(-1);
            }
        }
        // Before the round's flush, so that answers the drain gives go with it, and none waits in
        // the batch with a head that keeps the connection.
        if (drain_wake_ >= 0 && !draining_) begin_drain();
        if (state_->batch) state_->batch->flush();
        ahead.end_round();
        expire_lingering();
        sweep();
        if (std::int64_t due = retired.deadline(); due >= 0 && core::steady_ms() >= due) retired.close_all();
        if (draining_ && !active_.head && !lingering_.head && !finished_.head) break;
    }
    retired.close_all();
    if (draining_) {
        drained_ = true;
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(drain_wake_, &one, sizeof one);
    }
}

void event_loop::begin_drain() {
    draining_ = true;
    take_incoming();  // sockets handed over before the drain
    for (client* c = active_.head; c;) {
        client* next = c->next;
        c->close_after_answer();
        if (c->idle()) {
            // A request that has arrived since the loop last looked is being read: it is answered.
            char byte;
            if (::recv(c->socket(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) {
                read_input(*c);
            } else {
                finish(*c);
            }
        }
        c = next;
    }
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
        core::unique_fd socket(fd);
        auto* c = new (std::nothrow) client(std::move(socket), state_->connections);
        if (!c) continue;  // no memory to take it on: this client alone is refused
        active_.push_back(c);
        epoll_event ev{};
        // Edge-triggered; writability is watched only while an answer waits for room (watch_output),
        // since every acknowledgement would otherwise wake the loop.
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = c;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) finish(*c);
    }
}

void event_loop::read_ahead(const epoll_event* events, int count) {
    receive_batch* reads = state_->reads.get();
    if (!reads) return;
    reading_.clear();
    for (int i = 0; i < count; ++i) {
        auto* c = static_cast<client*>(events[i].data.ptr);
        // Only sockets that on_ready reads before anything else: no blocked answer to finish, no
        // buffered request to answer first, not lingering.
        if (c && c->list == &active_ && c->wants_input() && !c->wants_output() && c->buffered_input() == 0 &&
            (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
            reading_.push_back(c);
    }
    // A single read is cheaper done directly.
    if (reading_.size() < 2) return;
    reads->clear();
    for (client* c : reading_) c->read_slot = reads->add(c->socket());
    reads->run();
    // The files the requests just read will open, opened together.
    files::opened_ahead& ahead = state_->connections.handler_buffers.ahead;
    try {
        for (client* c : reading_) {
            if (c->read_slot < 0) continue;
            std::string_view target = c->next_request_target(reads->result(c->read_slot).bytes);
            if (!target.empty()) c->open_plan = ahead.plan(target);
        }
        ahead.open_planned(*state_->ring);
    } catch (const std::bad_alloc&) {
        // Opening ahead only saves system calls: without memory for it, every request opens its own.
        for (client* c : reading_) c->open_plan = -1;
        ahead.end_round();
    }
}

void event_loop::on_ready(client& c, unsigned events) {
    if (c.list == &finished_) return;  // ended earlier in this round
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.peer_closed = true;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.unread_input = true;
    if (c.wants_output()) {
        c.on_writable();
        if (!settle(c)) return;
    }
    // After a blocked answer has gone, the socket is read only if input was signalled meanwhile.
    if (c.wants_input() && c.unread_input) read_input(c);
}

void event_loop::read_input(client& c) {
    c.unread_input = false;
    while (true) {
        const char* bytes = nullptr;
        std::size_t room = 0;
        ssize_t n = receive(c, bytes, room);
        if (n > 0) {
            c.on_input(std::string_view(bytes, std::size_t(n)));
            if (!settle(c)) return;
            // A short read emptied the socket and edge-triggered epoll reports the next arrival;
            // but an end of stream that came with the data is reported only once, so read on to it.
            bool drained = std::size_t(n) < room && !c.peer_closed;
            if (!c.wants_input()) {
                c.unread_input = !drained;
                return;
            }
            if (drained) return;
        } else if (n == 0) {
            c.on_end_of_input();
            settle(c);
            return;
        } else if (errno == EINTR) {
            continue;
        } else {
            if (errno != EAGAIN) {
                c.abandon();
                settle(c);
            }
            return;
        }
    }
}

ssize_t event_loop::receive(client& c, const char*& bytes, std::size_t& room) {
    if (c.read_slot >= 0) {
        receive_batch::received r = state_->reads->result(c.read_slot);
        c.read_slot = -1;
        room = receive_batch::slot_size;
        bytes = r.bytes.data();
        if (r.error) {
            errno = r.error;
            return -1;
        }
        return ssize_t(r.bytes.size());
    }
    char* scratch = state_->scratch.get();
    bytes = scratch;
    room = scratch_size;
    return ::recv(c.socket(), scratch, scratch_size, 0);
}

bool event_loop::settle(client& c) {
    switch (c.current()) {
    case http::connection::state::closed:
        finish(c);
        return false;
    case http::connection::state::lingering:
        if (c.list != &lingering_) {
            c.list->remove(&c);
            c.linger_deadline = core::steady_ms() + linger_time.count();
            lingering_.push_back(&c);
        }
        break;
    default:
        break;
    }
    bool want = c.wants_output();
    // Re-arming reports a socket that is writable already at the next wait, which is how an
    // answer that yielded its turn gets the next one.
    if (want && (!c.watching_output || c.yielded())) {
        watch_output(c, true);
    } else if (!want && c.watching_output) {
        watch_output(c, false);
    }
    return true;
}

void event_loop::watch_output(client& c, bool on) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (on ? unsigned(EPOLLOUT) : 0u);
    ev.data.ptr = &c;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.socket(), &ev);
    c.watching_output = on;
}

void event_loop::finish(client& c) {
    if (c.list == &finished_) return;
    c.abandon();
    c.list->remove(&c);
    finished_.push_back(&c);
}

void event_loop::sweep() {
    client* c = finished_.head;
    while (c) {
        client* next = c->next;
        // An answer still waiting in the batch reports to its connection and is sent on its
        // socket: both stay until it has gone (the round's flush comes before the sweep).
        if (c->in_batch == 0) {
            finished_.remove(c);
            delete c;
        }
        c = next;
    }
}

int event_loop::next_timeout() {
    std::optional<std::int64_t> due;
    if (lingering_.head) due = lingering_.head->linger_deadline;
    if (std::int64_t retired = state_->connections.retired.deadline(); retired >= 0)
        due = std::min(due.value_or(retired), retired);
    if (!due) return -1;
    std::int64_t left = *due - core::steady_ms();
    return left < 0 ? 0 : int(left) + 1;
}

void event_loop::expire_lingering() {
    std::int64_t now = core::steady_ms();
    while (lingering_.head && lingering_.head->linger_deadline <= now) finish(*lingering_.head);
}

}  // namespace net
