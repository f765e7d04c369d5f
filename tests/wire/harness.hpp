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
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support.hpp"

namespace wire {

namespace fs = std::filesystem;
using support::cpu_seconds;
using support::stamped;
using support::stat_fields;
using support::write_file;

constexpr int port = 55123;

// The server's raw answers to unreadable requests, and its limit on a request head.
inline const std::string raw_400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n400 Bad Request";
inline const std::string raw_431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
    "431 Request Header Fields Too Large";
constexpr std::size_t head_limit = 1048576 + 4096;

// Whether a wait status (-1: still running) is an exit with `code`.
inline bool exited_with(int status, int code) {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// The server's end of the connection from local port `client_port` as the kernel's table of TCP
// sockets shows it: its state and timer ("kind:due", in hex as the table writes them) and inode (0
// once the server has closed it, while the kernel still finishes it). Reading the table reads
// nothing from the connection. There may be none, or several (an earlier connection's leftovers).
struct server_end {
    std::string state, timer, inode;
};
inline std::vector<server_end> server_ends(std::uint16_t client_port) {
    auto port_of = [](const std::string& address) {
        return std::stoul(address.substr(address.find(':') + 1), nullptr, 16);
    };
    std::vector<server_end> ends;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, queues, retransmits, uid, timeout;
            server_end end;
            fields >> slot >> local >> remote >> end.state >> queues >> end.timer >> retransmits >> uid >> timeout >>
                end.inode;
            if (port_of(local) == port && port_of(remote) == client_port) ends.push_back(std::move(end));
        }
    }
    return ends;
}

// Deterministic pseudo-random bytes of every value, different for each seed.
inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(gen());
    return s;
}

// The command that runs the server binary with `args`. Where WIRE_RING names a mode of the
// ring_filter launcher (no-ring, no-slots), the server runs under it, with io_uring taken away in
// part, so that the suite covers the server's ways of working without it.
inline std::vector<std::string> server_command(std::vector<std::string> args) {
    std::vector<std::string> command;
    if (const char* mode = std::getenv("WIRE_RING"); mode && *mode) command = {RING_FILTER, mode};
    command.push_back(SERVER_BINARY);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// An argument vector for execv over `words`, which must outlive it. Made before fork: the child of
// a process with threads must not allocate.
inline std::vector<char*> exec_argv(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return argv;
}

// Socket activation as a service manager performs it for a child: `listener` becomes its
// descriptor 3 (-1 leaves 3 closed), LISTEN_FDS is `count`, and LISTEN_PID the child's own process
// ID, or `pid` where that is set.
struct activation {
    int listener = -1;
    std::string count = "1";
    pid_t pid = 0;
};

// A listening TCP socket on `port` of every local address, IPv4 and IPv6, as a service manager
// opens one for the server; -1 on failure.
inline int listening_socket(std::uint16_t port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1, off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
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
    // A server over `tree`, which another owns: the next process of the same service, say.
    server_process(std::string prefix, fs::path tree) : prefix_(std::move(prefix)), tree_(std::move(tree)) {}
    ~server_process() {
        stop();
        if (root_.empty()) return;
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

    // Runs the next start() under `command`: the server's path and arguments follow its own.
    void run_under(std::vector<std::string> command) { command_ = std::move(command); }

    // Starts the binary in the tree with `args` (the prefix by default), handed a listening socket
    // where `handed` says so, and waits until it answers.
    void start(std::vector<std::string> args = {}, const activation* handed = nullptr) {
        launch(std::move(args), handed);
        for (int i = 0; i < 500; ++i) {
            int fd = try_connect();
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "server did not start: " << log();
    }

    // Starts the binary as start() does, without waiting. The child only calls what is safe
    // between fork and exec while other threads run (the test's clients may).
    void launch(std::vector<std::string> args = {}, const activation* handed = nullptr) {
        if (args.empty()) args.push_back(prefix_);
        std::vector<std::string> command = command_;
        for (auto& word : server_command(std::move(args))) command.push_back(std::move(word));
        std::vector<char*> argv = exec_argv(command);
        std::vector<std::string> variables;
        for (char** v = environ; *v; ++v)
            if (!std::string_view(*v).starts_with("LISTEN_")) variables.push_back(*v);
        std::size_t pid_digits = 0;  // where the child writes its own process ID
        if (handed) {
            variables.push_back("LISTEN_FDS=" + handed->count);
            variables.push_back("LISTEN_PID=" + (handed->pid ? std::to_string(handed->pid) : std::string(20, ' ')));
            pid_digits = std::string_view("LISTEN_PID=").size();
        }
        std::vector<char*> envp;
        for (auto& v : variables) envp.push_back(v.data());
        envp.push_back(nullptr);
        char* listen_pid = handed && !handed->pid ? variables.back().data() + pid_digits : nullptr;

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
            if (handed) {
                if (handed->listener == 3) {
                    ::fcntl(3, F_SETFD, 0);
                } else if (handed->listener >= 0) {
                    ::dup2(handed->listener, 3);
                } else {
                    ::close(3);
                }
            }
            if (listen_pid) {
                char digits[20];
                int n = 0;
                for (pid_t p = ::getpid(); p > 0; p /= 10) digits[n++] = char('0' + p % 10);
                while (n > 0) *listen_pid++ = digits[--n];
                *listen_pid = '\0';
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(err_pipe[1]);
        stderr_fd_ = err_pipe[0];
        log_.clear();
        ::fcntl(stderr_fd_, F_SETFL, O_NONBLOCK);
    }

    void signal(int sig) const { ::kill(pid_, sig); }
    // Waits up to `timeout_ms` for the process to end; its wait status, or -1 while it still runs.
    int wait_exit(int timeout_ms = 5000) {
        for (int waited = 0; pid_ > 0; waited += 10) {
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            if (waited >= timeout_ms) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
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

    // What the server (the one last started) wrote to standard error so far.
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
    static int connect_socket(int fd) { return support::connect_socket(fd, port); }

private:
    std::string prefix_;
    std::vector<std::string> command_;
    fs::path root_, tree_;
    pid_t pid_ = -1;
    rlim_t open_file_hard_limit_ = 0;
    rlim_t open_file_limit_ = 0;
    int stderr_fd_ = -1;
    std::string log_;
};

// A connection to the server (see support::client).
class client : public support::client {
public:
    client() : support::client(port) {}
    explicit client(int receive_buffer) : support::client(port, receive_buffer) {}
};

// One request on a fresh connection; returns the whole response.
inline std::string exchange(std::string_view request, bool head_request = false) {
    client c;
    c.send(request);
    return c.read_response(head_request);
}

// A request with only a Host field.
inline std::string request(std::string_view method, std::string_view target, std::string_view version = "HTTP/1.1") {
    return std::string(method) + " " + std::string(target) + " " + std::string(version) + "\r\nHost: x\r\n\r\n";
}

inline std::string get(std::string_view target) { return exchange(request("GET", target)); }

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
    if (!support::has_shape(v, "???, 00 ??? 0000 00:00:00 GMT")) return false;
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
