// Start-up on the wire: the usage message, a port already in use, extra arguments, the listener's
// addresses and address reuse, and silence on standard output.
#include "harness.hpp"

namespace wire {
namespace {

// The server binary as a child process of its own, with standard output and standard error captured.
// Standard output is a terminal, where the C library flushes every line: text the server writes
// through a buffer shows up even though the server is killed rather than left to exit.
class child {
public:
    child(const fs::path& dir, std::vector<std::string> args) {
        int out = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        int err[2];
        if (out < 0 || ::grantpt(out) != 0 || ::unlockpt(out) != 0 || ::pipe(err) != 0) return;
        std::string terminal = ::ptsname(out);
        std::vector<std::string> command = server_command(std::move(args));
        std::vector<char*> argv = exec_argv(command);
        pid_ = ::fork();
        if (pid_ == 0) {
            int t = ::open(terminal.c_str(), O_WRONLY | O_NOCTTY);
            if (t < 0) ::_exit(127);
            ::dup2(t, 1);
            ::dup2(err[1], 2);
            for (int fd : {t, out, err[0], err[1]}) ::close(fd);
            if (::chdir(dir.c_str()) != 0) ::_exit(127);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(err[1]);
        out_fd_ = out;
        err_fd_ = err[0];
        ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
        ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    }
    ~child() {
        kill();
        for (int fd : {out_fd_, err_fd_})
            if (fd >= 0) ::close(fd);
    }
    child(const child&) = delete;

    // Waits up to `timeout_ms` for the process to end; its wait status, or -1 while it still runs.
    int wait_exit(int timeout_ms = 5000) {
        for (int waited = 0; pid_ > 0 && waited <= timeout_ms; waited += 10) {
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    // Waits until the port accepts connections.
    bool wait_listening() {
        for (int i = 0; i < 500; ++i) {
            int fd = server_process::try_connect();
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // Everything written so far to standard output or standard error.
    std::string out() { return drain(out_fd_, out_); }
    std::string err() { return drain(err_fd_, err_); }

private:
    static std::string& drain(int fd, std::string& into) {
        char buf[4096];
        ssize_t n;
        while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) into.append(buf, std::size_t(n));
        return into;
    }
    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
};

// A fresh temporary tree holding a.css, for children that need somewhere to run.
class startup : public ::testing::Test {
protected:
    void SetUp() override { write_file(dir_.tree() / "a.css", "a{}"); }
    server_process dir_{"files"};  // never started; it owns the temporary tree
};

TEST_F(startup, without_argument_prints_usage_and_exits_2) {
    child c(dir_.tree(), {});
    int status = c.wait_exit();
    ASSERT_NE(status, -1) << "still running";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(c.err(), "usage: server PREFIX\n");
    EXPECT_EQ(c.out(), "");
}

TEST_F(startup, port_in_use_reports_once_and_exits_1) {
    server_process first("files");
    write_file(first.tree() / "a.css", "first");
    first.start();

    child second(dir_.tree(), {"files"});
    int status = second.wait_exit();
    ASSERT_NE(status, -1) << "the second server is still running";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(second.err(), "server: listen :55123: Address already in use\n");
    EXPECT_EQ(second.out(), "");
    // The first server goes on serving.
    EXPECT_EQ(parse(get("/files/a.css")).body, "first");
}

TEST_F(startup, extra_arguments_are_ignored) {
    child c(dir_.tree(), {"files", "other", "--port=80"});
    ASSERT_TRUE(c.wait_listening());
    response r = parse(get("/files/a.css"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "a{}");
    EXPECT_EQ(parse(get("/other/a.css")).status, 404);
}

TEST_F(startup, writes_nothing_while_serving) {
    write_file(dir_.tree() / "d" / "x.txt", "x");
    child c(dir_.tree(), {"files"});
    ASSERT_TRUE(c.wait_listening());
    // Every kind of answer: file, listing, redirects, not found, guard, "*", a malformed request.
    for (const char* raw : {"GET /files/a.css HTTP/1.1\r\nHost: x\r\n\r\n", "GET /files/d/ HTTP/1.1\r\nHost: x\r\n\r\n",
                            "GET /files/d HTTP/1.1\r\nHost: x\r\n\r\n", "GET /files HTTP/1.1\r\nHost: x\r\n\r\n",
                            "GET /files/./a.css HTTP/1.1\r\nHost: x\r\n\r\n", "GET /none HTTP/1.1\r\nHost: x\r\n\r\n",
                            "GET /files/..\\a.css HTTP/1.1\r\nHost: x\r\n\r\n", "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
                            "GET /files/a.css HTTP/1.1\r\n\r\n", "NOT A REQUEST\r\n\r\n"}) {
        SCOPED_TRACE(raw);
        client k;
        k.send(raw);
        EXPECT_FALSE(k.read_response().empty());
    }
    // The requests have all been answered; give a late write a moment all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.kill();
    EXPECT_EQ(c.out(), "");
    EXPECT_EQ(c.err(), "");
}

TEST_F(startup, listens_on_ipv6_too) {
    // Only where the host has an IPv6 loopback address.
    int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_loopback;
    bool have_ipv6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    if (probe >= 0) ::close(probe);
    if (!have_ipv6) GTEST_SKIP() << "no IPv6 loopback address on this host";

    child c(dir_.tree(), {"files"});
    ASSERT_TRUE(c.wait_listening());
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr = any;
    addr.sin6_port = htons(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    std::string req = "GET /files/a.css HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    std::string raw;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, std::size_t(n));
    }
    ::close(fd);
    response r = parse(raw);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "a{}");
}

TEST_F(startup, restarts_while_connections_of_an_earlier_run_linger) {
    {
        child c(dir_.tree(), {"files"});
        ASSERT_TRUE(c.wait_listening());
        // The server closes these connections first, which leaves them in TIME_WAIT on its port.
        for (int i = 0; i < 3; ++i) {
            client k;
            k.send("GET /files/a.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            EXPECT_EQ(parse(k.read_response()).body, "a{}");
            EXPECT_TRUE(k.closed_by_peer());
        }
    }
    child again(dir_.tree(), {"files"});
    ASSERT_TRUE(again.wait_listening()) << again.err();
    EXPECT_EQ(again.wait_exit(0), -1) << again.err();
    EXPECT_EQ(parse(get("/files/a.css")).body, "a{}");
}

}  // namespace
}  // namespace wire
