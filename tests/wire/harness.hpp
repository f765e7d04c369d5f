// Starts the real server binary in a temporary tree and talks to it over raw sockets.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace wire {

namespace fs = std::filesystem;

constexpr int port = 55123;

inline void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// The server running as a child process in a fresh temporary directory.
class server_process {
public:
    explicit server_process(std::string prefix = "files") : prefix_(std::move(prefix)) {
        char tmpl[] = "/tmp/wire-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        tree_ = root_ / "tree";
        fs::create_directories(tree_);
    }
    ~server_process() {
        stop();
        std::error_code ec;
        fs::permissions(root_, fs::perms::owner_all, ec);
        fs::remove_all(root_, ec);
    }
    const fs::path& tree() const { return tree_; }
    const fs::path& root() const { return root_; }
    pid_t pid() const { return pid_; }
    // Runs the next start() under this limit of open files (soft, and hard when given; otherwise
    // both are `n`); 0 keeps the inherited one.
    void limit_open_files(rlim_t n, rlim_t hard = 0) {
        open_file_limit_ = n;
        open_file_hard_limit_ = hard ? hard : n;
    }

    // Starts the binary in the tree with `args` (the prefix by default) and waits until it answers.
    void start(std::vector<std::string> args = {}) {
        if (args.empty()) args.push_back(prefix_);
        int err_pipe[2];
        ASSERT_EQ(::pipe(err_pipe), 0);
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            ::dup2(err_pipe[1], 2);
            ::close(err_pipe[0]);
            ::close(err_pipe[1]);
            if (::chdir(tree_.c_str()) != 0) ::_exit(127);
            if (open_file_limit_ != 0) {
                rlimit lim{open_file_limit_, open_file_hard_limit_};
                if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(127);
            }
            std::vector<char*> argv{const_cast<char*>(SERVER_BINARY)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(SERVER_BINARY, argv.data());
            ::_exit(127);
        }
        ::close(err_pipe[1]);
        stderr_fd_ = err_pipe[0];
        ::fcntl(stderr_fd_, F_SETFL, O_NONBLOCK);
        for (int i = 0; i < 500; ++i) {
            int fd = try_connect();
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "server did not start";
    }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (stderr_fd_ >= 0) {
            ::close(stderr_fd_);
            stderr_fd_ = -1;
        }
    }

    // What the server wrote to standard error so far.
    std::string log() {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(stderr_fd_, buf, sizeof buf)) > 0) log_.append(buf, std::size_t(n));
        return log_;
    }

    // Number of descriptors the server holds open.
    std::size_t open_fds() const {
        std::size_t n = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) ++n;
        return n;
    }

    static int try_connect() { return connect_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

    // Connects the IPv4 socket `fd` to the server; on failure closes it and returns -1.
    static int connect_socket(int fd) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

private:
    std::string prefix_;
    fs::path root_, tree_;
    pid_t pid_ = -1;
    rlim_t open_file_hard_limit_ = 0;
    rlim_t open_file_limit_ = 0;
    int stderr_fd_ = -1;
    std::string log_;
};

// A client connection with a few blocking helpers; every read gives up after a few seconds.
class client {
public:
    client() : fd_(server_process::try_connect()) {}
    ~client() {
        if (fd_ >= 0) ::close(fd_);
    }
    client(const client&) = delete;
    int fd() const { return fd_; }
    bool connected() const { return fd_ >= 0; }

    void send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            data.remove_prefix(std::size_t(n));
        }
    }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    // Reads until the peer closes (or the timeout passes); `closed` tells which.
    std::string read_all(int timeout_ms = 5000, bool* closed = nullptr) {
        std::string out = std::move(rest_);
        rest_.clear();
        bool eof = read_until(out, [](const std::string&) { return false; }, timeout_ms);
        if (closed) *closed = eof;
        return out;
    }
    // Reads exactly one response: head, then a body framed by Content-Length or chunked coding
    // (no body for HEAD, 304, 204 and 1xx); a body without either runs to the close.
    std::string read_response(bool head_request = false, int timeout_ms = 5000) {
        std::string out = std::move(rest_);
        rest_.clear();
        std::size_t total = 0;
        read_until(out, [&](const std::string& s) { return (total = response_size(s, head_request)) != 0; },
                   timeout_ms);
        if (total == 0 || total > out.size()) return out;
        rest_ = out.substr(total);
        out.resize(total);
        return out;
    }
    // Whether the server has closed the connection (waits up to `timeout_ms`).
    bool closed_by_peer(int timeout_ms = 2000) {
        std::string more;
        bool eof = read_until(more, [](const std::string&) { return false; }, timeout_ms);
        rest_ += more;
        return eof;
    }

private:
    // Returns true on end of stream.
    template <class Done>
    bool read_until(std::string& out, Done done, int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done(out)) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) return false;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
            out.append(buf, std::size_t(n));
        }
        return false;
    }

    static std::size_t response_size(const std::string& s, bool head_request) {
        std::size_t end = s.find("\r\n\r\n");
        if (end == std::string::npos) return 0;
        std::size_t body = end + 4;
        std::string head = s.substr(0, body);
        int status = std::atoi(s.c_str() + 9);
        if (head_request || status == 304 || status == 204 || status / 100 == 1) return body;
        auto field = [&](const char* name) -> std::string {
            std::size_t at = head.find(std::string("\r\n") + name + ": ");
            if (at == std::string::npos) return {};
            at += std::strlen(name) + 4;
            return head.substr(at, head.find("\r\n", at) - at);
        };
        if (std::string cl = field("Content-Length"); !cl.empty()) {
            std::size_t total = body + std::stoull(cl);
            return s.size() >= total ? total : 0;
        }
        if (field("Transfer-Encoding") == "chunked") {
            std::size_t at = body;
            while (true) {
                std::size_t lf = s.find("\r\n", at);
                if (lf == std::string::npos) return 0;
                std::size_t size = std::stoull(s.substr(at, lf - at), nullptr, 16);
                at = lf + 2 + size + 2;
                if (at > s.size()) return 0;
                if (size == 0) return at;
            }
        }
        return 0;
    }

    int fd_;
    std::string rest_;
};

// One request on a fresh connection; returns the whole response.
inline std::string exchange(std::string_view request, bool head_request = false) {
    client c;
    c.send(request);
    return c.read_response(head_request);
}

inline std::string get(std::string_view target) {
    return exchange("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

// A parsed response.
struct response {
    int status = 0;
    std::string status_line;
    std::multimap<std::string, std::string> headers;
    std::string body;

    bool has(const std::string& name) const { return headers.count(name) > 0; }
    std::string operator[](const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Splits a raw response; a chunked body is decoded.
inline response parse(const std::string& raw) {
    response r;
    std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    std::size_t eol = raw.find("\r\n");
    r.status_line = raw.substr(0, eol);
    r.status = std::atoi(raw.c_str() + 9);
    std::size_t at = eol + 2;
    while (at < end) {
        std::size_t lf = raw.find("\r\n", at);
        std::string line = raw.substr(at, lf - at);
        std::size_t colon = line.find(": ");
        r.headers.emplace(line.substr(0, colon), line.substr(colon + 2));
        at = lf + 2;
    }
    std::string body = raw.substr(end + 4);
    if (r["Transfer-Encoding"] == "chunked") {
        std::size_t p = 0;
        while (p < body.size()) {
            std::size_t lf = body.find("\r\n", p);
            std::size_t size = std::stoull(body.substr(p, lf - p), nullptr, 16);
            if (size == 0) break;
            r.body += body.substr(lf + 2, size);
            p = lf + 2 + size + 2;
        }
    } else {
        r.body = body;
    }
    return r;
}

// Whether `v` is an HTTP date in IMF-fixdate form, such as "Sun, 06 Nov 1994 08:49:37 GMT".
inline bool is_http_date(std::string_view v) {
    static constexpr std::string_view shape = "???, 00 ??? 0000 00:00:00 GMT";  // 0: a digit, ?: a name
    if (v.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool digit = v[i] >= '0' && v[i] <= '9';
        if (shape[i] == '0' ? !digit : shape[i] != '?' && v[i] != shape[i]) return false;
    }
    auto one_of = [](std::string_view names, std::string_view name) {
        std::size_t at = names.find(name);
        return at != std::string_view::npos && at % 4 == 0;
    };
    return one_of("Mon Tue Wed Thu Fri Sat Sun", v.substr(0, 3)) &&
           one_of("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec", v.substr(8, 3));
}

// The header fields as "Name: value" lines, order aside; a Date or Last-Modified holding a
// well-formed HTTP date reads "Name: <date>", so that whole header sets can be compared.
inline std::multiset<std::string> fields(const response& r) {
    std::multiset<std::string> out;
    for (const auto& [name, value] : r.headers) {
        bool dated = (name == "Date" || name == "Last-Modified") && is_http_date(value);
        out.insert(name + ": " + (dated ? "<date>" : value));
    }
    return out;
}

}  // namespace wire
