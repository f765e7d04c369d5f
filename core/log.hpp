// The server's log: lines on standard error, each after the local date and time.
#pragma once

#include <cstddef>
#include <string_view>

namespace core {

// Writes "YYYY/MM/DD hh:mm:ss " (local time), `message` and a line feed in one write.
void log_line(std::string_view message);

// Writes "http: panic serving PEER: FAILURE" and a trace of the calling thread (at most
// `trace_limit` bytes) as one log line, composed in `buffer`: nothing is allocated, so the line
// can report memory running out.
inline constexpr std::size_t trace_limit = 65536;
inline constexpr std::size_t panic_buffer_size = trace_limit + 4096;
void log_panic(std::string_view peer, std::string_view failure, char* buffer);

}  // namespace core
