// One client connection as a state machine: fed its input and room to write, it answers its requests and says what it waits for next.
#include "http/connection.hpp"

#include <algorithm>
#include <chrono>
#include <new>
#include <optional>
#include <utility>

#include "core/clock.hpp"
#include "core/log.hpp"

namespace http {

namespace {

// A request body the handler left unread is read past when smaller than this; a larger one ends
// the connection instead, so that a client cannot keep the server reading on its behalf.
constexpr std::int64_t unread_body_allowance = 262144;
// OPTIONS * reads and discards this much of a request body itself before answering; the rest is
// then left unread as any handler's.
constexpr std::int64_t options_body_read = 4096;

// After an answer that ends the connection, unread input is drained this long before closing, so
// that the kernel does not reset the connection and destroy the answer on its way.
constexpr std::chrono::milliseconds linger_time{500};

// A kept input buffer that has grown past this and holds little any more is given back: a large
// head, once handled, leaves no large buffer behind (nor a second copy of what it held).
constexpr std::size_t compact_above = 64 * 1024;

constexpr std::string_view continue_100 = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view raw_400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view raw_431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
    "431 Request Header Fields Too Large";

}  // namespace

connection_context::connection_context(const router& r, core::retired_files& retired_list,
                                       std::unique_ptr<scratch_buffers> buffers,
                                       std::unique_ptr<round_planner> round_planner)
    : routes(r),
      handler_buffers(std::move(buffers)),
      planner(std::move(round_planner)),
      retired(retired_list),
      panic_line(new char[core::panic_buffer_size]) {}

void connection_factory::round_read() {
    if (!ctx_.planner) return;
    try {
        ctx_.planner->run();
    } catch (const std::bad_alloc&) {
        // Planned work only saves system calls: without memory for it, every request does its own.
    }
}

void connection_factory::round_ended() {
    if (ctx_.planner) ctx_.planner->end_round();
}

std::string_view connection_context::current_date() {
    std::time_t now = std::time(nullptr);
    if (now != date_second_) {
        format_http_date(now, date_);
        date_second_ = now;
    }
    return {date_, sizeof date_};
}

void connection_context::retire_response() {
    tx.writer().release_files(retiring);
    retired.retire(retiring);
    tx.clear();
}

struct deferred_answer {
    std::string head;  // the request head, parsed again once the body has ended
    exchange x;
    chunked_skipper body;
};

connection::connection(net::transport& out, connection_context& ctx) : out_(out), ctx_(ctx) {}

connection::~connection() = default;

template <class Step>
void connection::contained(Step step) {
    // Whatever fails while this connection is served (a handler, or memory running out) ends this
    // connection alone.
    try {
        step();
    } catch (const std::exception& e) {
        contain(e.what());
    } catch (...) {
        contain("unknown exception");
    }
}

void connection::contain(std::string_view failure) {
    char peer[64];
    out_.peer_name(peer, sizeof peer);
    core::log_panic(peer, failure, ctx_.panic_line.get());
    // An answer already queued still goes, and what the transport reports then is ignored.
    ctx_.tx.clear();
    blocked_.reset();
    deferred_.reset();
    drop_input();
    state_ = state::closed;
}

void connection::on_input(std::string_view bytes) {
    contained([&] {
        if (!serving()) return;  // closing or lingering: nothing more is read from this peer
        resume_ = false;  // what waited is handled with what arrived
        bool buffered = !pending_.empty();
        if (buffered) pending_.append(bytes);
        std::string_view data = buffered ? std::string_view(pending_) : bytes;
        std::size_t used = 0;
        handle_input(data, used);
        if (!serving() && state_ != state::sending) {
            drop_input();
        } else if (buffered) {
            pending_.erase(0, used);
        } else {
            pending_.assign(data.substr(used));
        }
        compact_input();
    });
}

void connection::compact_input() {
    if (pending_.empty()) {
        drop_input();
    } else if (pending_.capacity() > compact_above && pending_.size() < pending_.capacity() / 4) {
        pending_.shrink_to_fit();
    }
}

void connection::on_end_of_input() {
    contained([&] {
        if (std::exchange(resume_, false)) take_up_waiting_input();
        if (state_ == state::queued || state_ == state::sending || resume_) {
            // What becomes of the answer on its way decides what the end means: it waits for that.
            input_ended_ = true;
            return;
        }
        if (serving() || state_ == state::lingering) end_input();
    });
}

void connection::end_input() {
    switch (state_) {
    case state::reading_body:
        // A body cut off part-way still gets its request's answer; the connection ends after it.
        answer_deferred(true);
        break;
    case state::reading:
        // A head cut off part-way gets an answer; a connection that ends between requests does not.
        if (body_left_ == 0 && pending_.find_first_not_of("\r\n") != std::string::npos) {
            answer_raw(raw_400);
        } else {
            state_ = state::closed;
        }
        break;
    case state::lingering:
        state_ = state::closed;
        break;
    default:
        break;
    }
    drop_input();
}

void connection::on_writable() {
    contained([&] {
        // A blocked answer goes first; taking up what waited comes after it anyway.
        if (std::exchange(resume_, false) && !blocked_) {
            yielded_ = false;
            take_up_waiting_input();
            return;
        }
        if (!blocked_) return;
        transmitter::outcome sent = blocked_->send(out_);
        yielded_ = sent == transmitter::outcome::yielded;
        switch (sent) {
        case transmitter::outcome::blocked:
        case transmitter::outcome::yielded:
            return;
        case transmitter::outcome::sent:
            blocked_.reset();
            if (state_ == state::closing) {
                linger();
                return;
            }
            state_ = deferred_ ? state::reading_body : state::reading;
            // Draining: that answer was the last, once the body of its request has been read past
            // (an interim 100 Continue is not an answer: its request is still being read).
            if (close_after_answer_ && !deferred_ && body_left_ == 0) {
                linger();
                return;
            }
            break;
        case transmitter::outcome::short_body:
        case transmitter::outcome::failed:
            blocked_.reset();
            state_ = state::closed;
            return;
        }
        take_up_waiting_input();
    });
}

void connection::take_up_waiting_input() {
    if (!pending_.empty()) {
        std::size_t used = 0;
        handle_input(pending_, used);
        if (!serving() && state_ != state::sending) {
            drop_input();
            return;
        }
        pending_.erase(0, used);
        compact_input();
    }
    // Requests still waiting for a turn come before the end.
    if (input_ended_ && serving() && state_ != state::queued && !resume_) end_input();
}

void connection::on_queued_sent(std::string_view unsent, int error, bool cut_short) {
    if (state_ == state::closed) return;  // ended meanwhile (reset, failure): nothing more goes
    if (error) {
        state_ = state::closed;
        return;
    }
    if (unsent.empty()) {
        // An answer cut short cannot be followed by another on this connection.
        state_ = cut_short ? state::closed : state::reading;
        // Draining: that answer was the last, unless a body behind it is still to be read past.
        if (state_ == state::reading && close_after_answer_ && body_left_ == 0) {
            linger();
            return;
        }
        // What came behind it is taken up at the connection's next turn, not in the middle of
        // whatever sent the queue.
        resume_ = state_ == state::reading && (!pending_.empty() || input_ended_);
        return;
    }
    // The socket was full: the rest waits for room like any blocked answer.
    try {
        blocked_ = std::make_unique<transmitter>();
        blocked_->resume(unsent, cut_short);
        yielded_ = false;
        state_ = state::sending;
    } catch (const std::bad_alloc&) {
        blocked_.reset();  // no memory to keep the rest: the connection cannot go on
        state_ = state::closed;
    }
}

void connection::read_ahead(std::string_view input) {
    // Only a request that this input begins: none is kept, or being read past, before it.
    if (!ctx_.planner || state_ != state::reading || body_left_ > 0 || !pending_.empty()) return;
    std::string_view target = whole_head_target(input);
    if (target.empty()) return;
    try {
        planned_ = ctx_.planner->plan(target);
    } catch (const std::bad_alloc&) {
        // Planning only saves system calls: the request does its own work.
    }
}

void connection::handle_input(std::string_view data, std::size_t& used) {
    std::size_t pos = 0;
    int answered = 0;
    while (true) {
        if (body_left_ > 0) {
            std::size_t skip = std::size_t(std::min<std::int64_t>(body_left_, std::int64_t(data.size() - pos)));
            pos += skip;
            body_left_ -= std::int64_t(skip);
            // Draining: the answer to this body's request was the last. Closing only now, with
            // nothing left unread, cannot reset that answer away before the client has read it.
            if (body_left_ == 0 && close_after_answer_) {
                used = pos;
                linger();
                return;
            }
        }
        if (state_ == state::reading_body) {
            std::size_t skip = 0;
            chunked_skipper::result r = deferred_->body.feed(data.substr(pos), skip);
            pos += skip;
            used = pos;
            if (r == chunked_skipper::result::more) return;
            // Too large or malformed: the body is not read past, and the connection ends after the answer.
            answer_deferred(r == chunked_skipper::result::failed);
            if (!serving()) return;
        }
        if (std::size_t blank = leading_empty_lines(data.substr(pos)); blank > 0) {
            pos += blank;
            scanner_.skip_empty_lines(blank);
            if (scanner_.over_limit()) {
                used = pos;
                answer_raw(raw_431);
                return;
            }
        }
        used = pos;
        if (pos == data.size()) return;
        // The next answer goes after the queued one: it waits until that one is reported.
        if (state_ == state::queued) return;
        std::size_t length = 0;
        switch (scanner_.scan(data.substr(pos), length)) {
        case head_status::incomplete:
            return;
        case head_status::too_large:
            answer_raw(raw_431);
            return;
        case head_status::complete:
            break;
        }
        std::string_view head = data.substr(pos, length);
        if (const char* fault = parse_head(head, ctx_.req)) {
            std::string answer(raw_400);
            if (*fault) answer.append(": ").append(fault);
            answer_raw(answer);
            return;
        }
        pos += length;
        std::size_t body_used = 0;
        respond(head, data.substr(pos), body_used);
        pos += body_used;
        used = pos;
        if (!serving()) return;
        if (++answered == answers_per_turn && pos < data.size()) {
            // The rest waits for the next turn, which the loop offers once the others had theirs.
            resume_ = yielded_ = true;
            return;
        }
    }
}

void connection::respond(std::string_view head, std::string_view after_head, std::size_t& body_used) {
    const request& req = ctx_.req;
    had_request_ = true;
    exchange x;
    x.head = req.method == "HEAD";
    x.http11 = req.at_least_11();
    // RFC 7230 6.3: "close" wins over "keep-alive", on HTTP/1.0 as well.
    x.keep_alive = !req.connection_close && (x.http11 || req.connection_keep_alive);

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
                body_left_ = req.content_length;
            } else {
                // Said on HTTP/1.0 too: the body ends the connection, whatever the request asked.
                x.must_close = x.announce_close = true;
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
                deferred_ = std::make_unique<deferred_answer>(deferred_answer{std::string(head), x, body});
                state_ = state::reading_body;
                if (send_continue) {
                    ctx_.tx.resume(continue_100);
                    send_answer(false);
                }
                return;
            }
        }
    }
    answer(x, expectation_failed, send_continue);
}

void connection::answer_deferred(bool body_failed) {
    std::unique_ptr<deferred_answer> d = std::move(deferred_);
    state_ = state::reading;
    // The head was accepted when it arrived; parsing it again restores the request.
    parse_head(d->head, ctx_.req);
    exchange x = d->x;
    if (body_failed) x.must_close = true;
    answer(x, false, false);
}

void connection::answer(const exchange& x, bool expectation_failed, bool continue_first) {
    response_writer& w = ctx_.tx.writer();  // left empty by the previous answer
    w.lend(*ctx_.handler_buffers);
    if (ctx_.planner) ctx_.planner->begin_request(std::exchange(planned_, {}), ctx_.req.target);
    if (expectation_failed) {
        w.header().set(known_field::connection, "close");
        w.write_header(417);
    } else {
        ctx_.routes.serve(w, ctx_.req);
    }
    ctx_.head.clear();
    if (continue_first) ctx_.head.append(continue_100);
    exchange framed = x;
    framed.must_close |= close_after_answer_;
    framing f = serialize_head(w, framed, ctx_.current_date(), ctx_.head);
    ctx_.tx.start(f, ctx_.head);
    if (!f.close && queue_answer()) return;
    send_answer(f.close);
}

void connection::answer_raw(std::string_view response) {
    ctx_.tx.resume(response);
    send_answer(true);
}

void connection::send_answer(bool close_after) {
    transmitter::outcome sent = ctx_.tx.send(out_);
    yielded_ = sent == transmitter::outcome::yielded;
    switch (sent) {
    case transmitter::outcome::sent:
        ctx_.retire_response();
        if (close_after) linger();
        return;
    case transmitter::outcome::blocked:
    case transmitter::outcome::yielded:
        blocked_ = std::make_unique<transmitter>(std::move(ctx_.tx));
        ctx_.tx = transmitter();
        state_ = close_after ? state::closing : state::sending;
        return;
    case transmitter::outcome::short_body:
    case transmitter::outcome::failed:
        ctx_.tx.clear();
        state_ = state::closed;
        return;
    }
}

bool connection::queue_answer() {
    std::size_t room = out_.queue_room(ctx_.tx.writer().file_count());
    if (room == 0) return false;
    std::optional<transmitter::whole_answer> whole = ctx_.tx.whole(room);
    if (!whole) return false;
    out_.queue(whole->bytes, whole->reads, ctx_.tx.writer().take_files());
    state_ = state::queued;
    ctx_.tx.clear();
    return true;
}

void connection::linger() {
    // The peer reads the last answer to its end before it sees the connection go: its own unread
    // input is drained for a while instead of being reset away with the answer on its way.
    out_.shutdown_writing();
    blocked_.reset();
    deferred_.reset();
    state_ = state::lingering;
    linger_deadline_ = core::steady_ms() + linger_time.count();
}

}  // namespace http
