// One client connection as a state machine: fed its input and room to write, it answers its requests and says what it waits for next.
#pragma once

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
#include "http/router.hpp"
#include "http/scratch.hpp"
#include "http/serializer.hpp"
#include "http/transmitter.hpp"

namespace http {

class connection;

// Small whole answers of many connections, sent together by whoever drives the connections.
class response_batch {
public:
    // Answers smaller than this are taken.
    static constexpr std::size_t max_bytes = 64 * 1024;

    virtual ~response_batch() = default;
    // Takes a copy of `answer` for `c`'s socket, and the files of `files`, which its reads need:
    // they are read into place when the batch is sent, and retired after.
    virtual void add(connection& c, const transmitter::whole_answer& answer, response_writer& files) = 0;
    // Sends everything added; each connection hears of its bytes through on_batch_sent.
    virtual void flush() = 0;
};

// What the connections of one thread share, reused from request to request so that serving a
// request allocates nothing.
struct connection_context {
    explicit connection_context(const router& r, response_batch* b = nullptr);

    const router& routes;
    response_batch* batch;  // null: every answer is sent at once
    request req;
    transmitter tx;  // holds the writer the handlers fill
    scratch_buffers handler_buffers;  // lent to that writer for each request
    std::string head;
    // Files of answers that have gone, closed together a little later.
    core::retired_files retired;
    std::vector<int> retiring;  // the files of the answer that has gone, on their way to `retired`
    // The crash log line is written here: it must not need memory when memory has run out.
    std::unique_ptr<char[]> panic_line;

    std::string_view current_date();
    // The answer in `tx` has gone (or waits in the batch, copied): its files are retired.
    void retire_response();

private:
    std::time_t date_second_ = -1;
    char date_[http_date_length];
};

// A request whose answer waits until its chunked body has been read past: only then can the
// answer's head say whether the connection stays open.
struct deferred_answer;

class connection {
public:
    enum class state : std::uint8_t {
        reading,       // reading requests, and past the bodies they leave unread
        reading_body,  // reading past a chunked body before its request is answered
        queued,        // an answer waits in the batch; reading goes on up to the next request
        sending,       // an answer waits for room to write; input waits too
        closing,       // a last answer waits for room to write; input is dropped
        lingering,     // the sending side is shut; input is dropped until the peer ends
        closed,        // done: the socket can go
    };

    // `socket` is connected and non-blocking; the caller closes it once the connection is closed
    // and no answer handed to the batch for it is still waiting there.
    connection(int socket, connection_context& ctx);
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    int socket() const { return socket_; }
    state current() const { return state_; }
    // Whether input should be read now; in `sending` it waits until the answer has gone.
    bool wants_input() const { return state_ != state::sending && state_ != state::closed; }
    // Whether it waits for room to write.
    bool wants_output() const { return state_ == state::sending || state_ == state::closing; }
    // The last send stopped with room left, to give other connections their turn: room must be
    // offered again once they had it.
    bool yielded() const { return yielded_; }
    // How much input that arrived earlier is kept, waiting to be handled.
    std::size_t buffered_input() const { return pending_.size(); }
    // The target of the request that `input`, when it arrives next, begins with; empty when it
    // does not begin with a whole request head.
    std::string_view next_request_target(std::string_view input) const;

    // Bytes that arrived.
    void on_input(std::string_view bytes);
    // The peer has ended its side: nothing more will arrive.
    void on_end_of_input();
    // The socket has room to write.
    void on_writable();
    // What became of bytes handed to the batch: sent whole, `unsent` left over, or an error;
    // `cut_short` when a file gave less than the answer announced (the bytes end there).
    void on_batch_sent(std::string_view unsent, int error, bool cut_short);
    // The socket failed, or lingering has lasted long enough. An answer waiting in the batch
    // still goes; what becomes of it no longer matters.
    void abandon() { state_ = state::closed; }

    // The server is shutting down: the answer under way, or the one to the request being read, is
    // the last; answers from now on say "Connection: close". A connection that has not had a
    // request yet gets its first one answered.
    void close_after_answer() { close_after_answer_ = true; }
    // Waiting for its next request, with nothing of one read: what a draining server closes at once.
    bool idle() const { return state_ == state::reading && had_request_ && body_left_ == 0 && pending_.empty(); }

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
    // Hands an answer that is wholly in memory to the batch; false when it must be sent now.
    bool queue_answer();
    void end_input();
    void linger();
    void drop_input() { std::string().swap(pending_); }

    int socket_;
    connection_context& ctx_;
    state state_ = state::reading;
    bool yielded_ = false;
    bool input_ended_ = false;  // the peer's end of stream came while an answer was still on its way
    bool had_request_ = false;  // a request head has been read: the connection is no longer new
    bool close_after_answer_ = false;
    std::string pending_;  // input kept: an unfinished or pipelined request
    head_scanner scanner_;
    std::int64_t body_left_ = 0;  // bytes of a request body still to read past
    std::unique_ptr<deferred_answer> deferred_;
    std::unique_ptr<transmitter> out_;  // an answer waiting for room
};

}  // namespace http
