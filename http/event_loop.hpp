// An event-loop thread and the connection state machine it runs for each of its sockets.
#pragma once

#include <sys/epoll.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "http/router.hpp"
#include "http/serializer.hpp"
#include "http/unique_fd.hpp"

namespace http {

struct connection;
struct loop_context;

// An intrusive list of connections: each is on exactly one of its loop's lists.
struct connection_list {
    connection* head = nullptr;
    connection* tail = nullptr;
    void push_back(connection* c);
    void remove(connection* c);
};

class event_loop {
public:
    explicit event_loop(const router& r);
    ~event_loop();
    event_loop(const event_loop&) = delete;
    event_loop& operator=(const event_loop&) = delete;

    // Hands a connected, non-blocking socket to this loop. Safe from any thread.
    void adopt(int socket);
    // Ends the thread; open connections are closed.
    void stop();

private:
    static constexpr int max_events = 256;
    enum class progress { more, paused, closed };

    void run();
    void take_incoming();
    // Reads the sockets of a round's ready connections together, where the kernel allows it.
    void read_ahead(const epoll_event* events, int count);
    // Serves one ready connection; a failure while doing so ends that connection alone.
    void serve(connection& c, unsigned events);
    void contain(connection& c, std::string_view failure);
    void on_ready(connection& c, unsigned events);
    void read_requests(connection& c);
    // One read of the socket (or its result from read_ahead), as recv returns it; `room` is how
    // much it could have taken.
    ssize_t receive(connection& c, const char*& bytes, std::size_t& room);
    progress handle_input(connection& c, std::string_view data, std::size_t& used);
    // Decides what becomes of the request's body, then answers it (or defers the answer).
    progress respond(connection& c, std::string_view head, std::string_view after_head, std::size_t& body_used);
    progress answer_deferred(connection& c, bool body_failed);
    progress answer(connection& c, const exchange& x, bool expectation_failed, bool continue_first);
    // Answers without the router, and ends the connection after it.
    progress answer_raw(connection& c, std::string_view response);
    // Sends the response being prepared; what does not fit waits in the connection.
    progress send_response(connection& c, bool close_after);
    bool flush(connection& c);
    // Queues a response that is wholly in memory into the round's batch; false when it must be sent now.
    bool queue_response(connection& c);
    void flush_batch();
    void watch_output(connection& c, bool on);
    void on_eof(connection& c);
    void linger(connection& c);
    void drain(connection& c);
    void discard_input(connection& c);
    void close(connection& c);
    int next_timeout();
    void expire_lingering();

    const router& router_;
    unique_fd epoll_;
    unique_fd wake_;
    std::mutex incoming_lock_;
    std::vector<int> incoming_;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<loop_context> ctx_;
    std::vector<connection*> reading_;  // connections of the round read ahead together
    connection_list active_;            // every connection being served
    connection_list failed_;            // batched sends failed: closed at the end of the round
    connection_list lingering_;         // closing ones, oldest first
    std::thread thread_;
};

}  // namespace http
