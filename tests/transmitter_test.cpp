// The transmitter over a socket pair: a cleared transmitter keeps nothing of the response before.
#include "http/transmitter.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(transmitter, clear_forgets_a_body_cut_short) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // A file holding 3 bytes where its response announces 10.
    char name[] = "/tmp/transmitter-test-XXXXXX";
    int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::unlink(name);
    ASSERT_EQ(::write(fd, "abc", 3), 3);

    http::transmitter tx;
    http::response_writer& w = tx.writer();
    w.write_file(w.adopt(http::unique_fd(fd)), 0, 10);
    http::framing f;
    std::string head = "HEAD|";
    tx.start(f, head);
    EXPECT_EQ(tx.send(pair[0]), http::transmitter::outcome::short_body);

    // The next answer on this thread goes out whole, whatever became of the last one.
    tx.clear();
    tx.resume("next");
    EXPECT_EQ(tx.send(pair[0]), http::transmitter::outcome::sent);
    ::shutdown(pair[0], SHUT_WR);
    std::string got;
    char buf[64];
    for (ssize_t n; (n = ::read(pair[1], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
    EXPECT_EQ(got, "HEAD|abcnext");
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
