// The file server's own code: the URL prefix and the request handler.
#pragma once
#include "server/layer.hpp"

#include <string>

#include "files/file_buffers.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "net/session.hpp"
#include "http/response.hpp"

// The URL prefix, set once at start-up before the listener opens and only read afterwards.
extern std::string url_ts;

// What hello is lent with each response writer.
struct hello_buffers final : files::file_buffers {
    std::string route_pattern;  // "/" PREFIX "/"
    std::string relative_path;  // the URL path without the route pattern
};

// Answers a request below the route pattern "/" + url_ts + "/" from the file under the
// working directory that the rest of its path names.
// The writer's lent buffers are a hello_buffers.
void hello(http::response_writer& w, const http::request& r);

// The sessions of each event loop: connections that answer with `r`, lending handlers hello_buffers.
net::session_factory_maker hello_sessions(const http::router& r);
