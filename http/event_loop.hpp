// An event-loop thread and the connection state machine it runs for each of its sockets.
#pragma once

#include <sys/epoll.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http/router.hpp"
#include "http/unique_fd.hpp"

namespace http {

struct connection;
struct loop_context;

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
    void run();
    void take_incoming();
    // Reads the sockets of a round's ready connections together, where the kernel allows it.
    void read_ahead(const epoll_event* events, int count);
    void on_ready(connection& c, unsigned events);
    void read_requests(connection& c);
    // One read of the socket (or its result from read_ahead), as recv returns it; `room` is how
    // much it could have taken.
    ssize_t receive(connection& c, const char*& bytes, std::size_t& room);
    enum class progress { more, paused, closed };
    progress handle_input(connection& c, std::string_view data, std::size_t& used);
    progress respond(connection& c, std::string_view after_head, std::size_t& body_used);
    bool flush(connection& c);
    // Queues a response that is wholly in memory into the round's batch; false when it must be sent now.
    bool queue_response(connection& c);
    void flush_batch();
    void watch_output(connection& c, bool on);
    void send_raw(connection& c, std::string_view response);
    void on_eof(connection& c);
    void linger(connection& c);
    void drain(connection& c);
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
    std::vector<connection*> failed_;   // batched sends failed: closed at the end of the round
    connection* active_ = nullptr;      // every connection being served
    connection* lingering_ = nullptr;   // closing ones, oldest first
    connection* lingering_tail_ = nullptr;
    std::thread thread_;
};

}  // namespace http
