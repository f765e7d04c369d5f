// Buffers that request handlers reuse from request to request, owned by the thread that serves them.
#pragma once

#include <string>

#include "http/http_date.hpp"
#include "files/listing.hpp"
#include "files/opened_ahead.hpp"

namespace http {

// Everything a handler would otherwise allocate for each request. The connections' context owns one
// and lends it to each response writer it fills, so serving allocates nothing once these have
// grown, and no handler keeps state of its own between requests. Only `last_modified` and `ahead`
// carry anything from one request to the next, and only as caches (of a date's text, and of which
// path a URL target opens).
struct scratch_buffers {
    std::string route_pattern;   // the file handler's "/" PREFIX "/"
    std::string relative_path;   // the URL path without the route pattern
    std::string cleaned_path;    // the router's cleaned form of the URL path
    std::string opened_path;     // the path file delivery opens
    std::string listing;         // a directory listing being rendered
    files::listing_entries directory;   // the entries of that directory
    http_date_cache last_modified;
    files::opened_ahead ahead;          // files opened for the round's requests before they were served
};

}  // namespace http
