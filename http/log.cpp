// The server's log: lines on standard error, each after the local date and time.
#include "http/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace http {

void log_line(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(stamp, n);
    line += message;
    line += '\n';
    // One write per line, so lines of different threads never interleave.
    for (std::size_t done = 0; done < line.size();) {
        ssize_t w = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (w <= 0) break;
        done += std::size_t(w);
    }
}

}  // namespace http
