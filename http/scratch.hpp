// Buffers that request handlers reuse from request to request, owned by the thread that serves them.
#pragma once
#include "http/layer.hpp"

#include <string>
#include <string_view>

#include "http/http_date.hpp"

namespace http {

// What a handler would otherwise allocate for each request. The connections' context owns one and
// lends it to each response writer it fills, so serving allocates nothing once these have grown,
// and no handler keeps state of its own between requests. This part is the router's and the
// date's; whoever registers handlers derives the rest of what they need (made by the factory given
// to the connections). Nothing in it describes a file beyond the request that opened it.
struct scratch_buffers {
    virtual ~scratch_buffers() = default;

    std::string cleaned_path;     // the router's cleaned form of the URL path
    http_date_cache last_modified;
};

}  // namespace http
