// The listening socket from a service manager: served on as the server's own, refused when it is no listening TCP socket, and a restart under load on it that loses no request.
#include <sys/un.h>

#include <atomic>
#include <iostream>
#include <mutex>

#include "harness.hpp"

namespace wire {
namespace {

// Seconds until the first keep-alive probe on the server's end of the connection from local port
// `client_port`, from the kernel's table of TCP sockets; -1 when that end has no keep-alive timer.
double keepalive_due(std::uint16_t client_port) {
    for (const server_end& end : server_ends(client_port)) {
        if (end.state != "01") continue;  // established
        // Kind 2 is the keep-alive timer, due in clock ticks.
        if (!end.timer.starts_with("02:")) return -1;
        return double(std::stoul(end.timer.substr(3), nullptr, 16)) / double(::sysconf(_SC_CLK_TCK));
    }
    return -1;
}

class socket_activation : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(server_.tree() / "a.txt", "alpha");
        listener_ = listening_socket(port);
        ASSERT_GE(listener_, 0) << std::strerror(errno);
    }
    void TearDown() override { ::close(listener_); }
    server_process server_;
    int listener_ = -1;
};

TEST_F(socket_activation, accepted_connections_get_keep_alive_either_way) {
    for (bool handed : {false, true}) {
        SCOPED_TRACE(handed ? "listening socket handed over" : "listener of its own");
        server_.stop();
        if (!handed) ::close(std::exchange(listener_, -1));
        activation a{listener_};
        // With the port held here, the server can only be serving on the socket it was handed.
        server_.start({}, handed ? &a : nullptr);
        client c;
        c.send(request("GET", "/files/a.txt"));
        EXPECT_EQ(parse(c.read_response()).body, "alpha");
        double due = keepalive_due(c.local_port());
        EXPECT_GT(due, 170);
        EXPECT_LE(due, 180);
        server_.signal(SIGTERM);
        EXPECT_TRUE(exited_with(server_.wait_exit(), 0));
        if (!handed) listener_ = listening_socket(port);
    }
}

TEST_F(socket_activation, descriptor_3_that_cannot_serve_is_refused) {
    int file = ::open((server_.tree() / "a.txt").c_str(), O_RDONLY | O_CLOEXEC);
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int unconnected = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int local = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    std::strcpy(name.sun_path + 1, "fileserver-activation-test");  // abstract: nothing to clean up
    ASSERT_EQ(::bind(local, reinterpret_cast<sockaddr*>(&name), sizeof name), 0);
    ASSERT_EQ(::listen(local, 8), 0);
    struct row {
        const char* name;
        activation handed;
        std::string error;
    };
    const row rows[] = {
        {"a regular file", {file}, "descriptor 3 is not a socket"},
        {"a UDP socket", {udp}, "descriptor 3 is not a TCP socket"},
        {"closed", {-1}, "descriptor 3 is not open"},
        {"a TCP socket not listening", {unconnected}, "descriptor 3 is not listening"},
        {"a listening Unix socket", {local}, "descriptor 3 is not a TCP socket"},
        {"two descriptors", {listener_, "2"}, "LISTEN_FDS is 2, not 1"},
        {"no number of descriptors", {listener_, "x"}, "LISTEN_FDS is x, not 1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        server_.stop();
        server_.launch({}, &r.handed);
        int status = server_.wait_exit();
        EXPECT_TRUE(exited_with(status, 1)) << "wait status " << status;
        EXPECT_EQ(server_.log(), "server: socket activation: " + r.error + "\n");
    }
    for (int fd : {file, udp, unconnected, local}) ::close(fd);
}

TEST_F(socket_activation, variables_for_another_process_are_ignored) {
    // The server opens its own listener, as without the variables, and leaves descriptor 3 alone.
    ::close(std::exchange(listener_, -1));
    int file = ::open((server_.tree() / "a.txt").c_str(), O_RDONLY | O_CLOEXEC);
    for (pid_t other : {::getpid(), pid_t(1)}) {
        SCOPED_TRACE(other);
        server_.stop();
        activation a{file, "1", other};
        server_.start({}, &a);
        EXPECT_EQ(parse(get("/files/a.txt")).body, "alpha");
        EXPECT_EQ(server_.log(), "");
    }
    ::close(file);
}

TEST_F(socket_activation, started_by_systemd_socket_activate) {
    const char* activate = "/usr/bin/systemd-socket-activate";
    if (::access(activate, X_OK) != 0) GTEST_SKIP() << activate << " is not installed";
    ::close(std::exchange(listener_, -1));
    // It listens, and on the first connection runs the server in its own place with the socket.
    server_.run_under({activate, "--listen=55123"});
    server_.start();
    EXPECT_EQ(parse(get("/files/a.txt")).body, "alpha");
    server_.signal(SIGTERM);
    int status = server_.wait_exit();
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status << ": " << server_.log();
}

// What the clients of the restart test saw.
struct tally {
    std::atomic<long> answered{0};
    std::atomic<long> retried{0};
    std::mutex lock;
    std::vector<std::string> failures;

    void fail(const std::string& what) {
        std::lock_guard guard(lock);
        if (failures.size() < 20) failures.push_back(what);
    }
};

// Fetches small files without pause until `stop`. A keep-alive client sends request after request on
// one connection and, as HTTP clients do, sends a request again on a new connection when a connection
// it has used before closes without a byte of the answer; any other client opens a connection for
// each request, and nothing excuses a failure there.
void fetch_until(const std::atomic<bool>& stop, bool keep_alive, tally& t) {
    std::unique_ptr<client> c;
    bool reused = false;
    for (long n = 0; !stop; ++n) {
        std::string name = "s" + std::to_string(n % 10) + ".txt";
        if (!c) {
            c = std::make_unique<client>();
            reused = false;
            if (!c->connected()) {
                t.fail("connection refused: " + std::string(std::strerror(errno)));
                c.reset();
                continue;
            }
        }
        c->send(request("GET", "/files/" + name));
        std::string raw = c->read_response(false, 10000);
        if (raw.empty() && reused) {
            ++t.retried;
            c.reset();
            --n;
            continue;
        }
        response r = parse(raw);
        if (r.status != 200 || r.body != "small " + name) {
            t.fail(name + ": " + (raw.empty() ? "no answer" : r.status_line + ", " + std::to_string(r.body.size()) + " bytes"));
            c.reset();
            continue;
        }
        ++t.answered;
        reused = true;
        if (!keep_alive || r["Connection"] == "close") c.reset();
    }
}

TEST_F(socket_activation, restart_under_load_loses_no_request) {
    for (int i = 0; i < 10; ++i) write_file(server_.tree() / ("s" + std::to_string(i) + ".txt"), "small s" + std::to_string(i) + ".txt");
    const std::string big = random_bytes(50 * 1000 * 1000, 50);
    write_file(server_.tree() / "big.bin", big);
    activation handed{listener_};
    server_.start({}, &handed);
    server_process next("files", server_.tree());

    std::atomic<bool> stop{false};
    tally t;
    std::vector<std::thread> clients;
    for (bool keep_alive : {true, true, false, false})
        clients.emplace_back([&, keep_alive] { fetch_until(stop, keep_alive, t); });

    // A slow download: a small receive buffer, read a little at a time.
    std::atomic<std::size_t> downloaded{0};
    std::string download;
    std::thread downloader([&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int size = 64 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        fd = server_process::connect_socket(fd);
        if (fd < 0) return;
        std::string req = request("GET", "/files/big.bin");
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return;
        char buf[64 * 1024];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 10000) == 1) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            download.append(buf, std::size_t(n));
            downloaded = download.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
        ::close(fd);
    });

    for (int i = 0; i < 500 && downloaded < 1000000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // No ASSERT from here on: the threads must be joined.
    EXPECT_GE(downloaded, 1000000u) << "the download did not begin";
    long before = t.answered;
    EXPECT_GT(before, 0);
    // The restart: the first process drains, the next starts on the same socket at once.
    server_.signal(SIGTERM);
    next.launch({}, &handed);

    // The first process ends once its answer has gone into the socket and the connection has
    // lingered; what the socket's buffers still hold then reaches the client after the exit. At most
    // that much may still be unread when it ends: a loaded machine may keep the client from reading
    // it within the linger.
    constexpr std::size_t socket_buffers = 8 * 1000 * 1000;
    int status = -1;
    std::size_t got_at_exit = 0;
    for (int i = 0; i < 3000 && status == -1; ++i) {
        std::size_t got = downloaded;
        status = server_.wait_exit(0);
        if (status != -1) got_at_exit = got;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    downloader.join();
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status << ": " << server_.log();
    EXPECT_GE(got_at_exit + socket_buffers, big.size()) << "the first process ended before its download";
    long at_exit = t.answered;
    // The next process serves on for a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    for (auto& c : clients) c.join();

    response r = parse(download);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == big) << "the download: " << r.body.size() << " of " << big.size() << " bytes, or other bytes";
    EXPECT_TRUE(t.failures.empty()) << ::testing::PrintToString(t.failures);
    EXPECT_GT(t.answered - at_exit, 0) << "the next process answered nothing";
    std::cout << "answered " << t.answered << " requests (" << at_exit - before << " while the first drained), "
              << t.retried << " sent again after an idle connection was closed\n";

    next.signal(SIGTERM);
    EXPECT_TRUE(exited_with(next.wait_exit(), 0)) << next.log();
    EXPECT_EQ(server_.log() + next.log(), "");
}

}  // namespace
}  // namespace wire
