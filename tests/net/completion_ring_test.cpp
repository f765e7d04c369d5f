// The completion ring: a receive completes once, into a shared buffer, with what arrived, the end of
// stream, no free buffer once input is there, or its cancelling; a wait brings every completion ready.
#include "net/completion_ring.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Gives each test a ring of four shared buffers and a connected pair of non-blocking sockets:
// receives are asked for on `served`, and the test writes into `peer`. A completion names the
// buffer its bytes came in, and that buffer stays taken until give_back. Tests that want buffers
// returned at once go through next(); those that need the pool to run dry call wait() themselves
// and keep the buffer numbers.
struct completion_ring_receive : ::testing::Test {
    void SetUp() override {
        ring = net::completion_ring::open(4);
        // A skip here still runs TearDown, with no ring and both descriptors at -1, which is why
        // it checks them before closing.
        if (!ring) GTEST_SKIP() << "this kernel cannot deliver input as completions";
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
        served = ends[0];
        peer = ends[1];
    }
    void TearDown() override {
        ring.reset();  // before the sockets: nothing of the ring refers to them any more
        if (served >= 0) ::close(served);
        if (peer >= 0) ::close(peer);
    }
    // Waits until a completion comes, and keeps each: what its buffer held (given back at once).
    std::vector<net::completion_ring::completion> next() {
        std::vector<net::completion_ring::completion> got;
        // Bounded, so a completion that never comes gives an empty vector, which callers check,
        // instead of a hang.
        for (int tries = 0; got.empty() && tries < 100; ++tries) {
            for (const auto& c : ring->wait(100)) {
                got.push_back(c);
                // The end of stream and failures carry no buffer, and a negative result cast to
                // std::size_t would be a huge length. The bytes are copied before give_back, since
                // the ring may fill the buffer again afterwards; the number kept in `got` must not
                // be used to read it.
                if (c.buffer >= 0) {
                    received += ring->bytes(c.buffer, std::size_t(c.result));
                    ring->give_back(c.buffer);
                }
            }
        }
        return got;
    }

    std::unique_ptr<net::completion_ring> ring;
    int served = -1, peer = -1;
    // Grows over the whole test and is not cleared between calls of next().
    std::string received;
};

TEST_F(completion_ring_receive, each_receive_completes_once_with_what_arrived_then_the_end) {
    ring->receive(served, 7);
    ASSERT_EQ(::send(peer, "first", 5, 0), 5);
    auto got = next();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].tag, 7u);
    EXPECT_FALSE(got[0].more);
    EXPECT_EQ(received, "first");
    ASSERT_EQ(::send(peer, "second", 6, 0), 6);
    // "second" already waits in the socket, so a receive that stayed armed after its first
    // completion would show up here.
    EXPECT_TRUE(ring->wait(0).empty()) << "a receive completed twice";
    ring->receive(served, 8);
    got = next();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(received, "firstsecond");
    ring->receive(served, 9);
    ::shutdown(peer, SHUT_WR);
    got = next();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, 0);
    EXPECT_EQ(got[0].buffer, -1);
}

TEST_F(completion_ring_receive, out_of_buffers_a_receive_fails_and_the_input_waits_for_the_next) {
    // Five buffers' worth against four buffers, none given back until one receive found none.
    std::string sent(5 * net::completion_ring::buffer_size, '\0');
    // The period of 253 makes swapped pieces show, unless their length is a multiple of 253.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = char(i % 253);
    ASSERT_EQ(::send(peer, sent.data(), sent.size(), 0), ssize_t(sent.size()));
    std::vector<int> held;
    int result = 0;
    // Each turn asks for one receive and holds its buffer: four turns take the four buffers, and
    // the fifth finds none and ends the loop with -ENOBUFS.
    for (int tries = 0; result != -ENOBUFS && tries < 10; ++tries) {
        ring->receive(served, 1);
        for (const auto& c : ring->wait(100)) {
            result = c.result;
            if (c.buffer < 0) continue;
            received += ring->bytes(c.buffer, std::size_t(c.result));
            held.push_back(c.buffer);
        }
    }
    EXPECT_EQ(result, -ENOBUFS);
    EXPECT_EQ(held.size(), 4u);
    for (int b : held) ring->give_back(b);
    // The fifth buffer's worth is still in the socket. next() appends it after the first four, so
    // the comparison below also proves that the failed receive lost nothing.
    while (received.size() < sent.size()) {
        ring->receive(served, 2);
        if (next().empty()) break;
    }
    EXPECT_EQ(received, sent);
}

TEST_F(completion_ring_receive, out_of_buffers_a_receive_waits_for_input_before_it_fails) {
    // Every buffer held, by input of another socket.
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    std::string other(4 * net::completion_ring::buffer_size, 'o');
    ASSERT_EQ(::send(ends[1], other.data(), other.size(), 0), ssize_t(other.size()));
    std::vector<int> held;
    for (int tries = 0; held.size() < 4 && tries < 20; ++tries) {
        ring->receive(ends[0], 1);
        for (const auto& c : ring->wait(100))
            if (c.buffer >= 0) held.push_back(c.buffer);
    }
    ASSERT_EQ(held.size(), 4u);
    ring->receive(served, 2);
    // Lack of a buffer alone must not complete the receive: `served` has nothing to read yet.
    EXPECT_TRUE(ring->wait(50).empty()) << "a receive failed with no input to take";
    ASSERT_EQ(::send(peer, "input", 5, 0), 5);
    auto got = next();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, -ENOBUFS);
    char buf[8];
    EXPECT_EQ(::recv(served, buf, sizeof buf, 0), 5) << "the input waits in the socket";
    for (int b : held) ring->give_back(b);
    // The ring goes before the extra pair it received from, the order TearDown keeps for its own
    // sockets.
    ring.reset();
    ::close(ends[0]);
    ::close(ends[1]);
}

TEST_F(completion_ring_receive, a_cancelled_receive_ends_and_leaves_the_input_in_the_socket) {
    ring->receive(served, 3);
    // Tag 3 names the receive to end, and 4 marks the cancellation's own completion. The loop
    // below gathers both and assumes no order between them.
    ring->cancel(3, 4);
    std::vector<net::completion_ring::completion> all;
    for (int tries = 0; all.size() < 2 && tries < 10; ++tries)
        for (const auto& c : ring->wait(100)) all.push_back(c);
    ASSERT_EQ(all.size(), 2u);
    for (const auto& c : all) {
        if (c.tag == 3) {
            EXPECT_EQ(c.result, -ECANCELED);
            EXPECT_FALSE(c.more);
        } else {
            EXPECT_EQ(c.tag, 4u);
            EXPECT_EQ(c.result, 1);  // one operation cancelled
        }
    }
    // Sent after the cancellation: a receive still alive in the kernel would take these bytes, and
    // the recv below would not find them.
    ASSERT_EQ(::send(peer, "later", 5, 0), 5);
    EXPECT_TRUE(ring->wait(0).empty());
    char buf[8];
    EXPECT_EQ(::recv(served, buf, sizeof buf, 0), 5);
}

TEST(completion_ring_wait, brings_every_completion_that_is_ready) {
    // Far more receives whose input is there than the kernel completes in one go by itself.
    constexpr std::size_t sockets = 200;
    // More buffers than the 200 sockets, so no receive fails for want of one.
    auto ring = net::completion_ring::open(512);
    if (!ring) GTEST_SKIP() << "this kernel cannot deliver input as completions";
    std::vector<int> served, peers;
    for (std::size_t i = 0; i < sockets; ++i) {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
        served.push_back(ends[0]);
        peers.push_back(ends[1]);
        ring->receive(ends[0], i + 1);
    }
    EXPECT_TRUE(ring->wait(0).empty());
    for (int p : peers) ASSERT_EQ(::send(p, "x", 1, 0), 1);
    // A single wait on purpose: looping until all 200 had come would hide a wait that brings only
    // part of them.
    EXPECT_EQ(ring->wait(1000).size(), sockets);
    ring.reset();
    for (int fd : served) ::close(fd);
    for (int fd : peers) ::close(fd);
}

}  // namespace
