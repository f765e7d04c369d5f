// The connection state machine without sockets: what it writes through its transport, and what it
// waits for, around answers queued for the round's batch.
#include "http/connection.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "core/retired_files.hpp"
#include "http/router.hpp"
#include "memory_transport.hpp"
#include "../support.hpp"

namespace {

// Answers with the path, or for "/big" with the path and too much to queue.
void named(http::response_writer& w, const http::request& r) {
    w.header().set("Content-Type", "text/plain");
    std::size_t padding = r.path == "/big" ? 100000 : 0;
    w.set_content_length(std::int64_t(r.path.size() + padding));
    w.write(r.path);
    w.write(std::string(padding, '.'));
}

std::string get(std::string_view path, std::string_view extra = "") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

// How many answers `out` holds, and whether they come in the order of `paths`.
bool answers_in_order(std::string_view out, std::initializer_list<std::string_view> paths) {
    std::size_t at = 0;
    for (std::string_view path : paths) {
        std::size_t status = out.find("HTTP/1.1 ", at);
        if (status == std::string_view::npos) return false;
        std::size_t body = out.find("\r\n\r\n", status);
        if (body == std::string_view::npos || out.substr(body + 4, path.size()) != path) return false;
        at = body + 4 + path.size() + (path == "/big" ? 100000 : 0);
    }
    return out.find("HTTP/1.1 ", at) == std::string_view::npos;
}

// How many 200 answers `out` holds.
int oks(std::string_view out) {
    int n = 0;
    for (std::size_t at = 0; (at = out.find("HTTP/1.1 200 OK", at)) != std::string_view::npos; ++at) ++n;
    return n;
}

struct connection_state : ::testing::Test {
    connection_state() {
        routes.handle("/", named);
        out.queueing = true;
    }
    http::router routes;
    core::retired_files retired;
    http::connection_context ctx{routes, retired};
    support::memory_transport out;
    http::connection c{out, ctx};
};

// A request behind a queued answer waits until that answer is reported, and is then taken up at
// the connection's next turn: nothing sends the queue from inside the connection's own work.
TEST_F(connection_state, a_request_behind_a_queued_answer_waits_for_its_report) {
    c.on_input(get("/a") + get("/b"));
    EXPECT_TRUE(out.has_queued());
    EXPECT_EQ(out.written, "");
    EXPECT_FALSE(c.wants_input());  // the next request waits in the connection
    EXPECT_FALSE(c.wants_output());

    out.send_queued(c);
    EXPECT_TRUE(answers_in_order(out.written, {"/a"}));
    EXPECT_TRUE(c.wants_output());  // a turn to take up the waiting request
    EXPECT_FALSE(out.has_queued());

    c.on_writable();
    EXPECT_TRUE(out.has_queued());
    out.send_queued(c);
    EXPECT_TRUE(answers_in_order(out.written, {"/a", "/b"}));
    EXPECT_FALSE(c.wants_output());
    EXPECT_TRUE(c.wants_input());
    EXPECT_TRUE(c.idle());
}

// The end of input behind a queued answer, in each way it can come: after a whole request, after
// part of a head (which gets its 400 once the queued answer went), and with the queued answer
// failing.
TEST_F(connection_state, the_end_of_input_behind_a_queued_answer_is_acted_on_after_its_report) {
    struct row {
        std::string input;
        int failure;
        bool raw_400;
    };
    const row rows[] = {
        {get("/a"), 0, false},
        {get("/a") + "GET /b HT", 0, true},
        {get("/a"), EPIPE, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.input);
        support::memory_transport t;
        t.queueing = true;
        http::connection k{t, ctx};
        k.on_input(r.input);
        if (!k.wants_input()) {  // part of a head waits: its end is read once the answer went
            t.send_queued(k);
            k.on_writable();
        }
        k.on_end_of_input();
        EXPECT_FALSE(k.ended());
        t.failure = r.failure;
        if (t.has_queued()) t.send_queued(k);
        if (!k.ended() && k.wants_output()) k.on_writable();
        if (r.failure) {
            EXPECT_TRUE(k.ended());
            EXPECT_EQ(t.written, "");
            continue;
        }
        EXPECT_TRUE(t.written.starts_with("HTTP/1.1 200 OK\r\n"));
        EXPECT_EQ(t.written.find("HTTP/1.1 400 Bad Request") != std::string::npos, r.raw_400);
        // The 400 closes and lingers; a clean end closes at once.
        EXPECT_EQ(k.ended(), !r.raw_400);
        EXPECT_EQ(t.shut, r.raw_400);
        EXPECT_EQ(k.deadline() >= 0, r.raw_400);
    }
}

// The rest of a queued answer that found the socket full waits for room like any blocked answer,
// and the request behind it comes after it.
TEST_F(connection_state, a_queued_answer_cut_by_a_full_socket_goes_before_the_next) {
    c.on_input(get("/a") + get("/b"));
    out.room = 10;
    out.send_queued(c);
    EXPECT_EQ(out.written.size(), 10u);
    EXPECT_TRUE(c.wants_output());
    EXPECT_FALSE(c.wants_input());
    out.room = SIZE_MAX;
    c.on_writable();
    if (out.has_queued()) out.send_queued(c);
    EXPECT_TRUE(answers_in_order(out.written, {"/a", "/b"}));
}

// Input that arrives while requests wait behind a reported answer is handled with them, and an
// answer among them that blocks keeps the rest waiting until it has gone.
TEST_F(connection_state, requests_taken_up_after_a_report_keep_their_order_around_a_blocked_answer) {
    c.on_input(get("/a") + get("/big") + get("/c"));
    out.send_queued(c);
    EXPECT_TRUE(c.wants_output());
    out.room = 1000;
    c.on_input(get("/d"));  // before the connection took its turn
    EXPECT_FALSE(c.wants_input());
    EXPECT_TRUE(c.wants_output());
    for (int turn = 0; turn < 10 && (c.wants_output() || out.has_queued()); ++turn) {
        out.room = SIZE_MAX;
        if (out.has_queued()) out.send_queued(c);
        if (c.wants_output()) c.on_writable();
    }
    EXPECT_TRUE(answers_in_order(out.written, {"/a", "/big", "/c", "/d"}));
    EXPECT_TRUE(c.idle());
}

// A server draining while an answer waits in the queue: once it went, the connection closes.
TEST_F(connection_state, a_queued_answer_is_the_last_once_the_server_drains) {
    c.on_input(get("/a"));
    c.close_after_answer();
    EXPECT_FALSE(out.shut);
    out.send_queued(c);
    EXPECT_TRUE(answers_in_order(out.written, {"/a"}));
    EXPECT_TRUE(out.shut);
    EXPECT_GE(c.deadline(), 0);
}

// An answer that ends the connection is sent at once, then the connection lingers until its
// deadline, set by the connection itself.
TEST_F(connection_state, an_answer_that_closes_lingers_with_a_deadline) {
    EXPECT_EQ(c.deadline(), -1);
    c.on_input(get("/a", "Connection: close\r\n"));
    EXPECT_FALSE(out.has_queued());
    EXPECT_TRUE(answers_in_order(out.written, {"/a"}));
    EXPECT_TRUE(out.shut);
    EXPECT_GE(c.deadline(), 0);
    EXPECT_TRUE(c.wants_input());  // input is drained, not answered
    c.on_input(get("/b"));
    EXPECT_TRUE(answers_in_order(out.written, {"/a"}));
}

// Pipelined requests are answered a share per turn: the rest waits, with no more input read,
// until the loop offers the connection its next turn; order and the end of input are kept.
TEST_F(connection_state, a_turn_answers_a_bounded_share_of_pipelined_requests) {
    out.queueing = false;  // answers go straight out, as without a ring
    constexpr int requests = 2 * http::answers_per_turn + 5;
    std::string input;
    for (int i = 0; i < requests; ++i) input += get("/r" + std::to_string(i));
    auto answers = [&] { return oks(out.written); };
    c.on_input(input + "GET /cut");
    int turns = 1;
    EXPECT_EQ(answers(), http::answers_per_turn);
    while (c.wants_output()) {
        EXPECT_FALSE(c.wants_input()) << "read on with requests waiting";
        EXPECT_TRUE(c.yielded()) << "the loop would not offer the next turn";
        int before = answers();
        c.on_writable();
        ++turns;
        EXPECT_LE(answers() - before, http::answers_per_turn);
    }
    EXPECT_EQ(answers(), requests);
    EXPECT_EQ(turns, 3);
    EXPECT_TRUE(c.wants_input());
    c.on_end_of_input();  // the head cut off gets its 400, after every answer
    EXPECT_TRUE(out.written.ends_with("400 Bad Request"));
    EXPECT_NE(out.written.find("/r" + std::to_string(requests - 1)), std::string::npos);
}

// Empty lines before a request count toward the head limit, arriving in reads as the loop gives
// them: a client cannot stream them forever, and the count starts again after each head.
TEST_F(connection_state, empty_lines_before_a_request_count_toward_the_head_limit) {
    const std::string head = get("/a");
    const std::string fill(http::max_head_length - head.size(), '\n');
    std::string crlf_stream;
    while (crlf_stream.size() <= http::max_head_length) crlf_stream += "\r\n";
    struct row {
        const char* name;
        std::string input;
        int answers;  // 200s before the end
        bool too_large;
    };
    const row rows[] = {
        {"empty lines and a head within the limit", fill + head, 1, false},
        {"one empty line more", "\n" + fill + head, 0, true},
        {"the count starts again after each head", fill + head + fill + head, 2, false},
        {"an endless stream of them", std::string(http::max_head_length + 2, '\n'), 0, true},
        {"an endless stream of CR LF", crlf_stream, 0, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        support::memory_transport t;
        http::connection k{t, ctx};
        for (std::size_t at = 0; at < r.input.size() && !k.ended() && k.current() != http::connection::state::lingering;
             at += 64 * 1024)
            k.on_input(std::string_view(r.input).substr(at, 64 * 1024));
        EXPECT_EQ(oks(t.written), r.answers);
        EXPECT_EQ(t.written.ends_with("431 Request Header Fields Too Large"), r.too_large);
    }
}

// Answers "/file" and "/small-file" with the whole of the file `path` names: sent straight from it,
// or small enough to be queued with a read of it.
std::string served_file_path;
void from_file(http::response_writer& w, const http::request&) {
    core::unique_fd file(::open(served_file_path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    off_t size = ::lseek(file.get(), 0, SEEK_END);
    w.header().set("Content-Type", "application/octet-stream");
    w.set_content_length(size);
    int fd = w.adopt(std::move(file));
    w.write_file(fd, 0, size);
}

// Every send failing in turn, as when the peer goes away at that point: whatever the answer and
// however it goes (queued whole, straight from memory, from a file, behind others), the connection
// ends at the first failed send, what went before is exactly what would have gone, and every file
// it opened is closed.
TEST(connection_failures, a_send_failing_at_any_point_ends_the_connection_and_closes_its_files) {
    http::router routes;
    routes.handle("/", named);
    routes.handle("/big-file", from_file);
    routes.handle("/small-file", from_file);
    char dir_template[] = "/tmp/connection-failures-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(dir_template);
    core::retired_files retired;
    http::connection_context ctx{routes, retired};

    struct row {
        const char* name;
        std::string input;
        std::size_t file_size;
    };
    const row rows[] = {
        {"one small answer, queued", get("/a"), 0},
        {"an answer too large to queue", get("/big"), 0},
        {"a small file, queued with its read", get("/small-file"), 3000},
        {"a large file, sent from the file", get("/big-file"), 300000},
        {"pipelined: queued, large, file, queued", get("/a") + get("/big") + get("/big-file") + get("/b"), 200000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        served_file_path = (dir / "served").string();
        support::write_file(served_file_path, std::string(r.file_size, 'f'));
        const std::size_t descriptors = support::open_descriptors();

        // Serves the input and then its end, offering 8 KiB of room a turn, until the connection
        // wants nothing more: what was written, and whether a send failed.
        auto serve = [&](std::size_t sends_before_failure, bool& ended) {
            support::memory_transport t;
            t.queueing = true;
            t.room = 0;
            t.sends_before_failure = sends_before_failure;
            {
                http::connection k{t, ctx};
                k.on_input(r.input);
                bool input_ended = false;
                for (int turn = 0; turn < 10000 && !k.ended(); ++turn) {
                    t.room += 8192;
                    if (t.has_queued()) t.send_queued(k);
                    if (!k.ended() && k.wants_output()) {
                        k.on_writable();
                    } else if (!k.ended() && !t.has_queued() && !input_ended) {
                        input_ended = true;
                        k.on_end_of_input();
                    }
                }
                ended = k.ended();
            }
            retired.close_all();
            EXPECT_EQ(support::open_descriptors(), descriptors) << "a file left open";
            return std::make_pair(t.written, t.failure != 0);
        };

        bool ended = false;
        auto [whole, failed] = serve(SIZE_MAX, ended);
        ASSERT_FALSE(failed);
        ASSERT_TRUE(ended);
        ASSERT_TRUE(whole.starts_with("HTTP/1.1 200 OK"));
        std::size_t sends = 0;
        for (;; ++sends) {
            SCOPED_TRACE("sends before the failure: " + std::to_string(sends));
            auto [written, hit] = serve(sends, ended);
            if (!hit) break;  // every send of the case went: each has failed once
            EXPECT_TRUE(ended);
            EXPECT_TRUE(whole.starts_with(written)) << "bytes that would not have gone";
            ASSERT_LT(sends, 1000u);
        }
        EXPECT_GT(sends, 0u);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
