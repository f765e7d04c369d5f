// The server's log: lines on standard error, each after the local date and time.
#include "http/log.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <ctime>

namespace http {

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

}  // namespace http
