// Batched sends and reads over socket pairs: each whole, partial, empty or failed one reported for the right socket.
#include "net/io_ring.hpp"
#include "net/receive_batch.hpp"
#include "net/send_batch.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <thread>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "../support.hpp"

namespace {

struct socket_pair {
    int ours = -1, peer = -1;
    socket_pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
            ours = fds[0];
            peer = fds[1];
        }
    }
    ~socket_pair() {
        if (ours >= 0) ::close(ours);
        if (peer >= 0) ::close(peer);
    }
    void close_peer() {
        ::close(peer);
        peer = -1;
    }
    std::string received() const {
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(peer, buf, sizeof buf, 0)) > 0) out.append(buf, std::size_t(n));
        return out;
    }
    void peer_sends(const std::string& bytes) const {
        ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    }
};

struct outcome {
    std::string unsent;
    int error = 0;
    int reports = 0;
};


TEST(send_batch, each_send_reported_for_its_entry) {
    auto ring = net::io_ring::open();
    if (!ring) GTEST_SKIP() << "no io_uring here: responses are sent one call each";
    net::send_batch batch(*ring);

    socket_pair whole, other, narrow, gone;
    int small = 4096;
    ASSERT_EQ(::setsockopt(narrow.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    gone.close_peer();

    std::string big(net::send_batch::capacity + 1, 'n');
    EXPECT_TRUE(batch.empty());
    ASSERT_TRUE(batch.add(whole.ours, "first "));   // entry 0
    ASSERT_TRUE(batch.add(other.ours, "second"));   // entry 1
    ASSERT_TRUE(batch.add(gone.ours, "lost"));      // entry 2
    EXPECT_FALSE(batch.add(narrow.ours, big));      // more than a round holds: nothing added
    EXPECT_EQ(batch.room(), net::send_batch::capacity - 16);
    ASSERT_TRUE(batch.add(narrow.ours, big.substr(0, 100000)));  // entry 3
    EXPECT_FALSE(batch.empty());

    std::map<std::size_t, outcome> seen;
    batch.flush([&](const net::send_batch::result& r) {
        outcome& o = seen[r.entry];
        o.unsent = std::string(r.unsent);
        o.error = r.error;
        ++o.reports;
    });
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(batch.room(), net::send_batch::capacity);
    ASSERT_EQ(seen.size(), 4u);

    for (std::size_t entry : {0, 1}) {
        EXPECT_EQ(seen[entry].reports, 1);
        EXPECT_EQ(seen[entry].error, 0);
        EXPECT_EQ(seen[entry].unsent, "");
    }
    EXPECT_EQ(whole.received(), "first ");
    EXPECT_EQ(other.received(), "second");

    // The narrow socket took what it had room for; the rest comes back, in order, to be sent later.
    const outcome& partial = seen[3];
    EXPECT_EQ(partial.error, 0);
    EXPECT_FALSE(partial.unsent.empty());
    EXPECT_EQ(narrow.received() + partial.unsent, big.substr(0, 100000));

    EXPECT_EQ(seen[2].error, EPIPE);

    // The batch is reusable after a flush, its entries numbered from 0 again.
    ASSERT_TRUE(batch.add(whole.ours, "again"));
    batch.flush([](const net::send_batch::result& r) {
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.entry, 0u);
    });
    EXPECT_EQ(whole.received(), "again");
}

// A file in a temporary directory, removed with the object.
struct temporary_file {
    std::string path;
    int fd = -1;
    explicit temporary_file(const std::string& contents) {
        char name[] = "/tmp/send-batch-XXXXXX";
        fd = ::mkstemp(name);
        path = name;
        EXPECT_EQ(::write(fd, contents.data(), contents.size()), ssize_t(contents.size()));
    }
    ~temporary_file() {
        ::close(fd);
        ::unlink(path.c_str());
    }
};

// About 20,000 bytes in which every stretch differs from the others.
std::string numbered_text() {
    std::string text;
    for (int i = 0; text.size() < 20000; ++i) text += std::to_string(i) + ",";
    return text;
}

TEST(send_batch, stretches_of_files_are_read_into_place) {
    auto ring = net::io_ring::open();
    if (!ring) GTEST_SKIP() << "no io_uring here: responses are sent one call each";
    net::send_batch batch(*ring);

    const std::string text = numbered_text();
    temporary_file file(text);
    socket_pair one, other, two, shrunk;

    // Head, a stretch, a middle, another stretch, an end; then an answer that is a stretch's end.
    std::vector<core::file_read> reads = {{{file.fd, 100, 3000}, 5}, {{file.fd, 0, 7}, 11}};
    ASSERT_TRUE(batch.add(one.ours, "head|middle|end", reads));
    std::vector<core::file_read> second = {{{file.fd, 19000, 500}, 7}};
    ASSERT_TRUE(batch.add(other.ours, "second:", second));
    // Stretches at the very start and end, nothing between.
    std::vector<core::file_read> edges = {{{file.fd, 0, 10}, 0}, {{file.fd, 10, 10}, 0}};
    ASSERT_TRUE(batch.add(two.ours, "", edges));

    // The file is shorter than the stretch asked of it: the bytes end where the file does.
    std::vector<core::file_read> past_end = {{{file.fd, std::int64_t(text.size()) - 40, 100}, 6}};
    ASSERT_TRUE(batch.add(shrunk.ours, "first|then", past_end));

    std::map<std::size_t, net::send_batch::result> seen;
    batch.flush([&](const net::send_batch::result& r) { seen[r.entry] = r; });
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_FALSE(seen[0].cut_short);
    EXPECT_FALSE(seen[1].cut_short);
    EXPECT_EQ(one.received(), "head|" + text.substr(100, 3000) + "middle" + text.substr(0, 7) + "|end");
    EXPECT_EQ(other.received(), "second:" + text.substr(19000, 500));
    EXPECT_FALSE(seen[2].cut_short);
    EXPECT_EQ(two.received(), text.substr(0, 20));
    EXPECT_TRUE(seen[3].cut_short);
    EXPECT_EQ(seen[3].error, 0);
    EXPECT_EQ(shrunk.received(), "first|" + text.substr(text.size() - 40));

    // A failed read (a directory cannot be read) cuts the answer at its start.
    int not_a_file = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<core::file_read> unreadable = {{{not_a_file, 0, 10}, 3}};
    ASSERT_TRUE(batch.add(two.ours, "abcdef", unreadable));
    seen.clear();
    batch.flush([&](const net::send_batch::result& r) { seen[r.entry] = r; });
    ::close(not_a_file);
    EXPECT_TRUE(seen[0].cut_short);
    EXPECT_EQ(two.received(), "abc");
}

TEST(send_batch, an_answer_of_more_stretches_than_the_ring_holds_keeps_its_order_and_its_cut) {
    auto ring = net::io_ring::open();
    if (!ring) GTEST_SKIP() << "no io_uring here: responses are sent one call each";
    net::send_batch batch(*ring);
    const std::string text = numbered_text();
    temporary_file file(text);
    socket_pair other, many;
    ASSERT_TRUE(batch.add(other.ours, "other"));
    // 300 stretches of 10 bytes, the 201st running past the end of the file.
    std::vector<core::file_read> reads;
    for (std::int64_t i = 0; i < 300; ++i)
        reads.push_back({{file.fd, i == 200 ? std::int64_t(text.size()) - 4 : i * 10, 10}, 0});
    ASSERT_TRUE(batch.add(many.ours, "", reads));
    std::map<std::size_t, net::send_batch::result> seen;
    batch.flush([&](const net::send_batch::result& r) { seen[r.entry] = r; });
    EXPECT_EQ(other.received(), "other");
    EXPECT_TRUE(seen[1].cut_short);
    EXPECT_EQ(many.received(), text.substr(0, 2000) + text.substr(text.size() - 4));
}

TEST(send_batch, more_sockets_than_the_ring_holds_all_sent) {
    auto ring = net::io_ring::open();
    if (!ring) GTEST_SKIP() << "no io_uring here: responses are sent one call each";
    net::send_batch batch(*ring);

    std::vector<socket_pair> pairs(600);
    for (std::size_t i = 0; i < pairs.size(); ++i)
        ASSERT_TRUE(batch.add(pairs[i].ours, "answer " + std::to_string(i)));
    std::map<std::size_t, int> reports;
    batch.flush([&](const net::send_batch::result& r) {
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.unsent, "");
        ++reports[r.entry];
    });
    EXPECT_EQ(reports.size(), pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(pairs[i].received(), "answer " + std::to_string(i));
}

TEST(receive_batch, each_read_reported_in_its_slot) {
    auto ring = net::io_ring::open();
    if (!ring) GTEST_SKIP() << "no io_uring here: sockets are read one call each";
    net::receive_batch reads(*ring);

    socket_pair request, quiet, ended, last_words, flood;
    request.peer_sends("GET / HTTP/1.1\r\n\r\n");
    ended.close_peer();
    last_words.peer_sends("bye");
    last_words.close_peer();
    std::string lots(net::receive_batch::slot_size + 100, 'x');
    lots.back() = 'y';
    flood.peer_sends(lots);

    struct row {
        socket_pair* socket;
        std::string bytes;
        int error;
    };
    std::vector<row> rows = {
        {&request, "GET / HTTP/1.1\r\n\r\n", 0},
        {&quiet, "", EAGAIN},
        {&ended, "", 0},  // end of stream
        {&last_words, "bye", 0},  // the data first; the end of stream is for the next read
        {&flood, lots.substr(0, net::receive_batch::slot_size), 0},  // at most one slot
    };
    reads.clear();
    std::vector<int> slots;
    for (const row& r : rows) slots.push_back(reads.add(r.socket->ours));
    reads.run();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_GE(slots[i], 0);
        net::receive_batch::received got = reads.result(slots[i]);
        EXPECT_EQ(got.bytes, rows[i].bytes);
        EXPECT_EQ(got.error, rows[i].error);
    }

    // What did not fit stays in the socket for the next round.
    reads.clear();
    int again = reads.add(flood.ours);
    reads.run();
    EXPECT_EQ(reads.result(again).bytes, lots.substr(net::receive_batch::slot_size));
}

TEST(receive_batch, refuses_more_sockets_than_it_has_slots) {
    auto ring = net::io_ring::open();
    if (!ring) GTEST_SKIP() << "no io_uring here: sockets are read one call each";
    net::receive_batch reads(*ring);

    std::vector<socket_pair> pairs(net::receive_batch::slots + 1);
    reads.clear();
    for (std::size_t i = 0; i < net::receive_batch::slots; ++i) {
        pairs[i].peer_sends(std::to_string(i));
        ASSERT_EQ(reads.add(pairs[i].ours), int(i));
    }
    EXPECT_EQ(reads.add(pairs.back().ours), -1);
    reads.run();
    for (std::size_t i = 0; i < net::receive_batch::slots; ++i) EXPECT_EQ(reads.result(int(i)).bytes, std::to_string(i));
}

}  // namespace

namespace ring_failure {

// How the ring's calls into the kernel fail in the test below: the first call takes only
// `submit_first` operations, and every later call fails as a broken ring would.
unsigned submit_first = 0;
int calls = 0;
long failing_enter(int ring, unsigned to_submit, unsigned, unsigned flags) {
    if (calls++ > 0) {
        errno = EFAULT;
        return -1;
    }
    // Taken without waiting: whatever the kernel has not finished by the time the call returns
    // is answered later, while the ring is failing.
    return ::syscall(SYS_io_uring_enter, ring, std::min(to_submit, submit_first), 0, flags, nullptr, 0);
}

}  // namespace ring_failure

// A ring that fails with operations in flight still reports what each of them did: a send it made
// is not reported unsent (it would go twice), an open it made is handed over (not leaked), and
// those it never took are done once, with plain calls, then and ever after.
TEST(io_ring, failing_with_operations_in_flight_reports_each_as_it_went) {
    for (unsigned taken : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE("operations the kernel took before failing: " + std::to_string(taken));
        auto ring = net::io_ring::open();
        if (!ring) GTEST_SKIP() << "no io_uring here";
        temporary_file f("file bytes");
        socket_pair a, b;
        // A read that the kernel can answer only later, when the writer has written.
        int pipe_fds[2];
        ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(::write(pipe_fds[1], "late", 4), 4);
        });
        std::size_t before = support::open_descriptors();
        std::string path = f.path;
        char buffer[10] = {}, late[4] = {};
        // The pipe's read is always among those taken (at its own position: the ring's, not pread's).
        const net::io_ring::operation ops[] = {
            {net::io_ring::operation::read, pipe_fds[0], late, sizeof late, -1},
            {net::io_ring::operation::send, a.ours, const_cast<char*>("to a"), 4},
            {net::io_ring::operation::open, AT_FDCWD, path.data(), 0, 0, O_RDONLY | O_CLOEXEC},
            {net::io_ring::operation::read, f.fd, buffer, sizeof buffer, 0},
            {net::io_ring::operation::send, b.ours, const_cast<char*>("to b"), 4},
        };
        int results[5];
        ring_failure::submit_first = taken;
        ring_failure::calls = 0;
        auto real_enter = std::exchange(net::io_ring::enter, ring_failure::failing_enter);
        ring->run(ops, results);
        writer.join();

        EXPECT_EQ(results[0], 4);
        EXPECT_EQ(std::string(late, sizeof late), "late");
        EXPECT_EQ(results[1], 4);
        EXPECT_EQ(a.received(), "to a");
        ASSERT_GE(results[2], 0);
        EXPECT_EQ(::close(results[2]), 0);
        EXPECT_EQ(results[3], 10);
        EXPECT_EQ(std::string(buffer, sizeof buffer), "file bytes");
        EXPECT_EQ(results[4], 4);
        EXPECT_EQ(b.received(), "to b");
        EXPECT_EQ(support::open_descriptors(), before);

        // A failed ring is not entered again: later operations go out once each, directly.
        int calls_then = ring_failure::calls;
        int again;
        const net::io_ring::operation more[] = {{net::io_ring::operation::send, a.ours, const_cast<char*>("more"), 4}};
        ring->run(more, std::span<int>(&again, 1));
        net::io_ring::enter = real_enter;
        EXPECT_EQ(again, 4);
        EXPECT_EQ(a.received(), "more");
        if (calls_then > 1) {
            EXPECT_EQ(ring_failure::calls, calls_then);
        }
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
    }
}
