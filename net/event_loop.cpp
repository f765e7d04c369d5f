// An event-loop thread: waits for its sockets' input (as completions where the kernel can), reads and sends for their connections in batches, and keeps their timers.
#include "net/event_loop.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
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

#include "net/completion_ring.hpp"
#include "net/io_ring.hpp"
#include "core/clock.hpp"
#include "core/eventfd.hpp"
#include "core/retired_files.hpp"
#include "net/receive_batch.hpp"
#include "net/answer_batch.hpp"

namespace net {

namespace {

// While draining, how long a connection may move no byte (read, written, or taken by its peer) before
// it is closed. One that has sent nothing yet gets time for a request already on its way; any other,
// time for a pause of its peer's network, but not for a client that has stopped, or the drain would
// never end. An answer under way gets longer: a peer that reads slowly behind a small window opens
// it only once it has room for a large segment (64 KiB on loopback), so what it takes shows seldom.
constexpr std::int32_t silent_grace_ms = 2000;
constexpr std::int32_t stalled_grace_ms = 5000;
constexpr std::int32_t answer_grace_ms = 15000;
// While draining, the time a request still arriving has in all to arrive: bytes that trickle in keep
// a connection moving, but cannot keep the drain from ending.
constexpr std::int32_t arrival_grace_ms = 10000;
// How often a draining loop looks for connections that stopped moving.
constexpr std::int64_t stall_check_ms = 250;

// What a completion of the loop's ring is about: the connection's record (aligned to 8) with the
// kind of operation in its low bits, the wake-up eventfd's poll, or the epoll instance's.
enum tag_kind : std::uint64_t { receive_tag = 0, poll_tag = 1, cancel_tag = 2 };
constexpr std::uint64_t tag_kinds = 7;
constexpr std::uint64_t wake_tag = 3;
constexpr std::uint64_t epoll_tag = 4;

// Which of its loop's lists a connection is on.
enum list_place : unsigned { on_active, on_timed, on_finished };

}  // namespace

// A connection as its loop keeps it: its socket, the transport its session writes through, and
// where the loop has it.
struct client final : batched_transport {
    client(core::unique_fd socket, event_loop& loop)
        : batched_transport(socket.get()), owned(std::move(socket)), loop(loop) {}

    // Queued answers go with the round's batch, when the loop has one.
    answer_batch* batch() const override { return loop.batch(); }
    ssize_t send(std::string_view bytes, bool more) override {
        ssize_t n = socket_transport::send(bytes, more);
        if (n > 0) moved = true;
        return n;
    }
    ssize_t send_file(int file, std::int64_t offset, std::size_t length) override {
        ssize_t n = socket_transport::send_file(file, offset, length);
        if (n > 0) moved = true;
        return n;
    }
    void reported(std::string_view unsent, int error, bool cut_short) override {
        if (!error) moved = true;
        served->on_queued_sent(unsent, error, cut_short);
        loop.settle(*this);
    }

    // Every idle connection keeps one of these: the flags come first, as bits, where they fill
    // the batch member's padding.
    bool peer_closed : 1 = false;      // the peer has shut down its side: read on to the end of stream
    bool unread_input : 1 = false;     // input may wait in the socket while the session takes none
    bool watching_output : 1 = false;
    // For a draining loop: whether a byte was read or written since it last looked, and whether
    // any byte ever arrived.
    bool moved : 1 = false;
    bool heard : 1 = false;
    // Where the loop waits on completions, what the ring has in flight for it (while any is, the
    // record and its socket stay), and what it received and has not been fed.
    bool receiving : 1 = false;
    bool polling : 1 = false;
    unsigned cancels : 2 = 0;
    bool due : 1 = false;           // on the list of those owed a turn
    bool input_failed : 1 = false;  // the receive failed: the session is abandoned once fed the rest
    bool unfed : 1 = false;         // input kept from an earlier round waits
    // A receive found no shared buffer free: the socket is read directly until it is empty, so
    // that a pool kept dry by others never leaves this connection waiting.
    bool read_directly : 1 = false;
    // Room to write is watched through the loop's epoll instance (see watch_room_by_epoll).
    bool in_epoll : 1 = false;
    bool room : 1 = false;  // room to write was reported since the connection's last turn
    unsigned place : 2 = on_active;
    // Closed only when the record goes, which the sweep allows once no batch entry refers to it:
    // the number cannot be given to another client while an answer for this one waits.
    core::unique_fd owned;
    // Where the round's batched read of this socket went, or where the round's received input
    // for it begins, if it has some.
    int read_slot = -1;
    event_loop& loop;
    std::unique_ptr<session> served;

    client* prev = nullptr;
    client* next = nullptr;
    // For a draining loop, in milliseconds since the drain began: since when nothing has moved, and
    // by when a request still arriving must have arrived; and how many bytes sent the peer had not
    // yet taken when the loop last looked.
    std::int32_t quiet_since = 0;
    std::int32_t arrival_due = 0;
    std::uint32_t unsent = 0;
};
static_assert(sizeof(client) <= 88, "an idle connection's record grew");

void client_list::push_back(client* c) {
    c->prev = tail;
    c->next = nullptr;
    if (tail) tail->next = c; else head = c;
    tail = c;
}

void client_list::insert_by_deadline(client* c) {
    // Deadlines are mostly set in the order they fall due: the place is found from the end.
    std::int64_t due = c->served->deadline();
    client* after = tail;
    while (after && after->served->deadline() > due) after = after->prev;
    c->prev = after;
    c->next = after ? after->next : head;
    if (c->next) c->next->prev = c; else tail = c;
    if (after) after->next = c; else head = c;
}

void client_list::remove(client* c) {
    if (c->prev) c->prev->next = c->next; else head = c->next;
    if (c->next) c->next->prev = c->prev; else tail = c->prev;
    c->prev = c->next = nullptr;
}

// Everything the loop's thread reuses from round to round.
struct loop_state {
    explicit loop_state(const session_factory_maker& make_factory)
        : ring(io_ring::open()),
          reads(ring ? std::make_unique<receive_batch>(*ring) : nullptr),
          batch(ring ? std::make_unique<answer_batch>(*ring, retired) : nullptr),
          sessions(make_factory(retired, ring.get())) {}

    // Where the kernel can, input comes as completions of this ring (opened on the loop's thread,
    // the one that submits to it); null otherwise.
    std::unique_ptr<completion_ring> completions;

    std::unique_ptr<char[]> scratch{new char[event_loop::read_size]};
    // Files of answers that have gone, closed together a little later.
    core::retired_files retired;
    // Reads of the round's ready sockets done together before any is served, and small answers of
    // the round sent together (null without a ring: each socket its own calls).
    std::unique_ptr<io_ring> ring;
    std::unique_ptr<receive_batch> reads;
    std::unique_ptr<answer_batch> batch;
    std::unique_ptr<session_factory> sessions;
};

event_loop::event_loop(const session_factory_maker& make_factory, unsigned shared_buffers)
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      shared_buffers_(shared_buffers),
      state_(std::make_unique<loop_state>(make_factory)) {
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
    for (client_list* list : {&active_, &timed_}) {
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
    core::signal_eventfd(wake_.get());
}

void event_loop::stop() {
    stopping_ = true;
    core::signal_eventfd(wake_.get());
}

void event_loop::drain(int wake) {
    drain_wake_ = wake;
    core::signal_eventfd(wake_.get());
}

void event_loop::end_adopting() {
    adopting_ended_ = true;
    core::signal_eventfd(wake_.get());
}

bool event_loop::nothing_left() {
    if (!adopting_ended_ || active_.head || timed_.head || finished_.head) return false;
    std::lock_guard lock(incoming_lock_);
    return incoming_.empty();
}

void event_loop::run() {
    epoll_event events[max_events];
    core::retired_files& retired = state_->retired;
    try {
        state_->completions = completion_ring::open(shared_buffers_);
        // An entry holds a buffer until the round ends: there are never more entries than buffers,
        // and holding one never allocates.
        if (state_->completions) held_.reserve(state_->completions->buffers());
    } catch (const std::bad_alloc&) {
        state_->completions.reset();  // readiness serves as well, with a system call more a round
    }
    completion_ring* completions = state_->completions.get();
    if (completions) {
        // The ring waits for the wake-up itself; the epoll instance then holds only the sockets
        // whose room to write it watches, and the ring waits for it too.
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, wake_.get(), nullptr);
        completions->poll(wake_.get(), POLLIN, true, wake_tag);
        completions->poll(epoll_.get(), POLLIN, true, epoll_tag);
    }
    while (!stopping_) {
        if (completions) {
            wait_for_completions(events);
        } else {
            wait_for_readiness(events);
        }
        // Before the round's flush, so that answers the drain gives go with it, and none waits in
        // the batch with a head that keeps the connection.
        if (drain_wake_ >= 0 && !draining_) begin_drain();
        if (state_->batch) state_->batch->flush();
        state_->sessions->round_ended();
        expire_deadlines();
        if (draining_) expire_stalled();
        if (completions) keep_unfed();
        sweep();
        if (std::int64_t due = retired.deadline(); due >= 0 && core::steady_ms() >= due) retired.close_all();
        if (draining_ && nothing_left()) break;
    }
    end_completions();
    retired.close_all();
    if (draining_) {
        drained_ = true;
        core::signal_eventfd(drain_wake_);
    }
}

void event_loop::wait_for_readiness(epoll_event* events) {
    int n = ::epoll_wait(epoll_.get(), events, max_events, next_timeout());
    read_ahead(events, n);
    for (int i = 0; i < n; ++i) {
        if (!events[i].data.ptr) {
            take_incoming();
            continue;
        }
        auto& c = *static_cast<client*>(events[i].data.ptr);
        if (c.place == on_finished) continue;  // ended earlier in this round
        if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.peer_closed = true;
        if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.unread_input = true;
        if (events[i].events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) c.room = true;
        on_ready(c);
        between_turns();
    }
}

void event_loop::wait_for_completions(epoll_event* events) {
    completion_ring& ring = *state_->completions;
    bool wake = false;
    for (const completion_ring::completion& done : ring.wait(due_.empty() ? next_timeout() : 0)) {
        if (done.tag == wake_tag) {
            wake = true;
            if (!done.more) ring.poll(wake_.get(), POLLIN, true, wake_tag);
            continue;
        }
        if (done.tag == epoll_tag) {
            if (!done.more) ring.poll(epoll_.get(), POLLIN, true, epoll_tag);
            take_room_reports(events);
            continue;
        }
        auto& c = *reinterpret_cast<client*>(done.tag & ~tag_kinds);
        switch (done.tag & tag_kinds) {
        case receive_tag:
            received(c, done.result, done.buffer, done.more);
            break;
        case poll_tag:
            c.polling = false;
            if (done.result > 0 && (done.result & (POLLOUT | POLLERR | POLLHUP))) {
                reported_room(c);
            } else if (done.result != -ECANCELED && c.watching_output) {
                // The kernel completes every poll of a socket whose peer has shut down its sending
                // side, room or not, as it does when it fails: epoll is told to report room alone.
                watch_room_by_epoll(c);
            }
            break;
        case cancel_tag:
            --c.cancels;
            give_turn(c);  // receiving may have to start again
            break;
        }
    }
    if (wake) take_incoming();
    // Each connection's input together, in the order it came.
    std::stable_sort(held_.begin(), held_.end(),
                     [](const held_input& a, const held_input& b) { return a.to < b.to; });
    for (std::size_t i = 0; i < held_.size(); ++i)
        if (i == 0 || held_[i - 1].to != held_[i].to) held_[i].to->read_slot = int(i);
    turns_.swap(due_);
    for (client* c : turns_) c->due = false;
    plan_received();
    for (client* c : turns_) {
        on_ready(*c);
        between_turns();
    }
    turns_.clear();
}

void event_loop::take_room_reports(epoll_event* events) {
    int n;
    do {
        n = ::epoll_wait(epoll_.get(), events, max_events, 0);
        for (int i = 0; i < n; ++i) reported_room(*static_cast<client*>(events[i].data.ptr));
    } while (n == max_events);
}

void event_loop::reported_room(client& c) {
    c.room = true;
    c.watching_output = false;
    give_turn(c);
}

void event_loop::watch_room_by_epoll(client& c) {
    // One report, then nothing until watched again, as a ring poll does.
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLONESHOT;
    ev.data.ptr = &c;
    if (::epoll_ctl(epoll_.get(), c.in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.socket(), &ev) != 0) {
        finish(c);  // no memory for it: this connection alone ends
        return;
    }
    c.in_epoll = true;
    c.watching_output = true;
}

void event_loop::received(client& c, int result, int buffer, bool more) {
    if (!more) c.receiving = false;
    if (c.place == on_finished) {
        if (buffer >= 0) state_->completions->give_back(buffer);
        return;
    }
    if (buffer >= 0) {
        if (result > 0) {
            held_.push_back({&c, buffer, unsigned(result), 0});
        } else {
            state_->completions->give_back(buffer);  // taken for no bytes
        }
    }
    // Stopped by the loop, the receive only ends: another starts once the input kept has been fed
    // (keep_receiving). Out of buffers, with input waiting, the socket is read directly.
    if (result == 0) {
        c.peer_closed = true;
    } else if (result == -ENOBUFS) {
        c.read_directly = true;
    } else if (result < 0 && result != -ECANCELED) {
        c.input_failed = true;
    }
    c.unread_input = true;
    give_turn(c);
}

void event_loop::plan_received() {
    reading_.clear();
    for (client* c : turns_) {
        // As with reads done together: only input that on_ready feeds before anything else.
        if (c->read_slot >= 0 && !c->unfed && c->place == on_active && c->served->wants_input() &&
            !c->served->wants_output() && c->served->buffered_input() == 0)
            reading_.push_back(c);
    }
    if (reading_.size() < 2) return;
    for (client* c : reading_) {
        const held_input& first = held_[std::size_t(c->read_slot)];
        c->served->read_ahead(state_->completions->bytes(first.buffer, first.length));
    }
    state_->sessions->round_read();
}

std::string_view event_loop::next_received(client& c, std::size_t limit) {
    if (c.unfed) {
        // The kept string goes once fed whole (feed_received), not before its bytes are used.
        unfed_input& kept = unfed_.find(&c)->second;
        std::string_view piece = std::string_view(kept.bytes).substr(kept.used, std::min(limit, read_size));
        kept.used += piece.size();
        return piece;
    }
    for (; c.read_slot >= 0 && std::size_t(c.read_slot) < held_.size(); ++c.read_slot) {
        held_input& h = held_[std::size_t(c.read_slot)];
        if (h.to != &c) break;
        if (h.used < h.length) {
            std::string_view piece = state_->completions->bytes(h.buffer, h.length).substr(h.used, limit);
            h.used += unsigned(piece.size());
            return piece;
        }
    }
    return {};
}

bool event_loop::has_received(const client& c) const {
    if (c.unfed) return true;
    if (c.read_slot < 0) return false;
    for (std::size_t i = std::size_t(c.read_slot); i < held_.size() && held_[i].to == &c; ++i)
        if (held_[i].used < held_[i].length) return true;
    return false;
}

void event_loop::feed_received(client& c) {
    c.unread_input = false;
    // A turn's share is what reads_per_turn reads of the socket would take.
    for (std::size_t left = reads_per_turn * read_size;;) {
        if (!c.served->wants_input() || left == 0) {
            c.unread_input = has_received(c) || c.peer_closed || c.input_failed;
            stop_receiving_while_unfed(c);
            if (c.unread_input && c.served->wants_input()) give_turn(c);
            return;
        }
        bool from_unfed = c.unfed;
        std::string_view bytes = next_received(c, left);
        if (bytes.empty()) {
            if (c.input_failed) {
                c.served->abandon();
                settle(c);
            } else if (c.peer_closed) {
                c.served->on_end_of_input();
                settle(c);
            } else {
                keep_receiving(c);
            }
            return;
        }
        c.moved = c.heard = true;
        c.served->on_input(bytes);
        left -= bytes.size();
        if (from_unfed) {
            auto kept = unfed_.find(&c);
            if (kept->second.used == kept->second.bytes.size()) {
                unfed_.erase(kept);
                c.unfed = false;
            }
        }
        if (!settle(c)) return;
    }
}

void event_loop::keep_unfed() {
    completion_ring& ring = *state_->completions;
    for (held_input& h : held_) {
        client& c = *h.to;
        c.read_slot = -1;
        if (h.used < h.length && c.place != on_finished) {
            try {
                unfed_[&c].bytes.append(ring.bytes(h.buffer, h.length).substr(h.used));
                c.unfed = true;
            } catch (const std::bad_alloc&) {
                // No memory to keep its input: this connection alone ends.
                finish(c);
            }
        }
        ring.give_back(h.buffer);
    }
    held_.clear();
    // The room a burst of kept input made goes back once the burst has passed.
    if (unfed_.empty() && unfed_.bucket_count() > 1024) unfed_ = {};
}

void event_loop::give_turn(client& c) {
    if (c.due || c.place == on_finished) return;
    try {
        due_.push_back(&c);
    } catch (const std::bad_alloc&) {
        finish(c);  // no memory to remember it: this connection alone ends
        return;
    }
    c.due = true;
}

void event_loop::keep_receiving(client& c) {
    if (!state_->completions || c.receiving || c.cancels > 0 || c.unread_input || c.read_directly ||
        c.peer_closed || c.input_failed || !c.served->wants_input() || has_received(c))
        return;
    state_->completions->receive(c.socket(), reinterpret_cast<std::uint64_t>(&c) | receive_tag);
    c.receiving = true;
}

void event_loop::stop_receiving_while_unfed(client& c) {
    // The rest waits, and the socket is not received from meanwhile: a client that sends more than
    // it is served cannot fill the server with it.
    if (!c.receiving || c.cancels > 0 || !has_received(c)) return;
    state_->completions->cancel(reinterpret_cast<std::uint64_t>(&c) | receive_tag,
                                reinterpret_cast<std::uint64_t>(&c) | cancel_tag);
    ++c.cancels;
}

void event_loop::end_completions() {
    if (!state_->completions) return;
    for (held_input& h : held_) h.to->read_slot = -1;
    held_.clear();
    unfed_.clear();
    state_->completions.reset();
    // Nothing is in flight any more: the records can go.
    for (client_list* list : {&active_, &timed_, &finished_}) {
        for (client* c = list->head; c; c = c->next) {
            c->receiving = c->polling = c->due = c->unfed = false;
            c->cancels = 0;
        }
    }
    due_.clear();
}

void event_loop::begin_drain() {
    draining_ = true;
    drain_began_ = core::steady_ms();
    take_incoming();  // sockets handed over before the drain
    next_stall_check_ = drain_began_ + stall_check_ms;
    for (client* c = active_.head; c;) {
        client* next = c->next;
        c->quiet_since = 0;
        c->arrival_due = arrival_grace_ms;
        c->moved = false;
        c->served->close_after_answer();
        if (c->served->idle()) {
            // A request that has arrived since the loop last looked is being read: it is answered
            // (where a receive is under way, once it brings it).
            char byte;
            if (c->unread_input) {
                read_input(*c);
            } else if (::recv(c->socket(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0) {
                finish(*c);
            } else if (!state_->completions) {
                read_input(*c);
            }
        }
        c = next;
    }
}

void event_loop::expire_stalled() {
    std::int64_t now = core::steady_ms();
    if (now < next_stall_check_) return;
    next_stall_check_ = now + stall_check_ms;
    std::int32_t at = since_drain(now);
    // Lingering connections (timed_) end by their own short deadline.
    for (client* c = active_.head; c;) {
        client* next = c->next;
        if (c->served->wants_output()) {
            // An answer moves while its peer takes it, even when the window it opens is too small
            // for the server to write into.
            if (peer_took_bytes(*c)) c->moved = true;
        } else if (at >= c->arrival_due) {
            finish(*c);  // a request still arriving, past its time
            c = next;
            continue;
        }
        std::int32_t grace = c->served->wants_output() ? answer_grace_ms
                             : c->heard                ? stalled_grace_ms
                                                       : silent_grace_ms;
        if (c->moved) {
            c->moved = false;
            c->quiet_since = at;
        } else if (at - c->quiet_since >= grace) {
            finish(*c);
        }
        c = next;
    }
}

std::int32_t event_loop::since_drain(std::int64_t now) const { return std::int32_t(now - drain_began_); }

bool event_loop::peer_took_bytes(client& c) {
    int unsent = 0;
    if (::ioctl(c.socket(), SIOCOUTQ, &unsent) != 0 || unsent < 0) return false;
    bool took = std::uint32_t(unsent) < c.unsent;
    c.unsent = std::uint32_t(unsent);
    return took;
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
        client* c = nullptr;
        try {
            c = new client(std::move(socket), *this);
            c->served = state_->sessions->make(*c);
        } catch (const std::bad_alloc&) {
            delete c;  // no memory to take it on: this client alone is refused
            continue;
        }
        active_.push_back(c);
        if (draining_) {
            // Taken off the listener's queue as the drain began: answered under the drain's rules.
            c->served->close_after_answer();
            c->quiet_since = since_drain(core::steady_ms());
            c->arrival_due = c->quiet_since + arrival_grace_ms;
        }
        if (state_->completions) {
            keep_receiving(*c);
            continue;
        }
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
        if (c && c->place == on_active && c->served->wants_input() && !c->served->wants_output() &&
            c->served->buffered_input() == 0 &&
            (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
            reading_.push_back(c);
    }
    // A single read is cheaper done directly.
    if (reading_.size() < 2) return;
    reads->clear();
    for (client* c : reading_) c->read_slot = reads->add(c->socket());
    reads->run();
    for (client* c : reading_)
        if (c->read_slot >= 0) c->served->read_ahead(reads->result(c->read_slot).bytes);
    state_->sessions->round_read();
}

void event_loop::on_ready(client& c) {
    if (c.place == on_finished) return;  // ended earlier in this round
    // Sending is tried again only on a report of room: one without room would find none again.
    bool room = c.room;
    c.room = false;
    if (room && c.served->wants_output()) {
        c.served->on_writable();
        if (!settle(c)) return;
    }
    // After a blocked answer has gone, the socket is read only if input was signalled meanwhile.
    if (c.served->wants_input() && c.unread_input) {
        read_input(c);
    } else if (state_->completions) {
        stop_receiving_while_unfed(c);
        keep_receiving(c);
    }
}

void event_loop::read_input(client& c) {
    if (state_->completions && !c.read_directly) {
        feed_received(c);
        return;
    }
    read_socket(c);
}

void event_loop::read_socket(client& c) {
    c.unread_input = false;
    for (int reads = 1;; ++reads) {
        const char* bytes = nullptr;
        std::size_t room = 0;
        ssize_t n = receive(c, bytes, room);
        if (n > 0) {
            c.moved = c.heard = true;
            c.served->on_input(std::string_view(bytes, std::size_t(n)));
            if (!settle(c)) return;
            // A short read emptied the socket and edge-triggered epoll reports the next arrival;
            // but an end of stream that came with the data is reported only once, so read on to it.
            bool drained = std::size_t(n) < room && !c.peer_closed;
            if (!c.served->wants_input()) {
                c.unread_input = !drained;
                if (drained) caught_up(c);
                return;
            }
            if (drained) {
                caught_up(c);
                return;
            }
            if (reads == reads_per_turn) {
                // The rest waits for the next turn.
                c.unread_input = true;
                if (state_->completions) {
                    give_turn(c);
                } else {
                    watch_output(c, c.watching_output);  // arming the socket again reports it then
                }
                return;
            }
        } else if (n == 0) {
            c.peer_closed = true;
            c.served->on_end_of_input();
            settle(c);
            return;
        } else if (errno == EINTR) {
            continue;
        } else {
            if (errno != EAGAIN) {
                c.served->abandon();
                settle(c);
            } else {
                caught_up(c);
            }
            return;
        }
    }
}

void event_loop::caught_up(client& c) {
    if (!state_->completions) return;  // edge-triggered readiness reports the next input
    c.read_directly = false;
    keep_receiving(c);
}

ssize_t event_loop::receive(client& c, const char*& bytes, std::size_t& room) {
    if (c.read_slot >= 0 && !state_->completions) {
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
    room = read_size;
    return ::recv(c.socket(), scratch, read_size, 0);
}

answer_batch* event_loop::batch() const { return state_->batch.get(); }

void event_loop::between_turns() {
    if (state_->batch && state_->batch->nearly_full()) state_->batch->flush();
}

bool event_loop::settle(client& c) {
    if (c.place == on_finished) return false;
    session& s = *c.served;
    if (s.ended()) {
        finish(c);
        return false;
    }
    if (c.place == on_active && s.deadline() >= 0) {
        active_.remove(&c);
        timed_.insert_by_deadline(&c);
        c.place = on_timed;
    }
    if (state_->completions) {
        // Input kept while the session took none is fed once it takes some again.
        if (c.unread_input && s.wants_input()) give_turn(c);
        keep_receiving(c);
    }
    bool want = s.wants_output();
    // Re-arming reports a socket that is writable already at the next wait, which is how an
    // answer that yielded its turn gets the next one.
    if (want && (!c.watching_output || s.yielded())) {
        watch_output(c, true);
    } else if (!want && c.watching_output) {
        watch_output(c, false);
    }
    return true;
}

void event_loop::watch_output(client& c, bool on) {
    if (state_->completions) {
        // One poll at a time, reporting room once; one that comes when no longer wanted is ignored.
        if (on && c.in_epoll) {
            watch_room_by_epoll(c);
            return;
        }
        if (on && !c.polling) {
            state_->completions->poll(c.socket(), POLLOUT, false, reinterpret_cast<std::uint64_t>(&c) | poll_tag);
            c.polling = true;
        }
        c.watching_output = on;
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (on ? unsigned(EPOLLOUT) : 0u);
    ev.data.ptr = &c;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.socket(), &ev);
    c.watching_output = on;
}

void event_loop::finish(client& c) {
    if (c.place == on_finished) return;
    c.served->abandon();
    (c.place == on_timed ? timed_ : active_).remove(&c);
    finished_.push_back(&c);
    c.place = on_finished;
    // Nothing the epoll instance reports may refer to the record once it can go.
    if (c.in_epoll) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.socket(), nullptr);
        c.in_epoll = false;
    }
    if (state_->completions) {
        if (c.receiving || c.polling) {
            state_->completions->cancel_all(c.socket(), reinterpret_cast<std::uint64_t>(&c) | cancel_tag);
            ++c.cancels;
        }
        if (c.unfed) {
            unfed_.erase(&c);
            c.unfed = false;
        }
    }
}

void event_loop::sweep() {
    client* c = finished_.head;
    while (c) {
        client* next = c->next;
        // An answer still waiting in the batch reports to its connection and is sent on its
        // socket: both stay until it has gone (the round's flush comes before the sweep). So do
        // the ring's operations on it, and a place on the list of turns.
        if (!c->in_batch() && !c->receiving && !c->polling && c->cancels == 0 && !c->due) {
            finished_.remove(c);
            delete c;
        }
        c = next;
    }
}

int event_loop::next_timeout() {
    std::optional<std::int64_t> due;
    if (!due_.empty()) return 0;
    if (timed_.head) due = timed_.head->served->deadline();
    if (draining_) due = std::min(due.value_or(next_stall_check_), next_stall_check_);
    if (std::int64_t retired = state_->retired.deadline(); retired >= 0)
        due = std::min(due.value_or(retired), retired);
    if (!due) return -1;
    std::int64_t left = *due - core::steady_ms();
    return left < 0 ? 0 : int(left) + 1;
}

void event_loop::expire_deadlines() {
    std::int64_t now = core::steady_ms();
    while (timed_.head && timed_.head->served->deadline() <= now) finish(*timed_.head);
}

}  // namespace net
