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

class recording_session final : public net::session {
public:
    recording_session(turn_record& record, std::size_t index) : record_(record), index_(index) {}
    void on_input(std::string_view bytes) override {
        auto& turns = record_.fed[index_];
        if (turns.size() <= record_.turn) turns.resize(record_.turn + 1);
        turns[record_.turn] += bytes.size();
        record_.total += bytes.size();
    }
    void on_end_of_input() override { ended_ = true; }
    void on_writable() override {}
    void on_queued_sent(std::string_view, int, bool) override {}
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
    turn_record& record_;
    std::size_t index_;
    bool ended_ = false;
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
        net::event_loop loop([&](core::retired_files&) { return std::make_unique<recording_factory>(record, gate); });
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
