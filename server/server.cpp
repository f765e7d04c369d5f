// Start-up and the request handler: serves the working directory under /PREFIX/ on port 55123.
#include "server/server.hpp"

#include <cerrno>
#include <cstdio>

#include "files/content_type.hpp"
#include "files/file_server.hpp"
#include "files/opened_ahead.hpp"
#include "net/listener.hpp"
#include "http/connection.hpp"
#include "http/router.hpp"

std::string url_ts;

void hello(http::response_writer& w, const http::request& r) {
    // Buffers lent with the writer keep their capacity from request to request.
    auto& buffers = static_cast<hello_buffers&>(w.scratch());
    std::string& pattern = buffers.route_pattern;
    std::string& relative = buffers.relative_path;
    pattern.clear();
    pattern += '/';
    pattern += url_ts;
    pattern += '/';
    // The router passes only paths that begin with the pattern: its first occurrence is there.
    if (r.path.starts_with(pattern)) {
        relative.assign(r.path, pattern.size());
    } else {
        relative.assign(r.path);
        if (std::size_t at = relative.find(pattern); at != std::string::npos) relative.erase(at, pattern.size());
    }

    // Nothing outside the working directory: no ".." segment, no absolute path.
    if (files::has_dot_dot_segment(r.path) || relative.starts_with('/')) {
        http::send_error(w, 400, "invalid URL path");
        return;
    }
    // Only "no such file" is answered here, without the handler's headers; any other failure to
    // open is answered by file delivery.
    files::opened_target target = files::open_target(relative, buffers);
    if (target.error == ENOENT) {
        http::send_not_found(w);
        return;
    }
    w.header().set(http::known_field::cache_control, "no-cache, no-store, must-revalidate");
    w.header().set(http::known_field::pragma, "no-cache");
    w.header().set(http::known_field::expires, "Sat, 01 Jan 1994 00:10:20 GMT");
    w.header().set(http::known_field::content_type, files::content_type_for(relative));
    files::serve_file(w, r, std::move(target), buffers);
}

net::session_factory_maker hello_sessions(const http::router& r) {
    return [&r](core::retired_files& retired, net::io_ring* ring) -> std::unique_ptr<net::session_factory> {
        auto buffers = std::make_unique<hello_buffers>();
        std::unique_ptr<files::opened_ahead> planner;
        if (ring) {
            planner = std::make_unique<files::opened_ahead>(*ring);
            buffers->ahead = planner.get();
        }
        return std::make_unique<http::connection_factory>(r, retired, std::move(buffers), std::move(planner));
    };
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: server PREFIX\n", stderr);
        return 2;
    }
    url_ts = argv[1];
    http::default_router().handle("/" + url_ts + "/", hello);
    // Drained after SIGTERM or SIGINT: done. Otherwise the listener could not be had, or accepting
    // failed for good: say so, and fail.
    std::string error = net::listen_and_serve(":55123", hello_sessions(http::default_router()));
    if (error.empty()) return 0;
    std::fprintf(stderr, "server: %s\n", error.c_str());
    return 1;
}
