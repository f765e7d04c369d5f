// One parsed request head: method, target, version, header fields and the body's framing.
#pragma once
#include "http/layer.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// What a head says, apart from the buffers below that keep their capacity from request to request.
// Views point into the connection's input; a request lives only while its handler runs.
struct request_head {
    std::string_view method;
    std::string_view target;  // as received: origin, absolute or authority form, or "*"
    std::string_view scheme;  // absolute form only
    std::string_view host;    // absolute form only (the authority)
    std::string_view raw_query;
    bool force_query = false;  // the target ends in a lone "?"
    int major = 1;
    int minor = 1;

    // How a body follows the head: none, a length, or the chunked coding.
    std::int64_t content_length = 0;
    bool chunked = false;

    // The other fields the server acts on, recognised once while the head is parsed. A field of
    // one value holds what the first field of its name says, and an absent field reads as an empty
    // one; the fields of a list name (Connection, Expect) are read as the one list they make
    // together (RFC 7230 3.2.2).
    std::string_view if_modified_since;
    std::string_view if_range;
    std::string_view range;
    bool connection_close = false;       // the Connection list holds "close"
    bool connection_keep_alive = false;  // ... or "keep-alive"
    enum class expectation : std::uint8_t {
        none,          // no Expect field, or only empty ones
        continue_100,  // the Expect list holds "100-continue" and nothing else
        unknown,       // anything else, which cannot be met
    };
    expectation expect = expectation::none;

    bool at_least_11() const { return major > 1 || (major == 1 && minor >= 1); }
    bool has_body() const { return chunked || content_length > 0; }
};

struct request : request_head {
    std::string path;  // percent-decoded; empty for the authority form
    std::vector<std::pair<std::string_view, std::string_view>> headers;

    // The first value of a header field, or empty; `found` tells an empty value from an absent one.
    std::string_view header(std::string_view name, bool* found = nullptr) const;

    // Back to a request with nothing parsed, keeping the capacity of its buffers.
    void clear() {
        static_cast<request_head&>(*this) = {};
        path.clear();
        headers.clear();
    }
};

}  // namespace http
