// The event loop's turns: a connection that sends as fast as it is read gets a bounded share of each
// turn, and its neighbours are served in the same turns.
#include "net/event_loop.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// What each session of a loop was fed, turn by turn; written only on the loop's thread.
struct turn_record {
    std::vector<std::vector<std::size_t>> fed;  // [session][turn]: bytes fed in that turn
    std::size_t turn = 0;
    std::atomic<std::size_t> total{0};  // bytes fed to every session: what the test waits for
};

// A session that takes input until its peer ends, and never waits to write: what the tests'
// sessions have in common.
class reading_session : public net::session {
public:
    void on_end_of_input() override { ended_ = true; }
    void on_writable() override {}
    void abandon() override { ended_ = true; }
    bool wants_input() const override { return !ended_; }
    bool wants_output() const override { return false; }
    bool yielded() const override { return false; }
    bool ended() const override { return ended_; }
    std::int64_t deadline() const override { return -1; }
    std::size_t buffered_input() const override { return 0; }
    void close_after_answer() override {}
    bool idle() const override { return false; }

private:
    bool ended_ = false;
};

class recording_session final : public reading_session {
public:
    recording_session(turn_record& record, std::size_t index) : record_(record), index_(index) {}
    void on_input(std::string_view bytes) override {
        auto& turns = record_.fed[index_];
        if (turns.size() <= record_.turn) turns.resize(record_.turn + 1);
        turns[record_.turn] += bytes.size();
        record_.total += bytes.size();
    }
    void on_queued_sent(std::string_view, int, bool) override {}

private:
    turn_record& record_;
    std::size_t index_;
};

// Holds the loop in the first session's making until the gate opens, so that every socket adopted
// meanwhile is taken in one go and is ready in the same turn, however the threads are scheduled.
class recording_factory final : public net::session_factory {
public:
    recording_factory(turn_record& record, std::latch& gate) : record_(record), gate_(gate) {}
    std::unique_ptr<net::session> make(net::transport&) override {
        if (record_.fed.empty()) gate_.wait();
        record_.fed.emplace_back();
        return std::make_unique<recording_session>(record_, record_.fed.size() - 1);
    }
    void round_ended() override { ++record_.turn; }

private:
    turn_record& record_;
    std::latch& gate_;
};

// A connected pair of sockets: the loop's end non-blocking, the test's end with a large send buffer.
struct socket_pair {
    socket_pair() {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        served = ends[0];
        test = ends[1];
        ::fcntl(served, F_SETFL, O_NONBLOCK);
        ::fcntl(test, F_SETFL, O_NONBLOCK);
        int size = 4 << 20;
        ::setsockopt(test, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    ~socket_pair() { ::close(test); }
    // Writes until the socket takes no more: how much waits to be read.
    std::size_t fill() {
        std::string chunk(64 * 1024, 'x');
        std::size_t written = 0;
        ssize_t n;
        while ((n = ::send(test, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0) written += std::size_t(n);
        return written;
    }
    int served;  // adopted by the loop, which closes it
    int test;
};

TEST(event_loop_turns, a_connection_sending_more_than_a_turn_reads_is_read_a_share_per_turn) {
    constexpr std::size_t share = net::event_loop::reads_per_turn * net::event_loop::read_size;
    turn_record record;
    socket_pair gate_holder, flood, neighbour;
    std::size_t flooded = flood.fill();
    ASSERT_GT(flooded, share) << "the socket buffer cannot hold more than a turn's share here";
    ASSERT_EQ(::send(neighbour.test, "hello", 5, MSG_NOSIGNAL), 5);
    {
        std::latch gate(1);
        net::event_loop loop([&](core::retired_files&, net::io_ring*) { return std::make_unique<recording_factory>(record, gate); });
        loop.adopt(gate_holder.served);
        loop.adopt(flood.served);
        loop.adopt(neighbour.served);
        gate.count_down();
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (record.total < flooded + 5 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }  // the loop's thread has ended: its record is complete
    ASSERT_EQ(record.total, flooded + 5);
    ASSERT_EQ(record.fed.size(), 3u);
    const auto& flood_turns = record.fed[1];
    const auto& neighbour_turns = record.fed[2];
    std::size_t first_flood_turn = 0;
    while (flood_turns[first_flood_turn] == 0) ++first_flood_turn;
    for (std::size_t turn = 0; turn < flood_turns.size(); ++turn) {
        SCOPED_TRACE("turn " + std::to_string(turn));
        EXPECT_LE(flood_turns[turn], share);
    }
    // Both were ready in the first turn that read either.
    ASSERT_FALSE(neighbour_turns.empty());
    EXPECT_EQ(neighbour_turns.size() - 1, first_flood_turn) << "the neighbour waited for the flood";
}

}  // namespace

namespace {

// What the answering sessions saw: whether a report of a queued answer ever reached a session while
// any session of the loop was at work.
struct answer_record {
    bool working = false;  // a session's on_input is running (the loop's thread only)
    int reports_during_work = 0;
    int queued = 0;
    std::atomic<std::size_t> answered{0};
};

// Answers its first input with `answer_size` bytes: queued when the transport has room, sent at
// once otherwise.
class answering_session final : public reading_session {
public:
    static constexpr std::size_t answer_size = 60 * 1024;

    answering_session(net::transport& out, answer_record& record) : out_(out), record_(record) {}
    void on_input(std::string_view) override {
        if (answered_) return;
        answered_ = true;
        record_.working = true;
        std::string answer(answer_size, char('a' + record_.queued % 26));
        if (out_.queue_room(0) > answer.size()) {
            ++record_.queued;
            out_.queue(answer, {}, {});
        } else {
            std::string_view rest = answer;
            while (!rest.empty()) {
                ssize_t n = out_.send(rest, false);
                if (n > 0) rest.remove_prefix(std::size_t(n));
            }
            ++record_.answered;
        }
        record_.working = false;
    }
    void on_queued_sent(std::string_view unsent, int error, bool) override {
        if (record_.working) ++record_.reports_during_work;
        EXPECT_TRUE(unsent.empty());
        EXPECT_EQ(error, 0);
        ++record_.answered;
    }

private:
    net::transport& out_;
    answer_record& record_;
    bool answered_ = false;
};

class answering_factory final : public net::session_factory {
public:
    answering_factory(answer_record& record, std::latch& gate) : record_(record), gate_(gate) {}
    std::unique_ptr<net::session> make(net::transport& out) override {
        if (!gate_opened_) gate_.wait();
        gate_opened_ = true;
        return std::make_unique<answering_session>(out, record_);
    }

private:
    answer_record& record_;
    std::latch& gate_;
    bool gate_opened_ = false;
};

TEST(event_loop_batch, answers_of_a_turn_past_the_batch_all_go_and_none_is_reported_inside_another_sessions_work) {
    // Together far more than one batch holds, all ready in the same turn.
    constexpr std::size_t connections = 24;
    answer_record record;
    std::vector<socket_pair> pairs(connections);
    for (socket_pair& p : pairs) ASSERT_EQ(::send(p.test, "?", 1, MSG_NOSIGNAL), 1);
    {
        std::latch gate(1);
        net::event_loop loop([&](core::retired_files&, net::io_ring*) { return std::make_unique<answering_factory>(record, gate); });
        for (socket_pair& p : pairs) loop.adopt(p.served);
        gate.count_down();
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (record.answered < connections && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(record.answered, connections);
    EXPECT_EQ(record.reports_during_work, 0);
    for (socket_pair& p : pairs) {
        std::string got(answering_session::answer_size + 1, '\0');
        std::size_t have = 0;
        ssize_t n;
        while ((n = ::recv(p.test, got.data() + have, got.size() - have, 0)) > 0) have += std::size_t(n);
        got.resize(have);
        ASSERT_EQ(got.size(), answering_session::answer_size);
        EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos) << "an answer mixed with another";
    }
}

}  // namespace
