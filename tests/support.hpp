// Helpers shared by the unit and wire tests: files, text shapes, a loopback client, raw responses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace support {

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// How many descriptors this process holds open.
inline std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether `s` has the shape of `shape`, where '0' stands for a digit and '?' for any byte.
inline bool has_shape(std::string_view s, std::string_view shape) {
    if (s.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool digit = s[i] >= '0' && s[i] <= '9';
        if (shape[i] == '0' ? !digit : shape[i] != '?' && s[i] != shape[i]) return false;
    }
    return true;
}

// Whether a log line opens with the server's "YYYY/MM/DD hh:mm:ss " stamp (20 bytes).
inline bool stamped(std::string_view line) { return has_shape(line.substr(0, 20), "0000/00/00 00:00:00 "); }

// The fields of /proc/PID/stat after the command name, which may hold spaces: [0] is the state.
inline std::vector<std::string> stat_fields(pid_t pid) {
    std::string all = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t paren = all.rfind(')');
    if (paren == std::string::npos) return {};
    std::istringstream rest(all.substr(paren + 1));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

// User plus system CPU time the process has used, in seconds.
inline double cpu_seconds(pid_t pid) {
    auto f = stat_fields(pid);
    return (std::stod(f.at(11)) + std::stod(f.at(12))) / double(::sysconf(_SC_CLK_TCK));
}

// The first value of the header field `name` in the head of the raw `response`, or "".
inline std::string field(const std::string& response, const std::string& name) {
    std::string head = response.substr(0, response.find("\r\n\r\n") + 2);
    std::size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

// Size of the complete response at the start of `s`: the head and a body framed by Content-Length
// or the chunked coding (no body for HEAD, 304, 204 and 1xx). 0 while it is incomplete, and for a
// body that runs to the close.
inline std::size_t response_size(const std::string& s, bool head_request = false) {
    std::size_t end = s.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::size_t body = end + 4;
    int status = std::atoi(s.c_str() + 9);
    if (head_request || status == 304 || status == 204 || status / 100 == 1) return body;
    if (std::string cl = field(s, "Content-Length"); !cl.empty()) {
        std::size_t total = body + std::stoull(cl);
        return s.size() >= total ? total : 0;
    }
    if (field(s, "Transfer-Encoding") == "chunked") {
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

// Connects the IPv4 socket `fd` to 127.0.0.1:`port`; on failure closes it and returns -1.
inline int connect_socket(int fd, std::uint16_t port) {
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

// A loopback connection with a few blocking helpers; every read gives up after a few seconds.
class client {
public:
    explicit client(std::uint16_t port) : fd_(connect_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), port)) {}
    // With a receive buffer of `receive_buffer` bytes, set before connecting so that the window it
    // offers stays that small: the peer's answers then move only as fast as they are read.
    client(std::uint16_t port, int receive_buffer) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        fd_ = connect_socket(fd, port);
    }
    ~client() {
        if (fd_ >= 0) ::close(fd_);
    }
    client(const client&) = delete;
    int fd() const { return fd_; }
    bool connected() const { return fd_ >= 0; }
    // Ends the connection with a reset (RST) instead of an orderly close.
    void reset() {
        if (fd_ < 0) return;
        linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd_);
        fd_ = -1;
    }
    std::uint16_t local_port() const {
        sockaddr_in addr{};
        socklen_t length = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
        return ntohs(addr.sin_port);
    }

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
    // Reads exactly one response (see response_size); a body without framing runs to the close,
    // and what arrived is returned when the response stays incomplete.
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

    int fd_ = -1;
    std::string rest_;
};

}  // namespace support
