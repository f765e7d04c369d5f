// The server's log: lines on standard error, each after the local date and time.
#pragma once

#include <string_view>

namespace http {

// Writes "YYYY/MM/DD hh:mm:ss " (local time), `message` and a line feed in one write.
void log_line(std::string_view message);

}  // namespace http
