// An event-loop thread: waits for its sockets' input (as completions where the kernel can), reads and sends for their connections in batches, and keeps their timers.
#pragma once
#include "net/layer.hpp"

#include <sys/epoll.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/unique_fd.hpp"
#include "net/completion_ring.hpp"
#include "net/session.hpp"

namespace net {

struct client;
struct loop_state;
class answer_batch;

// An intrusive list of clients: each is on exactly one of its loop's lists.
struct client_list {
    client* head = nullptr;
    client* tail = nullptr;
    void push_back(client* c);
    // Keeps the list in order of the sessions' deadlines.
    void insert_by_deadline(client* c);
    void remove(client* c);
};

class event_loop {
public:
    // One read takes at most this much; what a request leaves unparsed moves to the session.
    static constexpr std::size_t read_size = 64 * 1024;
    // One connection's reads in one turn. Past them it waits for the next turn (its socket is armed
    // again), so that a client sending as fast as it is read cannot hold the loop.
    static constexpr int reads_per_turn = 4;

    // Its connections are served by sessions of a factory `make_sessions` makes on this thread.
    // Where input arrives as completions, into `shared_buffers` buffers (a power of two) that the
    // connections share.
    explicit event_loop(const session_factory_maker& make_sessions, unsigned shared_buffers = completion_ring::default_buffers);
    ~event_loop();
    event_loop(const event_loop&) = delete;
    event_loop& operator=(const event_loop&) = delete;

    // Hands a connected, non-blocking socket to this loop. Safe from any thread.
    void adopt(int socket);
    // Ends the thread; open connections are closed.
    void stop();
    // Lets the connections end as a draining server's do (session::close_after_answer): idle ones
    // at once, the others after their answers, and any that moves no byte for a short grace at
    // once too. Sockets adopted from now on are served the same way. Once adopting has ended and
    // the last connection has gone, the thread ends, drained() turns true and one is added to the
    // eventfd `wake`. Safe from any thread.
    void drain(int wake);
    // No socket is adopted any more: a drain can end. Safe from any thread, after the last adopt.
    void end_adopting();
    bool drained() const { return drained_; }

private:
    static constexpr int max_events = 256;
    friend struct client;  // a client's batched answer reports, and the client is settled

    void run();
    void take_incoming();
    // A round's wait and turns where readiness is waited for: reads follow.
    void wait_for_readiness(epoll_event* events);
    // Reads the sockets of a round's ready connections together, where the kernel allows it.
    void read_ahead(const epoll_event* events, int count);
    // A round's wait and turns where the loop waits on its completion ring: input has arrived.
    void wait_for_completions(epoll_event* events);
    void received(client& c, int result, int buffer, bool more);
    // Room to write was reported for `c`: its next turn sends.
    void reported_room(client& c);
    // Where the loop waits on completions, room to write for a socket whose peer has shut down its
    // sending side is watched by the loop's epoll instance, whose readiness the ring reports; the
    // reports are taken here.
    void watch_room_by_epoll(client& c);
    void take_room_reports(epoll_event* events);
    // The round's input, planned for together before any of it is fed.
    void plan_received();
    // A connection's turn: room to write first, then input.
    void on_ready(client& c);
    void read_input(client& c);
    // Reads the socket itself, as recv returns its input, for a turn's share at most.
    void read_socket(client& c);
    // The socket has given all it had: where the loop waits on completions, receiving starts again.
    void caught_up(client& c);
    void feed_received(client& c);
    // The next piece of input a receive brought `c`, at most `limit` bytes, or empty; counted as fed.
    std::string_view next_received(client& c, std::size_t limit);
    bool has_received(const client& c) const;
    // Input of the round that was not fed waits for the connection's next turns, out of the shared
    // buffers, which all go back to the kernel before the next wait.
    void keep_unfed();
    // Owes `c` a turn in the next round.
    void give_turn(client& c);
    // Receiving goes on while the session takes input and nothing received waits to be fed.
    void keep_receiving(client& c);
    // At the end of a connection's turn: received input it was not fed stops the receiving.
    void stop_receiving_while_unfed(client& c);
    // The ring goes, ending what it has in flight.
    void end_completions();
    // One read of the socket (or its result from read_ahead), as recv returns it; `room` is how
    // much it could have taken.
    ssize_t receive(client& c, const char*& bytes, std::size_t& room);
    // Where the loop's clients queue small answers; null without a ring.
    answer_batch* batch() const;
    // After a connection's turn: a batch that has room for no more than one more answer is sent
    // now, so that the next connection's answer finds room.
    void between_turns();
    // Acts on what the session wants after it was fed or heard from the batch; false when it has ended.
    bool settle(client& c);
    void watch_output(client& c, bool on);
    // Every end of a connection, orderly or abrupt, comes here: it is set aside until the round's
    // sweep, so that nothing of the round still refers to it or to its socket number.
    void finish(client& c);
    // Frees the finished connections and closes their sockets, once the round is done with them.
    void sweep();
    void begin_drain();
    // Closes the connections that have moved no byte for their grace, and those whose request is
    // still arriving past its time.
    void expire_stalled();
    std::int32_t since_drain(std::int64_t now) const;
    // Whether the peer has taken bytes sent since the loop last looked: fewer wait in the socket.
    bool peer_took_bytes(client& c);
    // Draining, adopting has ended, and no connection is left or waiting to be taken.
    bool nothing_left();
    int next_timeout();
    void expire_deadlines();

    core::unique_fd epoll_;
    core::unique_fd wake_;
    std::mutex incoming_lock_;
    std::vector<int> incoming_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> drain_wake_{-1};  // the eventfd drain() was given
    bool draining_ = false;            // begin_drain has run
    std::int64_t drain_began_ = 0;
    std::atomic<bool> adopting_ended_{false};
    std::int64_t next_stall_check_ = 0;
    std::atomic<bool> drained_{false};
    unsigned shared_buffers_;
    std::unique_ptr<loop_state> state_;
    std::vector<client*> reading_;  // clients of the round read ahead together
    // Where the loop waits on completions: what the round's receives brought (each connection's
    // in the order received, after sorting), input left over from earlier rounds, and the
    // connections owed a turn without a new completion.
    struct held_input {
        client* to;
        int buffer;
        unsigned length;
        unsigned used;  // fed so far
    };
    std::vector<held_input> held_;
    struct unfed_input {
        std::string bytes;
        std::size_t used = 0;  // fed so far
    };
    std::unordered_map<const client*, unfed_input> unfed_;
    std::vector<client*> due_;
    std::vector<client*> turns_;
    client_list active_;            // every connection being served
    client_list timed_;             // those with a deadline, soonest first
    client_list finished_;          // ended: freed by the round's sweep
    std::thread thread_;
};

}  // namespace net
