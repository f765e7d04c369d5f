// The event loop, both where input arrives as completions and where it waits for readiness: a
// connection that sends as fast as it is read gets a bounded share of each turn and its neighbours
// are served in the same turns; answers queued together never report inside a session's work; input
// arrives whole and in order when the shared buffers run out; a session that takes no input stops
// its socket being read.
#include "net/event_loop.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <poll.h>

#include "net/completion_ring.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class waiting { on_completions, for_readiness };

// Runs each test once with input arriving as completions and once with the loop waiting for
// readiness, as on kernels without provided buffers: there the ring is refused as they refuse it.
class both_ways : public ::testing::TestWithParam<waiting> {
protected:
    void SetUp() override {
        if (GetParam() == waiting::for_readiness) {
            net::completion_ring::setup = [](unsigned, io_uring_params*) {
                errno = ENOSYS;
                return -1;
            };
        } else if (!net::completion_ring::open()) {
            GTEST_SKIP() << "this kernel cannot deliver input as completions";
        }
    }
    void TearDown() override { net::completion_ring::setup = real_setup_; }

private:
    decltype(net::completion_ring::setup) real_setup_ = net::completion_ring::setup;
};

std::string name_of(const ::testing::TestParamInfo<waiting>& info) {
    return info.param == waiting::on_completions ? "on_completions" : "for_readiness";
}

#define BOTH_WAYS(suite)                                                                             \
    class suite : public both_ways {};                                                              \
    INSTANTIATE_TEST_SUITE_P(waiting, suite, ::testing::Values(waiting::on_completions, waiting::for_readiness), \
                             name_of)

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

BOTH_WAYS(event_loop_turns);

TEST_P(event_loop_turns, a_connection_sending_more_than_a_turn_reads_is_read_a_share_per_turn) {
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

BOTH_WAYS(event_loop_batch);

TEST_P(event_loop_batch, answers_of_a_turn_past_the_batch_all_go_and_none_is_reported_inside_another_sessions_work) {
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

namespace {

// The byte at `offset` of what connection `k` sends: a mix that differs from one 4 KiB piece to
// the next, so that pieces fed out of order, twice or not at all show.
char pattern(std::size_t k, std::size_t offset) {
    return char((offset % 251) + k * 31 + (offset / 4096) * 7);
}

// What each session was fed and whether it matched its connection's pattern; read by the test once
// the loop has ended.
struct intake_record {
    std::vector<std::size_t> received;
    std::vector<std::size_t> mismatches;
    std::atomic<std::size_t> ended{0};
};

// Checks its input against the pattern; ends with its peer.
class checking_session : public reading_session {
public:
    checking_session(intake_record& record, std::size_t index) : record_(record), index_(index) {}
    void on_input(std::string_view bytes) override {
        std::size_t& at = record_.received[index_];
        for (char b : bytes)
            if (b != pattern(index_, at++)) ++record_.mismatches[index_];
    }
    void on_end_of_input() override {
        reading_session::on_end_of_input();
        ++record_.ended;
    }
    void on_queued_sent(std::string_view, int, bool) override {}

private:
    intake_record& record_;
    std::size_t index_;
};

class checking_factory final : public net::session_factory {
public:
    checking_factory(intake_record& record, std::latch& gate) : record_(record), gate_(gate) {}
    std::unique_ptr<net::session> make(net::transport&) override {
        if (made_ == 0) gate_.wait();
        return std::make_unique<checking_session>(record_, made_++);
    }

private:
    intake_record& record_;
    std::latch& gate_;
    std::size_t made_ = 0;
};

BOTH_WAYS(event_loop_input);

TEST_P(event_loop_input, connections_sending_past_the_shared_buffers_each_get_all_their_bytes_in_order) {
    // Far more than 16 shared buffers hold, ready at once: the receives run out of buffers again and
    // again and start over.
    constexpr std::size_t connections = 32, sent = 192 * 1024;
    intake_record record;
    record.received.resize(connections);
    record.mismatches.resize(connections);
    std::vector<socket_pair> pairs(connections);
    for (std::size_t k = 0; k < connections; ++k) {
        std::string bytes(sent, '\0');
        for (std::size_t i = 0; i < sent; ++i) bytes[i] = pattern(k, i);
        ASSERT_EQ(::send(pairs[k].test, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(sent));
        ::shutdown(pairs[k].test, SHUT_WR);
    }
    {
        std::latch gate(1);
        net::event_loop loop([&](core::retired_files&, net::io_ring*) { return std::make_unique<checking_factory>(record, gate); },
                             16);
        for (socket_pair& p : pairs) loop.adopt(p.served);
        gate.count_down();
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (record.ended < connections && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(record.ended, connections);
    for (std::size_t k = 0; k < connections; ++k) {
        SCOPED_TRACE("connection " + std::to_string(k));
        EXPECT_EQ(record.received[k], sent);
        EXPECT_EQ(record.mismatches[k], 0u);
    }
}

// What the stalled session saw.
struct stall_record {
    std::atomic<bool> blocked{false};   // its answer found no room
    std::atomic<bool> answered{false};  // its answer has gone whole
    std::atomic<std::size_t> received{0};
    std::size_t mismatches = 0;
    std::atomic<bool> ended{false};
    std::atomic<std::size_t> offers{0};  // turns that offered it room to write
};

// Answers its first byte with more than the socket holds and takes no input until that has gone,
// as a connection does whose answer waits for room; then takes the rest, checking it against the
// pattern of connection 0 from its second byte on.
class stalled_session final : public reading_session {
public:
    static constexpr std::size_t answer_size = 4 << 20;

    stalled_session(net::transport& out, stall_record& record) : out_(out), record_(record) {}
    void on_input(std::string_view bytes) override {
        for (char b : bytes) {
            std::size_t at = record_.received++;
            if (at > 0 && b != pattern(0, at - 1)) ++record_.mismatches;
        }
        if (!answering_ && left_ == answer_size) {
            answering_ = true;
            write();
        }
    }
    void on_end_of_input() override {
        reading_session::on_end_of_input();
        record_.ended = true;
    }
    void on_writable() override {
        ++record_.offers;
        write();
    }
    void on_queued_sent(std::string_view, int, bool) override {}
    bool wants_input() const override { return !answering_ && reading_session::wants_input(); }
    bool wants_output() const override { return answering_; }

private:
    void write() {
        static const std::string chunk(64 * 1024, 'a');
        while (left_ > 0) {
            ssize_t n = out_.send(std::string_view(chunk).substr(0, std::min(left_, chunk.size())), false);
            if (n <= 0) {
                record_.blocked = true;
                return;
            }
            left_ -= std::size_t(n);
        }
        answering_ = false;
        record_.answered = true;
    }

    net::transport& out_;
    stall_record& record_;
    std::size_t left_ = answer_size;
    bool answering_ = false;
};

class stalled_factory final : public net::session_factory {
public:
    explicit stalled_factory(stall_record& record) : record_(record) {}
    std::unique_ptr<net::session> make(net::transport& out) override {
        return std::make_unique<stalled_session>(out, record_);
    }

private:
    stall_record& record_;
};

// Waits up to `ms` for `socket` to be ready for `events`.
bool ready(int socket, short events, int ms) {
    pollfd p{socket, events, 0};
    return ::poll(&p, 1, ms) == 1;
}

// Waits until `flag` is set or `give_up` has passed.
void wait_until(const std::atomic<bool>& flag, std::chrono::steady_clock::time_point give_up) {
    while (!flag && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Reads until `size` bytes have come or the peer ends; what came.
std::size_t read_answer(int socket, std::size_t size, std::chrono::steady_clock::time_point give_up) {
    std::string chunk(64 * 1024, '\0');
    std::size_t read = 0;
    while (read < size && std::chrono::steady_clock::now() < give_up) {
        if (!ready(socket, POLLIN, 100)) continue;
        ssize_t n = ::recv(socket, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n == 0) break;
        if (n > 0) read += std::size_t(n);
    }
    return read;
}

TEST_P(event_loop_input, a_session_taking_no_input_while_its_answer_waits_stops_its_socket_being_read) {
    // Without it, a client that sends without reading fills the server: this much would go (the
    // socket pair itself holds about 8 MiB).
    constexpr std::size_t unbounded = 32 << 20;
    stall_record record;
    socket_pair client;
    ASSERT_EQ(::send(client.test, "?", 1, MSG_NOSIGNAL), 1);
    net::event_loop loop([&](core::retired_files&, net::io_ring*) { return std::make_unique<stalled_factory>(record); });
    loop.adopt(client.served);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    wait_until(record.blocked, give_up);
    ASSERT_TRUE(record.blocked);

    // The client sends while reading nothing, until the connection has taken nothing for half a
    // second.
    std::string chunk(64 * 1024, '\0');
    std::size_t sent = 0;
    for (int idle = 0; idle < 25 && sent < unbounded;) {
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern(0, sent + i);
        ssize_t n = ::send(client.test, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += std::size_t(n);
            idle = 0;
        } else {
            ASSERT_EQ(errno, EAGAIN);
            ++idle;
            ready(client.test, POLLOUT, 20);
        }
    }
    EXPECT_LT(sent, unbounded) << "the server read on while its session took no input";

    // Once the answer has been read, everything sent arrives, in order.
    EXPECT_EQ(read_answer(client.test, stalled_session::answer_size, give_up), stalled_session::answer_size);
    ::shutdown(client.test, SHUT_WR);
    wait_until(record.ended, give_up);
    ASSERT_TRUE(record.ended);
    EXPECT_TRUE(record.answered);
    EXPECT_EQ(record.received, sent + 1);
    EXPECT_EQ(record.mismatches, 0u);
}

TEST_P(event_loop_input, a_peer_that_half_closes_while_its_answer_waits_for_room_is_offered_room_only_as_it_comes) {
    stall_record record;
    socket_pair client;
    ASSERT_EQ(::send(client.test, "?", 1, MSG_NOSIGNAL), 1);
    ::shutdown(client.test, SHUT_WR);
    net::event_loop loop([&](core::retired_files&, net::io_ring*) { return std::make_unique<stalled_factory>(record); });
    loop.adopt(client.served);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    wait_until(record.blocked, give_up);
    ASSERT_TRUE(record.blocked);

    // The peer reads nothing: no room comes, and a loop that offered it anyway would spin.
    std::size_t offered = record.offers;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(record.offers - offered, 2u) << "room offered without a report of room";

    // Once read, the answer arrives whole, and the end of the peer's input ends the session.
    EXPECT_EQ(read_answer(client.test, stalled_session::answer_size + 1, give_up), stalled_session::answer_size);
    wait_until(record.ended, give_up);
    EXPECT_TRUE(record.answered);
    EXPECT_TRUE(record.ended);
}

}  // namespace

namespace {

// Which round of its loop first fed each connection that is not flooding.
struct flood_record {
    static constexpr std::size_t neighbours = 8;
    std::atomic<std::size_t> rounds{0};
    std::atomic<std::size_t> fed{0};  // bytes fed to every session
    std::atomic<std::size_t> fed_in[neighbours] = {};  // 0 until fed
};

class flooded_session final : public reading_session {
public:
    // `neighbour`: which of them it is, or `neighbours` for a flooding one.
    flooded_session(flood_record& record, std::size_t neighbour) : record_(record), neighbour_(neighbour) {}
    void on_input(std::string_view bytes) override {
        record_.fed += bytes.size();
        if (neighbour_ < flood_record::neighbours && record_.fed_in[neighbour_] == 0)
            record_.fed_in[neighbour_] = record_.rounds + 1;
    }
    void on_queued_sent(std::string_view, int, bool) override {}

private:
    flood_record& record_;
    std::size_t neighbour_;
};

// Every `stride`-th session it makes, from the first on, is a neighbour's.
class flooded_factory final : public net::session_factory {
public:
    flooded_factory(flood_record& record, std::size_t stride) : record_(record), stride_(stride) {}
    std::unique_ptr<net::session> make(net::transport&) override {
        std::size_t made = made_++;
        return std::make_unique<flooded_session>(record_, made % stride_ == 0 ? made / stride_ : flood_record::neighbours);
    }
    void round_ended() override { ++record_.rounds; }

private:
    flood_record& record_;
    std::size_t stride_;
    std::size_t made_ = 0;
};

TEST_P(event_loop_input, connections_among_many_that_flood_few_shared_buffers_are_fed_within_a_few_rounds) {
    // Many more flooding connections than shared buffers, and than one round's submissions.
    constexpr std::size_t flooders = 320;
    flood_record record;
    std::vector<socket_pair> neighbours(flood_record::neighbours);
    std::vector<socket_pair> flood(flooders);
    // The neighbours spread among the flooding connections.
    constexpr std::size_t floods_between = flooders / flood_record::neighbours;
    net::event_loop loop([&](core::retired_files&, net::io_ring*) { return std::make_unique<flooded_factory>(record, floods_between + 1); },
                         16);
    for (std::size_t k = 0; k < flooders; ++k) {
        if (k % floods_between == 0) loop.adopt(neighbours[k / floods_between].served);
        loop.adopt(flood[k].served);
    }

    std::atomic<bool> stop{false};
    std::thread flooding([&] {
        const std::string chunk(16 * 1024, 'x');
        while (!stop) {
            bool took = false;
            for (socket_pair& p : flood)
                took |= ::send(p.test, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
            if (!took) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    // The pool is dry and the flood has gone on for rounds before the neighbours send.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((record.rounds < 50 || record.fed < 64u * 1024 * 1024) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (socket_pair& p : neighbours) ASSERT_EQ(::send(p.test, "GET", 3, MSG_NOSIGNAL), 3);
    // Rounds ended with the bytes sent: they arrived before the next round's end, whatever held
    // this thread between the sending and the counting.
    std::size_t sent_by = record.rounds;
    auto waited_until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto all_fed = [&] {
        return std::all_of(std::begin(record.fed_in), std::end(record.fed_in), [](auto& in) { return in != 0; });
    };
    while (!all_fed() && std::chrono::steady_clock::now() < waited_until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::size_t rounds_then = record.rounds;
    stop = true;
    flooding.join();
    for (std::size_t k = 0; k < flood_record::neighbours; ++k) {
        SCOPED_TRACE("neighbour " + std::to_string(k));
        std::size_t fed_in = record.fed_in[k];
        ASSERT_NE(fed_in, 0u) << "not fed in " << rounds_then - sent_by << " rounds of the flood";
        // The round they arrived in, or the next, has a completion for them: with their bytes, or
        // saying that no buffer was free; that round or the next feeds them.
        EXPECT_LE(fed_in, sent_by + 3);
    }
}

}  // namespace
