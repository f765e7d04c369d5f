// The server's log: lines on standard error, each after the local date and time.
#include "core/log.hpp"

#include <execinfo.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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
};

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

void log_panic(std::string_view peer, std::string_view failure, char* buffer) {
    fixed_text line{buffer, panic_buffer_size};
    line.append("http: panic serving ");
    line.append(peer);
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
