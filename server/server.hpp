// The file server's own code: the URL prefix and the request handler.
#pragma once

#include <string>

#include "http/request.hpp"
#include "http/response.hpp"

// The URL prefix, set once at start-up before the listener opens and only read afterwards.
extern std::string url_ts;

// Answers a request below the route pattern "/" + url_ts + "/" from the file under the
// working directory that the rest of its path names.
void hello(http::response_writer& w, const http::request& r);
