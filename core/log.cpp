// The server's log: lines on standard error, each after the local date and time.
#include "core/log.hpp"

#include <arpa/inet.h>
#include <execinfo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/text.hpp"

namespace core {

namespace {

// Appends to `out` without allocating: a crash log line must not fail for want of memory.
struct fixed_text {
    char* data;
    std::size_t capacity;
    std::size_t size = 0;

    void append(std::string_view text) {
        std::size_t n = std::min(text.size(), capacity - size);
        std::memcpy(data + size, text.data(), n);
        size += n;
    }
    void append_number(std::int64_t n) {
        char digits[max_decimal_length];
        append(format_decimal(n, digits));
    }
};

void append_peer_address(fixed_text& out, int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        out.append("unknown");
        return;
    }
    char host[INET6_ADDRSTRLEN] = "";
    unsigned port = 0;
    if (addr.ss_family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        port = ntohs(a6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
            ::inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], host, sizeof host);
            out.append(host);
        } else {
            ::inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
            out.append("[");
            out.append(host);
            out.append("]");
        }
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        port = ntohs(a4->sin_port);
        ::inet_ntop(AF_INET, &a4->sin_addr, host, sizeof host);
        out.append(host);
    }
    out.append(":");
    out.append_number(port);
}

// The frames of the calling thread, symbolised where memory allows, bare addresses otherwise.
void append_stack_trace(fixed_text& out) {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, n);
    for (int i = 0; i < n; ++i) {
        if (symbols) {
            out.append(symbols[i]);
        } else {
            char address[24];
            int length = std::snprintf(address, sizeof address, "%p", frames[i]);
            out.append(std::string_view(address, std::size_t(length)));
        }
        out.append("\n");
    }
    std::free(symbols);
}

}  // namespace

void log_line(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    // One call per line, so that lines of different threads never interleave; and no allocation,
    // so that a line about memory running out can still be written.
    iovec parts[] = {{stamp, n}, {const_cast<char*>(message.data()), message.size()}, {const_cast<char*>("\n"), 1}};
    [[maybe_unused]] ssize_t written = ::writev(STDERR_FILENO, parts, 3);
}

void log_panic(int socket, std::string_view failure, char* buffer) {
    fixed_text line{buffer, panic_buffer_size};
    line.append("http: panic serving ");
    append_peer_address(line, socket);
    line.append(": ");
    line.append(failure);
    line.append("\n");
    fixed_text trace{line.data + line.size, std::min(trace_limit, line.capacity - line.size)};
    append_stack_trace(trace);
    line.size += trace.size;
    if (line.data[line.size - 1] == '\n') --line.size;
    log_line(std::string_view(line.data, line.size));
}

}  // namespace core
