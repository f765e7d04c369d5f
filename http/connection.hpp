// One client connection as a state machine: fed its input and room to write, it answers its requests and says what it waits for next.
#pragma once
#include "http/layer.hpp"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_date.hpp"
#include "http/request.hpp"
#include "http/request_parser.hpp"
#include "core/retired_files.hpp"
#include "http/round_planner.hpp"
#include "http/router.hpp"
#include "http/scratch.hpp"
#include "http/serializer.hpp"
#include "http/transmitter.hpp"
#include "net/session.hpp"
#include "net/transport.hpp"

namespace http {

// A connection answers at most this many requests in one turn of its loop; what it has read beyond
// them waits for its next turn, so that a client pipelining tiny requests cannot hold the loop
// while its neighbours wait.
inline constexpr int answers_per_turn = 16;

// What the connections of one thread share, reused from request to request so that serving a
// request allocates nothing.
struct connection_context {
    // `buffers` is what the handlers get lent: a scratch_buffers, or what the wiring derived from it;
    // `planner` does the work of a round's requests together, where the thread has a ring.
    connection_context(const router& r, core::retired_files& retired,
                       std::unique_ptr<scratch_buffers> buffers = std::make_unique<scratch_buffers>(),
                       std::unique_ptr<round_planner> planner = nullptr);

    const router& routes;
    request req;
    transmitter tx;  // holds the writer the handlers fill
    std::unique_ptr<scratch_buffers> handler_buffers;  // lent to that writer for each request
    std::unique_ptr<round_planner> planner;            // null: each request does its own work
    std::string head;
    // Files of answers that have gone, closed together a little later (the event loop's list).
    core::retired_files& retired;
    std::vector<int> retiring;  // the files of the answer that has gone, on their way to `retired`
    // The crash log line is written here: it must not need memory when memory has run out.
    std::unique_ptr<char[]> panic_line;

    std::string_view current_date();
    // The answer in `tx` has gone: its files are retired.
    void retire_response();

private:
    std::time_t date_second_ = -1;
    char date_[http_date_length];
};

// A request whose answer waits until its chunked body has been read past: only then can the
// answer's head say whether the connection stays open.
struct deferred_answer;

class connection final : public net::session {
public:
    enum class state : std::uint8_t {
        reading,       // reading requests, and past the bodies they leave unread
        reading_body,  // reading past a chunked body before its request is answered
        queued,        // the transport has queued an answer; reading goes on up to the next request
        sending,       // an answer waits for room to write; input waits too
        closing,       // a last answer waits for room to write; input is dropped
        lingering,     // the sending side is shut; input is dropped until the peer ends
        closed,        // done: the socket can go
    };

    connection(net::transport& out, connection_context& ctx);
    ~connection() override;
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    state current() const { return state_; }
    // Input is read in every state but `sending`, while a queued answer has not been reported (a
    // request that came after it waits for it to be reported), and while requests read earlier
    // wait for a turn.
    bool wants_input() const override {
        return state_ != state::sending && state_ != state::closed && !(state_ == state::queued && !pending_.empty()) &&
               !resume_;
    }
    // Room to write, or a turn to take up the requests that waited behind a queued answer or past
    // the last turn's share (which come before anything more is read).
    bool wants_output() const override { return state_ == state::sending || state_ == state::closing || resume_; }
    // The last send stopped with room left, to give other connections their turn: room must be
    // offered again once they had it.
    bool yielded() const override { return yielded_; }
    bool ended() const override { return state_ == state::closed; }
    std::int64_t deadline() const override { return linger_deadline_; }
    std::size_t buffered_input() const override { return pending_.size(); }

    void on_input(std::string_view bytes) override;
    void read_ahead(std::string_view input) override;
    void on_end_of_input() override;
    void on_writable() override;
    void on_queued_sent(std::string_view unsent, int error, bool cut_short) override;
    void abandon() override { state_ = state::closed; }

    // The server is shutting down: the answer under way, or the one to the request being read, is
    // the last; answers from now on say "Connection: close". A connection that has not had a
    // request yet gets its first one answered.
    void close_after_answer() override { close_after_answer_ = true; }
    bool idle() const override {
        return state_ == state::reading && had_request_ && body_left_ == 0 && pending_.empty();
    }

private:
    template <class Step>
    void contained(Step step);
    void contain(std::string_view failure);
    // Handles what `data` holds; `used` tells how much was consumed.
    void handle_input(std::string_view data, std::size_t& used);
    bool serving() const {
        return state_ == state::reading || state_ == state::reading_body || state_ == state::queued;
    }
    void respond(std::string_view head, std::string_view after_head, std::size_t& body_used);
    void answer_deferred(bool body_failed);
    void answer(const exchange& x, bool expectation_failed, bool continue_first);
    void answer_raw(std::string_view response);
    void send_answer(bool close_after);
    // Hands an answer that is wholly in memory to the transport's queue; false when it must be sent now.
    bool queue_answer();
    void end_input();
    void linger();
    void drop_input() { std::string().swap(pending_); }
    // Frees the input buffer when empty, and shrinks it when large and mostly handled.
    void compact_input();
    // Requests and an end of input that waited for an answer to go.
    void take_up_waiting_input();

    net::transport& out_;
    connection_context& ctx_;
    state state_ = state::reading;
    bool yielded_ = false;
    bool resume_ = false;       // input waits for a turn: behind a queued answer that has now gone, or past a turn's share
    bool input_ended_ = false;  // the peer's end of stream came while an answer was still on its way
    bool had_request_ = false;  // a request head has been read: the connection is no longer new
    bool close_after_answer_ = false;
    std::string pending_;  // input kept: an unfinished or pipelined request
    head_scanner scanner_;
    std::int64_t body_left_ = 0;  // bytes of a request body still to read past
    std::unique_ptr<deferred_answer> deferred_;
    std::unique_ptr<transmitter> blocked_;  // an answer waiting for room
    std::int64_t linger_deadline_ = -1;
    plan_mark planned_;  // what the planner planned for the request the round's read began
};

// Makes the connections of one event loop, which share one context.
class connection_factory final : public net::session_factory {
public:
    connection_factory(const router& r, core::retired_files& retired, std::unique_ptr<scratch_buffers> buffers,
                       std::unique_ptr<round_planner> planner = nullptr)
        : ctx_(r, retired, std::move(buffers), std::move(planner)) {}
    std::unique_ptr<net::session> make(net::transport& out) override {
        return std::make_unique<connection>(out, ctx_);
    }
    // The planner does the round's planned work, and lets what was not taken go when it ends.
    void round_read() override;
    void round_ended() override;

private:
    connection_context ctx_;
};

}  // namespace http
