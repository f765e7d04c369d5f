// Batched sends over socket pairs: whole, partial and failed sends each reported for the right connection.
#include "http/send_batch.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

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
    std::string received() const {
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(peer, buf, sizeof buf, 0)) > 0) out.append(buf, std::size_t(n));
        return out;
    }
};

struct outcome {
    std::string unsent;
    int error = 0;
    int reports = 0;
};

TEST(send_batch, each_send_reported_for_its_tag) {
    auto batch = http::send_batch::open();
    if (!batch) GTEST_SKIP() << "no io_uring here: responses are sent one call each";

    socket_pair whole, narrow, gone;
    int small = 4096;
    ASSERT_EQ(::setsockopt(narrow.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ::close(gone.peer);
    gone.peer = -1;

    int tags[3];
    std::string big(http::send_batch::capacity + 1, 'n');
    EXPECT_TRUE(batch->empty());
    ASSERT_TRUE(batch->add(whole.ours, "first ", &tags[0]));
    ASSERT_TRUE(batch->add(whole.ours, "second", &tags[0]));  // the same connection: one send
    ASSERT_TRUE(batch->add(gone.ours, "lost", &tags[2]));
    EXPECT_FALSE(batch->add(narrow.ours, big, &tags[1]));  // more than a round holds
    ASSERT_TRUE(batch->add(narrow.ours, big.substr(0, 100000), &tags[1]));
    EXPECT_FALSE(batch->empty());

    std::map<void*, outcome> seen;
    batch->flush([&](const http::send_batch::result& r) {
        outcome& o = seen[r.tag];
        o.unsent = std::string(r.unsent);
        o.error = r.error;
        ++o.reports;
    });
    EXPECT_TRUE(batch->empty());
    ASSERT_EQ(seen.size(), 3u);

    EXPECT_EQ(seen[&tags[0]].reports, 1);
    EXPECT_EQ(seen[&tags[0]].error, 0);
    EXPECT_EQ(seen[&tags[0]].unsent, "");
    EXPECT_EQ(whole.received(), "first second");

    // The narrow socket took what it had room for; the rest comes back, in order, to be sent later.
    const outcome& partial = seen[&tags[1]];
    EXPECT_EQ(partial.error, 0);
    EXPECT_FALSE(partial.unsent.empty());
    EXPECT_EQ(narrow.received() + partial.unsent, big.substr(0, 100000));

    EXPECT_EQ(seen[&tags[2]].error, EPIPE);

    // The batch is reusable after a flush.
    ASSERT_TRUE(batch->add(whole.ours, "again", &tags[0]));
    batch->flush([](const http::send_batch::result& r) { EXPECT_EQ(r.error, 0); });
    EXPECT_EQ(whole.received(), "again");
}

}  // namespace
