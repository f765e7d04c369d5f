// The tree the whole-connection harnesses serve, and the router that serves it as the server does.
#pragma once

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "http/router.hpp"
#include "server/server.hpp"

// The files a script may shrink, written again after every run that did.
inline void write_shrinkable_files() {
    std::ofstream("a.txt") << "alpha";
    std::ofstream("big.bin") << std::string(100000, 'b');
}

// A small tree to serve, made once in a new directory named from `name_template` (mkdtemp's form),
// which becomes the working directory: a file, a larger one (sent with sendfile), a listing and an
// index page. No file holds "HTTP/1.1 ", so a body never looks like an answer.
inline const http::router& serving_router(const char* name_template) {
    static http::router* routes = [name_template] {
        std::string name = name_template;
        std::filesystem::path root = ::mkdtemp(name.data());
        std::filesystem::create_directories(root / "d" / "sub");
        std::filesystem::create_directories(root / "i");
        std::ofstream(root / "i" / "index.html") << "<p>index</p>";
        for (int i = 0; i < 60; ++i) std::ofstream(root / "d" / ("entry-" + std::to_string(i) + ".txt")) << i;
        if (::chdir(root.c_str()) != 0) std::abort();
        write_shrinkable_files();
        // As the server: sending to a client that has gone costs an EPIPE, not the process.
        ::signal(SIGPIPE, SIG_IGN);
        url_ts = "files";
        auto* r = new http::router();
        r->handle("/files/", hello);
        return r;
    }();
    return *routes;
}
