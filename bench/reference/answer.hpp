// What both reference servers share: the one answer, the head counter and the listener.
#pragma once

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace reference {

constexpr char header[] = "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\nContent-Type: text/plain\r\n\r\n";
constexpr std::size_t answer_size = sizeof header - 1 + 1024;
// Answers laid end to end, so that many owed at once go out in one write from any point of the cycle.
constexpr std::size_t answers_in_block = 1024;
constexpr std::size_t block_size = answers_in_block * answer_size;

inline std::string answer_block() {
    std::string answer = header + std::string(1024, 'x'), block;
    block.reserve(block_size);
    for (std::size_t i = 0; i < answers_in_block; ++i) block += answer;
    return block;
}

// Counts the heads that end in data, carrying a partial "\r\n\r\n" across reads in *matched.
inline std::uint64_t count_heads(const char* p, const char* end, std::uint8_t* matched) {
    std::uint64_t heads = 0;
    std::uint8_t m = *matched;
    while (p < end) {
        if (m == 0) {
            p = static_cast<const char*>(std::memchr(p, '\r', std::size_t(end - p)));
            if (!p) break;
            ++p;
            m = 1;
            continue;
        }
        char c = *p++;
        if (c == "\r\n\r\n"[m]) {
            if (++m == 4) {
                ++heads;
                m = 0;
            }
        } else {
            m = c == '\r' ? 1 : 0;
        }
    }
    *matched = m;
    return heads;
}

// Benchmarks open thousands of connections: the descriptor limit as high as allowed, which is returned.
inline rlim_t raise_file_limit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    return files.rlim_cur;
}

// A listening TCP socket on every address at `port` (`type_flags` added to SOCK_STREAM), or -1.
inline int listen_on(int port, int type_flags) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | type_flags, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace reference
