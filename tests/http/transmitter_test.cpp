// The transmitter over real sockets: a cleared transmitter keeps nothing of the response before,
// and a large file arrives whole, in full segments over TCP.
#include "http/transmitter.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// An empty file with no name, open for reading and writing; -1 when none could be made.
int unlinked_file() {
    char name[] = "/tmp/transmitter-test-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd >= 0) ::unlink(name);
    return fd;
}

TEST(transmitter, clear_forgets_a_body_cut_short) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // A file holding 3 bytes where its response announces 10.
    int fd = unlinked_file();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);

    net::socket_transport out(pair[0]);
    http::transmitter tx;
    http::response_writer& w = tx.writer();
    w.write_file(w.adopt(core::unique_fd(fd)), 0, 10);
    http::framing f;
    std::string head = "HEAD|";
    tx.start(f, head);
    EXPECT_EQ(tx.send(out), http::transmitter::outcome::short_body);

    // The next answer on this thread goes out whole, whatever became of the last one.
    tx.clear();
    tx.resume("next");
    EXPECT_EQ(tx.send(out), http::transmitter::outcome::sent);
    ::shutdown(pair[0], SHUT_WR);
    std::string got;
    char buf[64];
    for (ssize_t n; (n = ::read(pair[1], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
    EXPECT_EQ(got, "HEAD|abcnext");
    ::close(pair[0]);
    ::close(pair[1]);
}

// A socket that has no segment size (not TCP) still gets a large file whole, in calls of the usual size.
TEST(transmitter, large_file_arrives_whole_over_a_socket_without_segments) {
    constexpr std::size_t file_size = 300 * 1024 + 7;
    std::string content(file_size, '\0');
    for (std::size_t i = 0; i < file_size; ++i) content[i] = char('a' + i % 23);
    int fd = unlinked_file();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), file_size), ssize_t(file_size));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);

    std::string got;
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(pair[1], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
    });
    net::socket_transport out(pair[0]);
    http::transmitter tx;
    http::response_writer& w = tx.writer();
    w.write_file(w.adopt(core::unique_fd(fd)), 0, file_size);
    http::framing f;
    std::string head = "HEAD|";
    tx.start(f, head);
    using outcome = http::transmitter::outcome;
    outcome o = tx.send(out);
    for (; o == outcome::yielded || o == outcome::blocked; o = tx.send(out))
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_EQ(o, outcome::sent);
    ::shutdown(pair[0], SHUT_WR);
    reader.join();
    EXPECT_TRUE(got == "HEAD|" + content) << "received " << got.size() << " bytes";
    ::close(pair[0]);
    ::close(pair[1]);
}

// A connected pair of TCP sockets on loopback: {sending end, receiving end}.
std::pair<int, int> loopback_connection() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {-1, -1};
    int receiving = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(receiving, reinterpret_cast<sockaddr*>(&address), length) != 0) return {-1, -1};
    int sending = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return {sending, receiving};
}

// Each piece of a large file is pushed as it is sent; when the pieces are whole numbers of the
// connection's segment size, none ends in a small segment of its own. Pieces of 64 KiB did on
// loopback (segments of 65,483 bytes): a full segment and one of 53 bytes for every piece.
TEST(transmitter, large_file_leaves_in_full_segments) {
    constexpr std::size_t file_size = 8 << 20;
    int fd = unlinked_file();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, file_size), 0);
    auto [sending, receiving] = loopback_connection();
    ASSERT_GE(sending, 0);
    ASSERT_GE(receiving, 0);
    ::fcntl(sending, F_SETFL, O_NONBLOCK);
    int on = 1;
    ::setsockopt(sending, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    // The file goes twice: the first time lets the peer's window grow to what it keeps; the
    // second is counted.
    std::atomic<std::size_t> received = 0;
    std::thread reader([&, receiving = receiving] {
        std::vector<char> buffer(1 << 20);
        for (ssize_t n; received < 2 * file_size && (n = ::recv(receiving, buffer.data(), buffer.size(), 0)) > 0;)
            received += std::size_t(n);
    });
    auto segments_in = [receiving = receiving] {
        tcp_info info{};
        socklen_t size = sizeof info;
        EXPECT_EQ(::getsockopt(receiving, IPPROTO_TCP, TCP_INFO, &info, &size), 0);
        return info;
    };
    unsigned before = 0;
    for (int round = 0; round < 2; ++round) {
        if (round == 1) before = segments_in().tcpi_data_segs_in;
        net::socket_transport out(sending);
        http::transmitter tx;
        http::response_writer& w = tx.writer();
        w.write_file(w.adopt(core::unique_fd(::dup(fd))), 0, file_size);
        http::framing f;
        std::string head;
        tx.start(f, head);
        using outcome = http::transmitter::outcome;
        for (outcome o = tx.send(out); o != outcome::sent; o = tx.send(out)) {
            EXPECT_TRUE(o == outcome::yielded || o == outcome::blocked);
            if (o != outcome::yielded && o != outcome::blocked) break;
            // As a server busy with other connections would, let the peer take what arrived first.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (received < (round + 1) * file_size && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::shutdown(receiving, SHUT_RDWR);
    reader.join();
    ::close(fd);
    ASSERT_EQ(received, 2 * file_size);

    tcp_info info = segments_in();
    ASSERT_GT(info.tcpi_rcv_mss, 0u);
    const std::size_t full_segments = file_size / info.tcpi_rcv_mss;
    // Room for the last piece and for segments the peer's window cut short (a busy machine cuts
    // some); pieces ending in a small segment each would double the count.
    EXPECT_LE(info.tcpi_data_segs_in - before, full_segments + full_segments / 2)
        << full_segments << " segments of " << info.tcpi_rcv_mss << " bytes would carry the file";
    ::close(sending);
    ::close(receiving);
}

}  // namespace
