// Fault and load tests: the server keeps serving, holds no stray descriptors and never answers from outside its tree.
#include "harness.hpp"

#include <netinet/tcp.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

namespace wire {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr std::size_t mib = 1024 * 1024;
constexpr std::size_t big_size = 4 * mib;
constexpr std::size_t pipe_size = 128 * 1024;

// A request for `target` with the header lines `extra` after its Host field.
std::string request_for(std::string_view target, std::string_view extra = {}, std::string_view method = "GET") {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

// A request for a.css whose head is exactly `total` bytes, padded with header lines of `line` bytes.
std::string padded_request(std::size_t total, std::size_t line) {
    std::string head = "GET /files/a.css HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0;; ++i) {
        std::size_t room = total - head.size() - 2;
        std::string name = "X-Pad-" + std::to_string(i) + ": ";
        std::size_t len = room < 2 * line ? room : line;
        head += name + std::string(len - name.size() - 2, 'v') + "\r\n";
        if (len == room) break;
    }
    return head + "\r\n";
}

// Raises this process's open-file limit to its hard limit (servers started later inherit it).
rlim_t raise_fd_limit() {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
    return lim.rlim_cur;
}

bool alive(pid_t pid) {
    auto f = stat_fields(pid);
    return !f.empty() && f[0] != "Z" && f[0] != "X";
}

std::size_t rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
    return 0;
}

// The server's descriptor count, given time to come back to `expected`: connections that an answer
// ended linger for half a second before they are closed.
std::size_t fds_after_settling(const server_process& s, std::size_t expected, std::chrono::milliseconds wait = 3s) {
    auto deadline = steady::now() + wait;
    std::size_t n;
    while ((n = s.open_fds()) != expected && steady::now() < deadline) std::this_thread::sleep_for(20ms);
    return n;
}

// Number of the process's descriptors numbered below `limit`: the ones that stand in the way of new
// descriptors under an open-file limit of `limit`.
std::size_t fds_below(pid_t pid, int limit) {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        if (std::stoi(e.path().filename().string()) < limit) ++n;
    return n;
}

// The descriptor count once it has held still for most of a second.
std::size_t steady_fds(const server_process& s) {
    std::size_t n = s.open_fds();
    for (int still = 0, rounds = 0; still < 8 && rounds < 60; ++rounds) {
        std::this_thread::sleep_for(100ms);
        std::size_t m = s.open_fds();
        still = m == n ? still + 1 : 0;
        n = m;
    }
    return n;
}

// A blocking loopback connection; `rcvbuf` is set before connecting so that the window stays that
// small. With `source` the connection comes from 127.0.0.(2 + source): tens of thousands of
// connections to one port spread over a few source addresses, otherwise the kernel's search for a
// free ephemeral port takes longer with each connection once half the range is in use.
int dial(int rcvbuf = 0, int source = -1) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (source >= 0) {
        int on = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000002u + unsigned(source));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    return server_process::connect_socket(fd);
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(std::size_t(n));
    }
    return true;
}

// Makes the next close send a reset, as from a client that crashed, and leaves no TIME_WAIT behind.
void abort_on_close(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Reads until `n` bytes have come, the peer closed (`closed`), or `timeout` passed.
std::string recv_at_least(int fd, std::size_t n, std::chrono::milliseconds timeout, bool* closed = nullptr,
                          std::size_t chunk = 65536) {
    std::string out;
    std::vector<char> buf(chunk);
    auto deadline = steady::now() + timeout;
    if (closed) *closed = false;
    while (out.size() < n) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count());
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) break;
        ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
        if (got <= 0) {
            if (closed) *closed = true;
            break;
        }
        out.append(buf.data(), std::size_t(got));
    }
    return out;
}

std::string until_close(int fd, std::chrono::milliseconds timeout, bool* closed) {
    return recv_at_least(fd, std::string::npos, timeout, closed);
}

std::size_t content_length(const std::string& raw) {
    std::string cl = parse(raw.substr(0, raw.find("\r\n\r\n") + 4))["Content-Length"];
    return cl.empty() ? 0 : std::stoull(cl);
}

// Reads one response whose body is framed by Content-Length; status 0 when none came.
response read_reply(int fd) {
    std::string got;
    std::size_t end;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
        std::string more = recv_at_least(fd, 1, 5s, nullptr, 4096);
        if (more.empty()) return {};
        got += more;
    }
    std::size_t total = end + 4 + content_length(got);
    if (got.size() < total) got += recv_at_least(fd, total - got.size(), 5s, nullptr, 4096);
    return parse(got);
}

// `n` connections, each from one of a few source addresses.
std::vector<int> dial_many(std::size_t n) {
    std::vector<int> fds;
    fds.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        int fd = dial(0, int(i / 4000));
        if (fd < 0) break;
        fds.push_back(fd);
    }
    return fds;
}

// Sends `req` on every connection and counts the answers that are 200 with `body`; stops early
// after a few failures, as each would wait out the read limit.
std::size_t ask_all(const std::vector<int>& fds, const std::string& req, const std::string& body) {
    for (int fd : fds) send_all(fd, req);
    std::size_t ok = 0, bad = 0;
    for (int fd : fds) {
        response r = read_reply(fd);
        if (r.status == 200 && r.body == body) {
            ++ok;
        } else if (++bad == 10) {
            break;
        }
    }
    return ok;
}

void abort_all(std::vector<int>& fds) {
    for (int fd : fds) {
        abort_on_close(fd);
        ::close(fd);
    }
    fds.clear();
}

bool same_prefix(const std::string& a, const std::string& b, std::size_t n) {
    return a.size() >= n && b.size() >= n && a.compare(0, n, b, 0, n) == 0;
}

// Everything that came back on a connection until the server closed it, one entry per response:
// status, "raw" for an answer without "Date" (the raw answers to unreadable requests), and the body.
// `closed` tells whether the server did close it.
std::string outcomes(client& c, bool* closed = nullptr) {
    std::string all;
    if (closed) *closed = false;
    for (int i = 0; i < 8; ++i) {
        std::string raw = c.read_response(false, 3000);
        if (raw.empty()) {
            if (closed) *closed = c.closed_by_peer(100);
            break;
        }
        response r = parse(raw);
        if (!all.empty()) all += " | ";
        all += std::to_string(r.status) + (r.has("Date") ? " " : " raw ") + r.body;
        if (r.status == 0) break;
    }
    return all;
}

// One server for the whole suite; after every test it must be alive, silent, and hold exactly the
// descriptors it held before.
class hardening : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fd_limit_ = raise_fd_limit();
        server_ = new server_process("files");
        const fs::path& t = server_->tree();
        write_file(t / "a.css", "a{}");
        write_file(t / "b.css", "b{}");
        write_file(t / "sub" / "x.txt", "x");
        write_file(t / "r100.bin", random_bytes(100, 1));
        write_file(t / "r20k.bin", random_bytes(20000, 2));
        write_file(t / "big.bin", random_bytes(big_size, 3));
        for (int i = 0; i < 8; ++i) write_file(t / "pipe" / ("f" + std::to_string(i) + ".bin"), random_bytes(pipe_size, 10 + i));
        for (int i = 0; i < 120; ++i) write_file(t / "many" / ("entry-" + std::to_string(i) + ".txt"), "e");
        canary_ = "canary-" + std::to_string(::getpid()) + "-" + std::to_string(steady::now().time_since_epoch().count());
        write_file(server_->root() / "canary.txt", canary_);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // A server that died in an earlier test is replaced, so that each test judges only itself.
        if (server_->pid() <= 0 || !alive(server_->pid())) {
            server_->stop();
            server_->start();
            ASSERT_FALSE(HasFatalFailure());
            baseline_ = steady_fds(*server_);
        }
        // A leak is charged to the test that caused it; later tests start from the count it left.
        baseline_ = fds_after_settling(*server_, baseline_);
        logged_ = server_->log().size();
    }
    void TearDown() override {
        ASSERT_TRUE(alive(server_->pid())) << "server died; its log:\n" << server_->log().substr(logged_);
        EXPECT_EQ(fds_after_settling(*server_, baseline_), baseline_) << "descriptors left open";
        EXPECT_EQ(server_->log().substr(logged_), "");
    }

    static std::string file(const std::string& name) {
        std::ifstream in(server_->tree() / name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    static server_process* server_;
    static rlim_t fd_limit_;
    static std::size_t baseline_;
    static std::string canary_;
    std::size_t logged_ = 0;
};
server_process* hardening::server_ = nullptr;
rlim_t hardening::fd_limit_ = 0;
std::size_t hardening::baseline_ = 0;
std::string hardening::canary_;

struct hostile_case {
    std::string name;
    std::string request;
    int status = 0;
    std::optional<std::string> body = {};
    std::optional<std::string> location = {};
    std::optional<std::string> content_range = {};
    std::optional<std::string> exact = {};  // the whole answer, for the raw ones
    // For an answer after which the connection ends: its "Connection" value. A request pipelined
    // behind it must go unanswered.
    std::optional<std::string> closes_with = {};
};

TEST_F(hardening, hostile_requests) {
    const std::string r100 = file("r100.bin");
    const std::string root = server_->root().string();
    std::string many_ranges, many_ranges_bad;
    for (int i = 0; i < 10000; ++i) many_ranges += (i ? "," : "") + std::string("0-0");
    many_ranges_bad = many_ranges + ",x-1";
    std::string climb;
    for (int i = 0; i < 20; ++i) climb += "../";
    // A POST with a chunked body, then a request that must not be read from what follows the body.
    auto chunked_post = [](std::string_view body) {
        return request_for("/files/a.css", "Transfer-Encoding: chunked\r\n", "POST") + std::string(body) +
               request_for("/files/b.css");
    };

    const std::vector<hostile_case> cases = {
        // Dots and slashes, plain and encoded: the router cleans them and redirects, and the clean
        // path lies outside the route.
        {"dot dot", request_for("/files/../canary.txt"), 301, {}, "/canary.txt"},
        {"encoded dot dot", request_for("/files/%2e%2e/canary.txt"), 301, {}, "/canary.txt"},
        {"upper-case encoded dot dot", request_for("/files/%2E%2E/%2E%2E/canary.txt"), 301, {}, "/canary.txt"},
        {"half-encoded dot dot", request_for("/files/.%2e/canary.txt"), 301, {}, "/canary.txt"},
        {"encoded slash before dot dot", request_for("/files/%2F../canary.txt"), 301, {}, "/canary.txt"},
        {"encoded slash after dot dot", request_for("/files/..%2Fcanary.txt"), 301, {}, "/canary.txt"},
        {"encoded slashes, lower case", request_for("/files/..%2f..%2f..%2fcanary.txt"), 301, {}, "/canary.txt"},
        {"encoded climb from a subdirectory", request_for("/files/sub/..%2F..%2F..%2Fcanary.txt"), 301, {}, "/canary.txt"},
        {"climb through a file", request_for("/files/a.css/../../canary.txt"), 301, {}, "/canary.txt"},
        {"dot then dot dot", request_for("/files/./../canary.txt"), 301, {}, "/canary.txt"},
        {"leading double slash", request_for("//files/../canary.txt"), 301, {}, "/canary.txt"},
        {"climb far above the root", request_for("/files/" + climb + climb + "canary.txt"), 301, {}, "/canary.txt"},
        {"encoded dot dot alone", request_for("/files/%2e%2e"), 301, {}, "/"},
        {"absolute path after the prefix", request_for("/files/" + root + "/canary.txt"), 301, {}, "/files" + root + "/canary.txt"},
        {"root itself is not served", request_for("/canary.txt"), 404, "404 page not found\n"},
        // Decoded once only: a double-encoded dot or slash is a plain name in the tree.
        {"double-encoded dot dot", request_for("/files/%252e%252e/canary.txt"), 404, "404 page not found\n"},
        {"double-encoded slashes", request_for("/files/%252F..%252Fcanary.txt"), 404, "404 page not found\n"},
        // Backslashes separate segments for the path guard.
        {"backslash dot dot", request_for("/files/..\\canary.txt"), 400, "invalid URL path\n"},
        {"encoded backslash dot dot", request_for("/files/..%5ccanary.txt"), 400, "invalid URL path\n"},
        {"backslash climb", request_for("/files/sub\\..\\..\\canary.txt"), 400, "invalid URL path\n"},
        {"encoded backslash climb", request_for("/files/%5c..%5c..%5ccanary.txt"), 400, "invalid URL path\n"},
        {"backslash climb in a subdirectory", request_for("/files/sub/..%5c..%5ccanary.txt"), 400, "invalid URL path\n"},
        // Overlong UTF-8 forms of "." and "/" are bytes, not dots.
        {"overlong dots", request_for("/files/%c0%ae%c0%ae/canary.txt"), 404, "404 page not found\n"},
        {"overlong dots and slash", request_for("/files/%c0%ae%c0%ae%c0%afcanary.txt"), 404, "404 page not found\n"},
        {"three-byte overlong dots", request_for("/files/%e0%80%ae%e0%80%ae/canary.txt"), 404, "404 page not found\n"},
        {"invalid lead bytes before dots", request_for("/files/%c0%2e%c0%2e/canary.txt"), 404, "404 page not found\n"},
        // A decoded NUL never reaches the file system.
        {"NUL after dot dot", request_for("/files/..%00/canary.txt"), 500, "500 Internal Server Error\n"},
        {"NUL after a name", request_for("/files/a.css%00"), 500, "500 Internal Server Error\n"},
        {"NUL alone", request_for("/files/%00"), 500, "500 Internal Server Error\n"},
        {"NUL after an escape", request_for("/files/../canary.txt%00.css"), 301, {}, "/canary.txt%00.css"},
        {"raw NUL in the target", request_for(std::string("/files/a.css\0", 13)), 400, {}, {}, {}, raw_400},
        // Targets that are not origin-form paths.
        {"no leading slash", request_for("files/a.css"), 400, {}, {}, {}, raw_400},
        {"relative climb", request_for("../canary.txt"), 400, {}, {}, {}, raw_400},
        {"bare dot dot", request_for(".."), 400, {}, {}, {}, raw_400},
        {"absolute form", request_for("http://x/files/a.css"), 200, "a{}"},
        {"absolute form with dot dot", request_for("http://x/files/../canary.txt"), 301, {}, "http://x/canary.txt"},
        {"absolute form with encoded dots", request_for("http://x/files/%2e%2e/%2e%2e/canary.txt"), 301, {}, "http://x/canary.txt"},
        {"absolute form above the root", request_for("http://x/../canary.txt"), 301, {}, "http://x/canary.txt"},
        {"absolute form with backslash", request_for("http://x/files/..\\canary.txt"), 400, "invalid URL path\n"},
        // CONNECT paths are not cleaned; the path guard stops them.
        {"CONNECT dot dot", request_for("/files/../canary.txt", {}, "CONNECT"), 400, "invalid URL path\n"},
        {"CONNECT encoded dot dot", request_for("/files/%2e%2e/canary.txt", {}, "CONNECT"), 400, "invalid URL path\n"},
        {"CONNECT absolute path", request_for("/files/" + root + "/canary.txt", {}, "CONNECT"), 400, "invalid URL path\n"},
        // Range values at and past the limits of a 64-bit number, on a 100-byte file.
        {"last position at int64 max", request_for("/files/r100.bin", "Range: bytes=0-9223372036854775807\r\n"), 206, r100, {}, "bytes 0-99/100"},
        {"last position past int64", request_for("/files/r100.bin", "Range: bytes=0-9223372036854775808\r\n"), 416, "invalid range\n"},
        {"first position of 23 digits", request_for("/files/r100.bin", "Range: bytes=99999999999999999999999-\r\n"), 416, "invalid range\n"},
        {"first position at int64 max", request_for("/files/r100.bin", "Range: bytes=9223372036854775807-\r\n"), 416, "invalid range\n"},
        {"both positions at int64 max", request_for("/files/r100.bin", "Range: bytes=9223372036854775807-9223372036854775807\r\n"), 416, "invalid range\n"},
        {"suffix at int64 max", request_for("/files/r100.bin", "Range: bytes=-9223372036854775807\r\n"), 206, r100, {}, "bytes 0-99/100"},
        {"suffix past int64", request_for("/files/r100.bin", "Range: bytes=-9223372036854775808\r\n"), 416, "invalid range\n"},
        {"suffix of 26 digits", request_for("/files/r100.bin", "Range: bytes=-99999999999999999999999999\r\n"), 416, "invalid range\n"},
        {"plus signs", request_for("/files/r100.bin", "Range: bytes=+5-+9\r\n"), 206, r100.substr(5, 5), {}, "bytes 5-9/100"},
        {"hexadecimal position", request_for("/files/r100.bin", "Range: bytes=0-0x10\r\n"), 416, "invalid range\n"},
        {"huge suffix beside a range", request_for("/files/r100.bin", "Range: bytes=1-2,-9223372036854775807\r\n"), 200, r100},
        {"10000 ranges asking more than the file", request_for("/files/r100.bin", "Range: bytes=" + many_ranges + "\r\n"), 200, r100},
        {"10000 ranges, the last invalid", request_for("/files/r100.bin", "Range: bytes=" + many_ranges_bad + "\r\n"), 416, "invalid range\n"},
        // Heads around the limit, as many short lines, one long line, a long target, or never ending.
        {"many header lines under the limit", padded_request(head_limit - 16, 64), 200, "a{}"},
        {"tiny header lines under the limit", padded_request(head_limit - 16, 20), 200, "a{}"},
        {"one header line under the limit", padded_request(head_limit - 16, head_limit), 200, "a{}"},
        {"many header lines over the limit", padded_request(head_limit + 16, 64), 431, {}, {}, {}, raw_431},
        {"one header line over the limit", padded_request(head_limit + 16, head_limit), 431, {}, {}, {}, raw_431},
        {"target over the limit", request_for("/files/" + std::string(head_limit, 'a')), 431, {}, {}, {}, raw_431},
        {"head that never ends", "GET /files/a.css HTTP/1.1\r\nHost: x\r\nX: " + std::string(head_limit, 'a'), 431, {}, {}, {}, raw_431},
        // Header faults.
        {"Host with a path", "GET /files/a.css HTTP/1.1\r\nHost: ../canary.txt\r\n\r\n", 400, {}, {}, {}, raw_400 + ": malformed Host header"},
        {"lone CR in a value", request_for("/files/a.css", "X-A: a\rb\r\n"), 400, {}, {}, {}, raw_400 + ": invalid header value"},
        {"NUL in a value", request_for("/files/a.css", std::string("X-A: a\0b\r\n", 10)), 400, {}, {}, {}, raw_400 + ": invalid header value"},
        {"space before the colon", request_for("/files/a.css", "Transfer-Encoding : chunked\r\n"), 400, {}, {}, {}, raw_400 + ": invalid header name"},
        {"two differing lengths", request_for("/files/a.css", "Content-Length: 3\r\nContent-Length: 40\r\n", "POST") + "abc", 400, {}, {}, {}, raw_400},
        {"list of differing lengths", request_for("/files/a.css", "Content-Length: 3, 40\r\n", "POST") + "abc", 400, {}, {}, {}, raw_400},
        {"length past int64", request_for("/files/a.css", "Content-Length: 99999999999999999999\r\n", "POST"), 400, {}, {}, {}, raw_400},
        {"negative length", request_for("/files/a.css", "Content-Length: -1\r\n", "POST"), 400, {}, {}, {}, raw_400},
        // Chunk framing that a lax reader would delimit otherwise: answered, then the connection ends.
        {"text after a chunk size", chunked_post("5 zzz\r\nhello\r\n0\r\n\r\n"), 200, "a{}", {}, {}, {}, "close"},
        {"space inside an extension", chunked_post("5;a b\r\nhello\r\n0\r\n\r\n"), 200, "a{}", {}, {}, {}, "close"},
        {"unterminated quoted extension", chunked_post("5;a=\"b\r\nhello\r\n0\r\n\r\n"), 200, "a{}", {}, {}, {}, "close"},
        {"lone CR in the trailer", chunked_post("0\r\n\rX: 1\r\n\r\n"), 200, "a{}", {}, {}, {}, "close"},
        {"trailer line without a colon", chunked_post("0\r\nbogus\r\n\r\n"), 200, "a{}", {}, {}, {}, "close"},
        {"control byte in a trailer", chunked_post("0\r\nX: a\x01z\r\n\r\n"), 200, "a{}", {}, {}, {}, "close"},
        {"folded trailer", chunked_post("0\r\nX: 1\r\n folded\r\n\r\n"), 200, "a{}", {}, {}, {}, "close"},
        {"request line as a trailer", chunked_post("0\r\nGET /files/b.css HTTP/1.1\r\nHost: x\r\n\r\n"), 200, "a{}", {}, {}, {}, "close"},
        // HTTP/1.0 knows no transfer codings: a 1.0 request that carries one keeps no connection.
        {"chunked body over HTTP/1.0",
         "POST /files/a.css HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
         "GET /files/b.css HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         200, "a{}", {}, {}, {}, ""},
    };

    for (const hostile_case& k : cases) {
        SCOPED_TRACE(k.name);
        client c;
        ASSERT_TRUE(c.connected());
        c.send(k.request);
        std::string raw = c.read_response();
        response r = parse(raw);
        EXPECT_EQ(r.status, k.status) << r.status_line;
        if (k.body) {
            EXPECT_TRUE(r.body == *k.body) << "body of " << r.body.size() << " bytes: " << r.body.substr(0, 200);
        }
        if (k.location) {
            EXPECT_EQ(r["Location"], *k.location);
        }
        if (k.content_range) {
            EXPECT_EQ(r["Content-Range"], *k.content_range);
        }
        if (k.exact) {
            EXPECT_EQ(raw, *k.exact);
            EXPECT_TRUE(c.closed_by_peer()) << "a raw answer ends the connection";
        }
        if (k.closes_with) {
            EXPECT_EQ(r["Connection"], *k.closes_with);
            bool closed = false;
            EXPECT_EQ(c.read_all(3000, &closed), "") << "a request after the body was answered";
            EXPECT_TRUE(closed);
        }
        EXPECT_EQ(raw.find(canary_), std::string::npos) << "the canary outside the tree was served";
    }
}

// Requests whose framing could be read two ways: only the readings RFC 7230 allows may come back.
TEST_F(hardening, ambiguous_framing) {
    const std::string second = request_for("/files/b.css");
    // Every case ends with this request, so that a server that reads the framing as intended
    // answers it and then closes.
    const std::string last = request_for("/files/sub/x.txt", "Connection: close\r\n");
    const std::string both = "200 a{} | 200 b{} | 200 x";
    const std::string refused = "400 raw 400 Bad Request";
    struct framing_case {
        std::string name;
        std::string request;
        std::vector<std::string> allowed;
    };
    const std::vector<framing_case> cases = {
        // Transfer-Encoding overrides Content-Length, or the request is refused; framing by the length
        // would swallow the second request in the first case and turn "hello" into a request line in the second.
        {"length covering the next request",
         "POST /files/a.css HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(5 + second.size()) +
             "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + second,
         {refused, both}},
        {"length shorter than the chunks",
         "POST /files/a.css HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n" + second,
         {refused, both}},
        // Folding may be refused or replaced by spaces.
        {"folded value", "GET /files/a.css HTTP/1.1\r\nHost: x\r\nX-Long: a\r\n b\r\n\r\n", {"200 a{} | 200 x", refused}},
        {"folded Host", "GET /files/a.css HTTP/1.1\r\nHost: x\r\n y\r\n\r\n",
         {refused, refused + ": malformed Host header"}},
        {"fold before the first header", "GET /files/a.css HTTP/1.1\r\n Host: x\r\n\r\n",
         {refused, refused + ": missing required Host header"}},
        // A bare LF may end a line, or the request is refused; either way both requests are read alike.
        {"bare LF", "GET /files/a.css HTTP/1.1\nHost: x\n\nGET /files/b.css HTTP/1.1\nHost: x\n\n", {both, refused}},
        {"bare LF then CR LF", "GET /files/a.css HTTP/1.1\r\nHost: x\n\r\n" + second, {both, refused}},
    };
    for (const framing_case& k : cases) {
        SCOPED_TRACE(k.name);
        client c;
        ASSERT_TRUE(c.connected());
        c.send(k.request + last);
        std::string seen = outcomes(c);
        EXPECT_NE(std::find(k.allowed.begin(), k.allowed.end(), seen), k.allowed.end()) << "got: " << seen;
        EXPECT_EQ(seen.find(canary_), std::string::npos) << "the canary outside the tree was served";
    }
}

TEST_F(hardening, ten_thousand_ranges_in_one_request) {
    const std::string content = file("r20k.bin");
    // Every position once, out of order, so that any sorting or merging shows.
    std::vector<int> order;
    std::string value = "bytes=";
    for (int i = 0; i < 10000; ++i) {
        order.push_back(int((std::int64_t(i) * 7919) % 10000));
        value += (i ? "," : "") + std::to_string(order.back()) + "-" + std::to_string(order.back());
    }
    client c;
    c.send(request_for("/files/r20k.bin", "Range: " + value + "\r\n"));
    response r = parse(c.read_response(false, 20000));
    ASSERT_EQ(r.status, 206);
    ASSERT_EQ(r["Content-Length"], std::to_string(r.body.size()));
    std::string type = r["Content-Type"];
    ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
    std::string boundary = type.substr(type.find('=') + 1);
    std::size_t at = 0, parts = 0;
    for (int pos : order) {
        std::string delimiter = (parts ? "\r\n--" : "--") + boundary + "\r\n";
        std::string want = delimiter + "Content-Range: bytes " + std::to_string(pos) + "-" + std::to_string(pos) +
                           "/20000\r\nContent-Type: text/plain\r\n\r\n" + content[std::size_t(pos)];
        if (r.body.compare(at, want.size(), want) != 0) break;
        at += want.size();
        ++parts;
    }
    EXPECT_EQ(parts, 10000u) << "part " << parts << " is wrong";
    EXPECT_EQ(r.body.substr(at), "\r\n--" + boundary + "--\r\n");
}

// Clients that close their sending side right after their last bytes: the server answers what
// it got and then lets the connection go, whether the end arrives with the request or after it.
TEST_F(hardening, half_closed_clients_are_let_go) {
    struct half_case {
        std::string name;
        std::string sent;
        std::string answers;
    };
    const std::vector<half_case> cases = {
        {"nothing sent", "", ""},
        {"one request", request_for("/files/a.css"), "200 a{}"},
        {"two pipelined requests", request_for("/files/a.css") + request_for("/files/b.css"), "200 a{} | 200 b{}"},
        {"head cut off", "GET /files/a.css HTTP/1.1\r\nHo", "400 raw 400 Bad Request"},
    };
    for (const half_case& k : cases) {
        SCOPED_TRACE(k.name);
        for (int trial = 0; trial < 10; ++trial) {
            client c;
            ASSERT_TRUE(c.connected());
            c.send(k.sent);
            c.shutdown_write();
            bool closed = false;
            std::string seen = outcomes(c, &closed);
            EXPECT_EQ(seen, k.answers) << "trial " << trial;
            if (!closed) {
                ADD_FAILURE() << "trial " << trial << ": the server kept the connection after the client's end";
                break;  // each further trial would wait out the read limit again
            }
        }
    }
}

// Clients that go away at every stage of an exchange, many times over.
TEST_F(hardening, vanishing_clients) {
    const std::string big = request_for("/files/big.bin");
    const std::string multi =
        request_for("/files/big.bin", "Range: bytes=0-99999,1000000-1999999,3000000-3999999\r\n");
    const std::string small = request_for("/files/a.css");
    const std::string pipeline = small + big + multi + small;
    constexpr long target = 100000;
    constexpr unsigned threads = 4;
    const auto start = steady::now();
    const auto deadline = start + 20s;
    std::atomic<long> requests{0}, connections{0}, unanswered{0}, refused{0};

    auto worker = [&](unsigned id) {
        for (unsigned i = id; requests < target && steady::now() < deadline && refused < 100; i += threads) {
            int fd = dial(4096, int(i % 8));
            if (fd < 0) {
                ++refused;  // after a hundred of these the server is gone: stop
                std::this_thread::sleep_for(1ms);
                continue;
            }
            ++connections;
            auto answered = [&] {
                if (recv_at_least(fd, 1, 5s, nullptr, 4096).empty()) ++unanswered;
            };
            switch ((i / threads) % 5) {
            case 0:  // the head cut off part-way
                send_all(fd, std::string_view(big).substr(0, 1 + i % (big.size() - 2)));
                requests += 1;
                break;
            case 1:  // gone in the middle of a large body
                send_all(fd, big);
                answered();
                requests += 1;
                break;
            case 2:  // gone in the middle of a multipart body
                send_all(fd, multi);
                answered();
                requests += 1;
                break;
            case 3:  // pipelined requests, none of them read
                send_all(fd, pipeline);
                requests += 4;
                break;
            case 4:  // request sent, writing side closed, then gone after the first bytes
                send_all(fd, big);
                ::shutdown(fd, SHUT_WR);
                answered();
                requests += 1;
                break;
            }
            // Most leave with a reset; every fourth with an orderly close.
            if (i % 4 != 0) abort_on_close(fd);
            ::close(fd);
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker, t);
    for (auto& t : pool) t.join();
    double seconds = std::chrono::duration<double>(steady::now() - start).count();
    std::cout << "[          ] vanishing clients: " << requests << " requests on " << connections
              << " connections in " << std::fixed << std::setprecision(1) << seconds << " s\n";
    RecordProperty("requests", std::to_string(requests.load()));

    EXPECT_GT(requests, 0);
    EXPECT_EQ(unanswered, 0) << "requests that got no answer within 5 s";
    EXPECT_EQ(refused, 0) << "connections refused";
    EXPECT_EQ(fds_after_settling(*server_, baseline_, 5s), baseline_);
    response r = parse(get("/files/big.bin"));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == file("big.bin")) << "big.bin came back with " << r.body.size() << " bytes";
}

// Every way a client can leave, at every stage of what the server holds for it: small answers
// waiting in the round's batch, answers blocked on a full socket, bodies being read past. Other
// clients are served in the same rounds and must get exactly their own answers.
TEST_F(hardening, every_client_ending_in_every_state) {
    struct in_flight {
        std::string name;
        std::string request;
    };
    const std::vector<in_flight> states = {
        {"small whole file", request_for("/files/r100.bin")},
        {"304", request_for("/files/a.css", "If-Modified-Since: Sat, 01 Jan 2050 00:00:00 GMT\r\n")},
        {"single range", request_for("/files/r20k.bin", "Range: bytes=10-19\r\n")},
        {"multipart", request_for("/files/r20k.bin", "Range: bytes=0-9,100-199\r\n")},
        {"short listing", request_for("/files/sub/")},
        {"long listing", request_for("/files/many/")},
        {"large file", request_for("/files/big.bin")},
        {"raw 400", "GET /files/a.css HTTP/1.1\r\n\r\n"},
        {"100 Continue", "OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"},
        {"body being read past", request_for("/files/a.css", "Content-Length: 100000\r\n", "POST") + std::string(1000, 'b')},
    };
    enum class ending { reset_at_once, reset_with_answer_unread, close_at_once, half_close };
    const std::pair<ending, const char*> endings[] = {
        {ending::reset_at_once, "reset at once"},
        {ending::reset_with_answer_unread, "reset with an answer unread"},
        {ending::close_at_once, "closed at once"},
        {ending::half_close, "half close, reading to the end"},
    };
    const std::string bystander_request = request_for("/files/r100.bin");
    const std::string expected = file("r100.bin");
    for (const auto& [how, how_name] : endings) {
        for (const in_flight& k : states) {
            SCOPED_TRACE(std::string(how_name) + ", " + k.name);
            for (int trial = 0; trial < 8; ++trial) {
                // Bystanders ask together with the leaving client, so that all fall into one round.
                std::vector<int> bystanders;
                for (int i = 0; i < 3; ++i) bystanders.push_back(dial());
                int leaving = dial(4096);
                ASSERT_GE(leaving, 0);
                for (int b : bystanders) send_all(b, bystander_request);
                send_all(leaving, k.request);
                switch (how) {
                case ending::reset_at_once:
                    abort_on_close(leaving);
                    break;
                case ending::reset_with_answer_unread:
                    recv_at_least(leaving, 1, 2s, nullptr, 20);
                    send_all(leaving, k.request);  // left unread: closing now sends a reset
                    break;
                case ending::close_at_once:
                    break;
                case ending::half_close: {
                    ::shutdown(leaving, SHUT_WR);
                    bool closed = false;
                    std::string got = until_close(leaving, 10s, &closed);
                    EXPECT_TRUE(closed);
                    EXPECT_TRUE(got.starts_with("HTTP/1.1 ")) << got.substr(0, 40);
                    break;
                }
                }
                ::close(leaving);
                for (int b : bystanders) {
                    response r = read_reply(b);
                    EXPECT_EQ(r.status, 200);
                    EXPECT_TRUE(r.body == expected) << "a bystander got " << r.body.size() << " other bytes";
                    abort_on_close(b);
                    ::close(b);
                }
                if (HasFailure()) return;
            }
        }
    }
}

// Many clients fetch files whose every byte names the file while others reset behind their requests
// and new ones connect: each receives exactly the answers to its own requests and nothing else.
TEST_F(hardening, answers_reach_only_their_own_client) {
    constexpr int file_count = 12;
    auto content_of = [](int k) {
        std::string unit = "<" + std::to_string(k) + ">";
        std::string s;
        std::size_t size = 50 + std::size_t(k) * 997 * (k % 3 == 0 ? 40 : 1);  // some past the batch's size
        while (s.size() < size) s += unit;
        return s;
    };
    for (int k = 0; k < file_count; ++k) write_file(server_->tree() / "own" / ("f" + std::to_string(k)), content_of(k));
    auto target = [](int k) { return "/files/own/f" + std::to_string(k); };

    const auto deadline = steady::now() + 6s;
    std::atomic<long> exchanges{0}, wrong{0}, silent_checked{0}, spoken_to{0};
    auto fetcher = [&](unsigned seed) {
        std::mt19937 gen(seed);
        while (steady::now() < deadline) {
            int fd = dial();
            if (fd < 0) continue;
            int n = 1 + int(gen() % 3);
            std::vector<int> asked;
            std::string pipelined;
            for (int i = 0; i < n; ++i) {
                asked.push_back(int(gen() % file_count));
                pipelined += request_for(target(asked.back()), i + 1 == n ? "Connection: close\r\n" : "");
            }
            send_all(fd, pipelined);
            bool closed = false;
            std::string got = until_close(fd, 10s, &closed);
            ::close(fd);
            std::string want;
            for (int k : asked) {
                std::string body = content_of(k);
                std::size_t head = got.find("\r\n\r\n");
                if (head == std::string::npos) {
                    ++wrong;
                    break;
                }
                head += 4;
                std::size_t length = head + content_length(got);
                if (parse(got.substr(0, head)).status != 200 || length != head + body.size() || length > got.size() ||
                    got.compare(head, body.size(), body) != 0) {
                    ++wrong;
                    break;
                }
                got.erase(0, length);
            }
            if (!closed || !got.empty()) ++wrong;
            ++exchanges;
        }
    };
    auto resetter = [&](unsigned seed) {
        std::mt19937 gen(seed);
        while (steady::now() < deadline) {
            int fd = dial(4096);
            if (fd < 0) continue;
            send_all(fd, request_for(target(int(gen() % file_count))));
            if (gen() % 2) {
                recv_at_least(fd, 1, 1s, nullptr, 20);
                send_all(fd, request_for(target(int(gen() % file_count))));
            }
            abort_on_close(fd);
            ::close(fd);
        }
    };
    // Connections that say nothing for a while must hear nothing.
    auto newcomer = [&] {
        while (steady::now() < deadline) {
            std::vector<int> fds;
            for (int i = 0; i < 8; ++i)
                if (int fd = dial(); fd >= 0) fds.push_back(fd);
            std::this_thread::sleep_for(50ms);
            for (int fd : fds) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 0) > 0) {
                    char c;
                    if (::recv(fd, &c, 1, MSG_DONTWAIT) > 0) ++spoken_to;
                }
                ++silent_checked;
                abort_on_close(fd);
                ::close(fd);
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < 3; ++t) pool.emplace_back(fetcher, 100 + t);
    for (unsigned t = 0; t < 2; ++t) pool.emplace_back(resetter, 200 + t);
    pool.emplace_back(newcomer);
    for (auto& t : pool) t.join();

    EXPECT_GT(exchanges, 0);
    EXPECT_GT(silent_checked, 0);
    EXPECT_EQ(wrong, 0) << "connections that got other answers than their own, of " << exchanges;
    EXPECT_EQ(spoken_to, 0) << "connections that were sent an answer to a request they never made, of "
                            << silent_checked;
    fs::remove_all(server_->tree() / "own");
}

// A file cut short while it is sent: the body ends short of its length and the connection closes.
TEST_F(hardening, file_shrinks_while_sent) {
    struct shrink_case {
        std::string name;
        std::string range;
        int status;
    };
    const std::vector<shrink_case> cases = {
        {"whole file", "", 200},
        {"multipart, the second part cut away", "Range: bytes=0-8388607,16777216-17825791\r\n", 206},
    };
    const fs::path path = server_->tree() / "shrink.bin";
    const std::string content = random_bytes(32 * mib, 40);
    const std::size_t kept = 2 * mib;  // page-aligned, so the kept pages are never rewritten
    for (const shrink_case& k : cases) {
        SCOPED_TRACE(k.name);
        write_file(path, content);
        int fd = dial(65536);
        ASSERT_GE(fd, 0);
        send_all(fd, request_for("/files/shrink.bin", k.range));
        std::string got = recv_at_least(fd, 128 * 1024, 5s);
        ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
        ASSERT_EQ(::truncate(path.c_str(), off_t(kept)), 0);
        bool closed = false;
        got += until_close(fd, 15s, &closed);
        ::close(fd);
        EXPECT_TRUE(closed) << "the connection stays open after a short body";
        EXPECT_EQ(parse(got.substr(0, got.find("\r\n\r\n") + 4)).status, k.status);
        std::size_t head = got.find("\r\n\r\n") + 4;
        std::string body = got.substr(head);
        EXPECT_LT(body.size(), content_length(got));
        if (k.range.empty()) {
            EXPECT_GE(body.size(), kept);
            EXPECT_TRUE(same_prefix(body, content, kept)) << "the bytes that remained differ";
        }
    }
    std::error_code ec;
    fs::remove(path, ec);
    EXPECT_EQ(parse(get("/files/a.css")).body, "a{}");
}

// A file renamed over while it is sent: the old content arrives whole, the next request gets the new one.
TEST_F(hardening, file_replaced_while_sent) {
    const fs::path path = server_->tree() / "replace.bin";
    const std::string old_content = random_bytes(16 * mib, 50), new_content = random_bytes(mib, 51);
    write_file(path, old_content);
    client c;
    ASSERT_TRUE(c.connected());
    int small = 65536;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string req = request_for("/files/replace.bin");
    c.send(req);
    std::string got = recv_at_least(c.fd(), 128 * 1024, 5s);
    ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
    write_file(server_->tree() / "replace.tmp", new_content);
    fs::rename(server_->tree() / "replace.tmp", path);
    std::size_t total = got.find("\r\n\r\n") + 4 + content_length(got);
    got += recv_at_least(c.fd(), total - got.size(), 15s);
    response first = parse(got);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first["Content-Length"], std::to_string(old_content.size()));
    EXPECT_TRUE(first.body == old_content) << "old content came with " << first.body.size() << " bytes";
    c.send(req);
    response second = parse(c.read_response());
    EXPECT_EQ(second.status, 200);
    EXPECT_TRUE(second.body == new_content) << "new content came with " << second.body.size() << " bytes";
    fs::remove(path);
}

// A reader taking one byte a second and a writer sending its head a byte at a time hold up no one else.
TEST_F(hardening, slow_clients_do_not_delay_others) {
    const std::string slow_content = random_bytes(8 * mib, 60);
    write_file(server_->tree() / "slow.bin", slow_content);
    int reader = dial(2048);
    ASSERT_GE(reader, 0);
    send_all(reader, request_for("/files/slow.bin"));
    int writer = dial();
    ASSERT_GE(writer, 0);
    int on = 1;
    ::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const std::string head = request_for("/files/b.css");
    client keep;  // a keep-alive connection used throughout
    ASSERT_TRUE(keep.connected());

    std::string read_slowly;
    std::size_t sent = 0;
    for (int second = 0; second < 4; ++second) {
        read_slowly += recv_at_least(reader, 1, 5s, nullptr, 1);
        // Both answers come within the generous read limit of the harness while the slow ones wait.
        response fresh = parse(get("/files/a.css"));
        EXPECT_EQ(fresh.status, 200);
        EXPECT_EQ(fresh.body, "a{}");
        keep.send(request_for("/files/b.css"));
        response kept = parse(keep.read_response());
        EXPECT_EQ(kept.status, 200);
        EXPECT_EQ(kept.body, "b{}");
        // Ten head bytes a second, the last one held back until the end.
        for (auto until = steady::now() + 1s; steady::now() < until;) {
            if (sent + 1 < head.size()) send_all(writer, std::string_view(head).substr(sent++, 1));
            std::this_thread::sleep_for(100ms);
        }
    }
    EXPECT_EQ(read_slowly.size(), 4u);
    int wide = 1 << 20;
    ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &wide, sizeof wide);
    // The slow writer's last byte completes its head; the slow reader may now read at full speed.
    send_all(writer, std::string_view(head).substr(sent));
    response written = read_reply(writer);
    EXPECT_EQ(written.status, 200);
    EXPECT_EQ(written.body, "b{}");
    std::string all = read_slowly;
    while (all.find("\r\n\r\n") == std::string::npos) {
        std::string more = recv_at_least(reader, 1, 5s);
        if (more.empty()) break;
        all += more;
    }
    std::size_t head_end = all.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    all += recv_at_least(reader, head_end + 4 + content_length(all) - all.size(), 10s);
    response whole = parse(all);
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == slow_content) << "slow reader got " << whole.body.size() << " bytes";
    abort_on_close(reader);
    ::close(reader);
    ::close(writer);
}

// 10,000 connections at once, each asking twice on the same connection.
TEST_F(hardening, ten_thousand_keep_alive_connections) {
    const std::size_t n = std::min<std::size_t>(10000, fd_limit_ - 500);
    std::vector<int> fds = dial_many(n);
    ASSERT_EQ(fds.size(), n) << "connections refused";
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(ask_all(fds, request_for("/files/a.css"), "a{}"), n) << "round " << round;
    }
    EXPECT_EQ(fds_after_settling(*server_, baseline_ + n), baseline_ + n) << "the server holds every connection";
    abort_all(fds);
}

// Nearly as many idle connections as the open-file limit allows, then a request on each.
TEST_F(hardening, many_idle_connections) {
    const std::size_t n = std::min<std::size_t>(19000, fd_limit_ - 800);
    std::cout << "[          ] idle connections: " << n << "\n";
    std::vector<int> fds = dial_many(n);
    ASSERT_EQ(fds.size(), n) << "connections refused";
    EXPECT_EQ(fds_after_settling(*server_, baseline_ + n, 20s), baseline_ + n) << "not every connection was accepted";
    response fresh = parse(get("/files/a.css"));
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.body, "a{}");
    EXPECT_EQ(ask_all(fds, request_for("/files/b.css"), "b{}"), n);
    abort_all(fds);
}

// 1,000 requests sent before any answer is read: the server waits for the reader instead of
// buffering answers, then answers all in order.
TEST_F(hardening, pipelined_requests_are_back_pressured) {
    std::vector<std::string> contents;
    for (int i = 0; i < 8; ++i) contents.push_back(file("pipe/f" + std::to_string(i) + ".bin"));
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += request_for("/files/pipe/f" + std::to_string(i % 8) + ".bin");
    client c;
    ASSERT_TRUE(c.connected());
    const std::size_t rss_before = rss_kib(server_->pid());
    c.send(batch);
    std::size_t rss_peak = rss_before, fds_peak = 0;
    for (int i = 0; i < 15; ++i) {
        std::this_thread::sleep_for(100ms);
        rss_peak = std::max(rss_peak, rss_kib(server_->pid()));
        fds_peak = std::max(fds_peak, server_->open_fds());
    }
    // The 1,000 answers hold 125 MiB; a server that queued them would grow far past this.
    EXPECT_LT(rss_peak - rss_before, 32u * 1024) << "RSS grew from " << rss_before << " KiB to " << rss_peak << " KiB";
    EXPECT_LE(fds_peak, baseline_ + 8) << "files held open for requests not yet answered";
    std::size_t ok = 0;
    for (int i = 0; i < 1000; ++i) {
        response r = parse(c.read_response());
        if (r.status != 200 || r.body != contents[std::size_t(i % 8)]) {
            ADD_FAILURE() << "answer " << i << ": " << r.status_line << ", " << r.body.size() << " bytes";
            break;
        }
        ++ok;
    }
    EXPECT_EQ(ok, 1000u);
    c.send(request_for("/files/a.css"));
    EXPECT_EQ(parse(c.read_response()).body, "a{}");
}

// Small answers leave in batches; a client that does not read fills its socket part-way through a
// batch, and the rest of every answer must still arrive whole and in order once it reads.
TEST_F(hardening, small_pipelined_answers_survive_a_full_socket) {
    const std::string names[] = {"a.css", "b.css", "sub/x.txt", "r100.bin"};
    std::string contents[4];
    for (int i = 0; i < 4; ++i) contents[i] = file(names[i]);
    constexpr int count = 60000;  // about 15 MB of answers: more than both sockets hold
    std::string requests;
    for (int i = 0; i < count; ++i) requests += request_for("/files/" + names[i % 4]);
    client c;
    ASSERT_TRUE(c.connected());
    std::thread sender([&] { c.send(requests); });
    std::this_thread::sleep_for(300ms);  // the server runs into the full socket meanwhile
    int ok = 0;
    for (int i = 0; i < count; ++i) {
        response r = parse(c.read_response());
        if (r.status != 200 || r.body != contents[i % 4]) {
            ADD_FAILURE() << "answer " << i << ": " << r.status_line << ", " << r.body.size() << " bytes";
            break;
        }
        ++ok;
    }
    sender.join();
    EXPECT_EQ(ok, count);
    c.send(request_for("/files/a.css"));
    EXPECT_EQ(parse(c.read_response()).body, "a{}");
}

// Under a limit of 64 open files the accept loop backs off with doubling pauses, logs each
// failure, spends no CPU while it waits, and takes the queued connections once descriptors are free.
TEST(hardening_fd_limit, accept_backs_off_and_resumes) {
    server_process s("files");
    write_file(s.tree() / "a.css", "a{}");
    s.limit_open_files(64);
    s.start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::size_t baseline = steady_fds(s);
    const std::size_t room = 64 - fds_below(s.pid(), 64);
    const std::string probe = request_for("/nothing");  // answered by the router, no file opened

    std::vector<std::unique_ptr<client>> cs;
    for (int i = 0; i < 100; ++i) {
        cs.push_back(std::make_unique<client>());
        ASSERT_TRUE(cs.back()->connected()) << "connection " << i;
        cs.back()->send(probe);
    }
    const double cpu_before = cpu_seconds(s.pid());
    const auto waited_from = steady::now();
    std::string log;
    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    // The pauses reach their 1 s cap after about 1.3 s; two capped pauses are seen by 2.5 s.
    for (auto until = waited_from + 6s; steady::now() < until && count(log, "; retrying in 1s\n") < 2;) {
        std::this_thread::sleep_for(50ms);
        log = s.log();
    }
    const double waited = std::chrono::duration<double>(steady::now() - waited_from).count();
    const double cpu = cpu_seconds(s.pid()) - cpu_before;
    EXPECT_LT(cpu, 0.2 * waited) << cpu << " s of CPU in " << waited << " s at the limit";

    std::vector<std::string> pauses;
    // "YYYY/MM/DD hh:mm:ss http: Accept error: TEXT; retrying in PAUSE"
    constexpr std::string_view prefix = "http: Accept error: ", retry = "; retrying in ";
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::size_t at = line.rfind(retry);
        bool shaped = stamped(line) && line.compare(20, prefix.size(), prefix) == 0 && at != std::string::npos &&
                      at > 20 + prefix.size() && at + retry.size() < line.size() &&
                      line.find(' ', at + retry.size()) == std::string::npos;
        ASSERT_TRUE(shaped) << "unexpected log line: " << line;
        std::string text = line.substr(20 + prefix.size(), at - 20 - prefix.size());
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
        EXPECT_NE(text.find("too many open files"), std::string::npos) << line;
        std::tm stamp{};
        std::istringstream(line.substr(0, 19)) >> std::get_time(&stamp, "%Y/%m/%d %H:%M:%S");
        stamp.tm_isdst = -1;
        EXPECT_LT(std::abs(std::difftime(std::mktime(&stamp), std::time(nullptr))), 120) << "not local time: " << line;
        pauses.push_back(line.substr(at + retry.size()));
    }
    const std::vector<std::string> doubling = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"};
    ASSERT_GE(pauses.size(), doubling.size()) << log;
    EXPECT_EQ(std::vector<std::string>(pauses.begin(), pauses.begin() + long(doubling.size())), doubling);

    // Those answered were accepted; the rest wait in the listen queue.
    std::vector<std::unique_ptr<client>> waiting;
    std::size_t answered = 0;
    for (auto& c : cs) {
        pollfd p{c->fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) {
            EXPECT_EQ(parse(c->read_response()).status, 404);
            ++answered;
            c.reset();  // frees a descriptor in the server
        } else {
            waiting.push_back(std::move(c));
        }
    }
    EXPECT_GT(answered, 0u);
    EXPECT_LE(answered, room);
    EXPECT_FALSE(waiting.empty());
    // Each is let go once answered, so that the next one's descriptor never depends on how many
    // were answered before the limit was reached.
    for (auto& c : waiting) {
        EXPECT_EQ(parse(c->read_response()).status, 404) << "a queued connection was not served";
        c.reset();
    }
    response r = parse(get("/files/a.css"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "a{}");
    EXPECT_TRUE(alive(s.pid()));
    EXPECT_EQ(fds_after_settling(s, baseline), baseline);
}

// Files of answered requests are closed a little later, together; under a tight limit they must
// still never make an open fail. Several clients at once spread the work over every loop.
TEST(hardening_fd_limit, files_of_finished_responses_never_cost_an_open) {
    server_process s("files");
    write_file(s.tree() / "a.css", "a{}");
    write_file(s.tree() / "d" / "index.html", "<p>");
    s.limit_open_files(32);
    s.start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::string pipelined;
    for (int i = 0; i < 40; ++i) pipelined += request_for(i % 4 == 3 ? "/files/d/" : "/files/a.css");
    std::vector<std::unique_ptr<client>> cs;
    for (int i = 0; i < 4; ++i) cs.push_back(std::make_unique<client>());
    for (auto& c : cs) c->send(pipelined);
    for (std::size_t k = 0; k < cs.size(); ++k) {
        for (int i = 0; i < 40; ++i) {
            SCOPED_TRACE("client " + std::to_string(k) + ", request " + std::to_string(i));
            response r = parse(cs[k]->read_response());
            ASSERT_EQ(r.status, 200);
            EXPECT_EQ(r.body, i % 4 == 3 ? "<p>" : "a{}");
        }
    }
}

// The server's answer when it is short of descriptors: never a listing, whatever the directory holds.
void expect_internal_error(const response& r) {
    static const std::multiset<std::string> error_fields = {
        "Cache-Control: no-cache, no-store, must-revalidate", "Content-Length: 26",
        "Content-Type: text/plain; charset=utf-8", "Date: <date>", "Expires: Sat, 01 Jan 1994 00:10:20 GMT",
        "Pragma: no-cache", "X-Content-Type-Options: nosniff"};
    EXPECT_EQ(r.status_line, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(fields(r), error_fields);
    EXPECT_EQ(r.body, "500 Internal Server Error\n");
}

// Starts `s` under an open-file limit of `limit`, serving a directory "d" with an index page and a
// file the page hides.
void start_with_index_page(server_process& s, int limit) {
    write_file(s.tree() / "d" / "index.html", "<p>index</p>");
    write_file(s.tree() / "d" / "hidden.txt", "hidden");
    s.limit_open_files(limit);
    s.start();
}

// How many descriptors the server has left under an open-file limit of `limit`, given time to come
// to `expected`: accepting a connection, and closing one whose peer has gone, take the server a moment.
std::size_t free_fds(pid_t pid, int limit, std::size_t expected) {
    auto deadline = steady::now() + 10s;
    std::size_t n;
    while ((n = std::size_t(limit) - fds_below(pid, limit)) != expected && steady::now() < deadline)
        std::this_thread::sleep_for(10ms);
    return n;
}

// With the descriptors taken by connections, a directory whose index page cannot be opened is an
// error: its listing would show the entries the page hides. Idle connections leave the server none,
// then one descriptor (the directory's), then the two that the directory and its page take.
TEST(hardening_fd_limit, index_page_short_of_descriptors_is_never_a_listing) {
    constexpr int limit = 32;
    server_process s("files");
    start_with_index_page(s, limit);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    steady_fds(s);
    const std::size_t room = limit - fds_below(s.pid(), limit);
    ASSERT_GE(room, 3u);
    std::vector<std::unique_ptr<client>> idle;
    for (std::size_t i = 0; i + 1 < room; ++i) {
        idle.push_back(std::make_unique<client>());
        ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
    }
    client asking;
    ASSERT_TRUE(asking.connected());
    for (std::size_t left = 0; left <= 2; ++left) {
        SCOPED_TRACE("descriptors left: " + std::to_string(left));
        if (left > 0) idle.pop_back();  // one connection fewer, whose socket the server closes
        ASSERT_EQ(free_fds(s.pid(), limit, left), left);
        asking.send(request_for("/files/d/"));
        response r = parse(asking.read_response());
        if (left < 2) {
            expect_internal_error(r);
        } else {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, "<p>index</p>");
        }
    }
    EXPECT_EQ(s.log(), "");
}

// Many connections pipelining requests for an index page at a server with few descriptors: each
// answer is the page or the error, whichever loop serves it and however the opens are shared; once
// the connections are gone, the page is served again.
TEST(hardening_fd_limit, index_pages_racing_for_descriptors_are_pages_or_errors) {
    constexpr int limit = 32;
    server_process s("files");
    start_with_index_page(s, limit);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::size_t baseline = steady_fds(s);
    constexpr int per_client = 20;
    std::string pipelined;
    for (int i = 0; i < per_client; ++i) pipelined += request_for("/files/d/");
    std::vector<std::unique_ptr<client>> cs;
    for (int i = 0; i < 40; ++i) {
        cs.push_back(std::make_unique<client>());
        cs.back()->send(pipelined);
    }
    int pages = 0, errors = 0;
    for (std::size_t k = 0; k < cs.size(); ++k) {
        for (int i = 0; i < per_client; ++i) {
            SCOPED_TRACE("client " + std::to_string(k) + ", request " + std::to_string(i));
            response r = parse(cs[k]->read_response(false, 15000));
            ASSERT_NE(r.status, 0) << "no answer";
            if (r.status == 200) {
                ASSERT_EQ(r.body, "<p>index</p>");
                ++pages;
            } else {
                expect_internal_error(r);
                ASSERT_FALSE(::testing::Test::HasFailure());  // one report, not one for each answer
                ++errors;
            }
        }
        cs[k].reset();  // frees a descriptor for the connections still waiting
    }
    std::cout << "[          ] index pages: " << pages << ", errors: " << errors << "\n";
    ASSERT_EQ(fds_after_settling(s, baseline, 10s), baseline) << "connections left open";
    response r = parse(get("/files/d/"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<p>index</p>");
}

// A shell's soft limit (often 1024) would refuse clients long before the hard limit: the server
// takes the whole allowance at start.
TEST(hardening_fd_limit, soft_limit_is_raised_to_the_hard_limit) {
    server_process s("files");
    write_file(s.tree() / "a.css", "a{}");
    s.limit_open_files(64, 1024);
    s.start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::ifstream limits("/proc/" + std::to_string(s.pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && !line.starts_with("Max open files")) {
    }
    std::istringstream fields(line.substr(std::strlen("Max open files")));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "1024");
    EXPECT_EQ(hard, "1024");
    std::vector<std::unique_ptr<client>> cs;
    for (int i = 0; i < 200; ++i) {
        cs.push_back(std::make_unique<client>());
        cs.back()->send(request_for("/files/a.css"));
    }
    for (auto& c : cs) EXPECT_EQ(parse(c->read_response()).body, "a{}");
    EXPECT_EQ(s.log(), "");
}

}  // namespace
}  // namespace wire
