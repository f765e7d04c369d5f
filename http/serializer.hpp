// Frames a recorded response: status line, header fields, and how its body goes onto the wire.
#pragma once
#include "http/layer.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "http/response.hpp"

namespace http {

// A body that ends within this many bytes gets a Content-Length; a longer one of unknown length
// goes chunked (HTTP/1.1) or delimited by closing the connection (HTTP/1.0).
// This size and rule are the server's defined behaviour toward clients, not a tuning knob: keep both.
inline constexpr std::int64_t response_buffer_size = 2048;

// What the connection knows about the request that shapes the response's framing.
struct exchange {
    bool head = false;            // method HEAD: headers of the same GET, no body
    bool http11 = true;           // request version at least 1.1
    bool keep_alive = true;       // the request lets the connection persist (RFC 7230 6.3)
    bool must_close = false;      // the connection layer ends the connection after this response
    bool announce_close = false;  // ... and says so with "Connection: close" on every version
};

struct framing {
    bool send_body = true;
    bool chunked = false;  // the body is sent as one chunk and the last-chunk
    bool close = false;    // the connection ends after this response
    std::int64_t announced = -1;  // the Content-Length sent, or -1
};

// The standard reason phrase (RFC 7231, RFC 6585) of `status`, or "" for an unknown one.
std::string_view status_text(int status);

// Appends the status line and header fields to `out` (with the chunk-size line of a chunked body)
// and returns the framing. `date` is the current IMF-fixdate, used unless the handler set "Date".
framing serialize_head(const response_writer& w, const exchange& x, std::string_view date, std::string& out);

}  // namespace http
