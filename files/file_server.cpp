// File delivery: index and directory redirects, index pages, listings and file contents.
#include "files/file_server.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "files/conditional.hpp"
#include "files/listing.hpp"
#include "core/retired_files.hpp"
#include "core/unique_fd.hpp"
#include "http/url.hpp"

namespace files {

bool has_dot_dot_segment(std::string_view path) {
    auto separator = [](char c) { return c == '/' || c == '\\'; };
    for (std::size_t at = path.find(".."); at != std::string_view::npos; at = path.find("..", at + 1)) {
        bool starts = at == 0 || separator(path[at - 1]);
        bool ends = at + 2 == path.size() || separator(path[at + 2]);
        if (starts && ends) return true;
    }
    return false;
}

namespace {

// The one mapping from a failed open or stat to an answer.
void send_open_error(http::response_writer& w, int error) {
    if (error == ENOENT) {
        send_not_found(w);
    } else if (error == EACCES || error == EPERM) {
        send_error(w, 403, "403 Forbidden");
    } else {
        send_error(w, 500, "500 Internal Server Error");
    }
}

// Whether a failed open or stat tells nothing of the file itself: descriptors, memory or buffers
// ran short, the call was cut short, or the device failed. Every other failure (missing, not
// permitted, a link that leads nowhere) belongs to the file.
bool says_nothing_of_the_file(int error) {
    switch (error) {
    case EMFILE: case ENFILE: case ENOMEM: case ENOBUFS:
    case EAGAIN: case EINTR:
    case EIO: case ESTALE: case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

// A redirect relative to the request's URL: no body, the query carried along.
void local_redirect(http::response_writer& w, const http::request& r, std::string location) {
    if (!r.raw_query.empty()) location.append("?").append(r.raw_query);
    w.header().set(http::known_field::location, location);
    w.write_header(301);
}

}  // namespace

opened_target open_target(std::string_view relative_path, file_buffers& buffers) {
    opened_target target;
    if (relative_path.empty()) {
        target.error = ENOENT;
    } else if (relative_path.find('\0') != std::string_view::npos) {
        target.error = EINVAL;
    } else {
        // Runs of slashes, "." segments and a trailing slash do not change what the path names.
        std::string& path = buffers.opened_path;
        http::clean_path(relative_path, path);
        target = buffers.open(path);
    }
    return target;
}

void serve_file(http::response_writer& w, const http::request& r, opened_target target, file_buffers& buffers) {
    if (r.path.ends_with("/index.html")) {
        local_redirect(w, r, "./");
        return;
    }
    if (!target.file) {
        send_open_error(w, target.error);
        return;
    }
    file_status st;
    if (target.status) {
        st = *target.status;
    } else if (!read_status(target.file.get(), st)) {
        send_open_error(w, errno);
        return;
    }
    // The writer keeps what is opened until the response has gone, whatever the answer.
    int fd = w.adopt(std::move(target.file));
    if (S_ISDIR(st.mode)) {
        if (!r.path.ends_with('/')) {
            // The last segment names the directory, written as a listing's link to it is: no name
            // can break the header line, or read as a query, a fragment, an escape or a scheme.
            std::string location;
            http::append_relative_reference(location, std::string_view(r.path).substr(r.path.rfind('/') + 1));
            location += '/';
            local_redirect(w, r, std::move(location));
            return;
        }
        core::unique_fd index = core::open_reclaiming(fd, "index.html", file_open_flags);
        file_status index_st;
        if (index && read_status(index.get(), index_st)) {
            fd = w.adopt(std::move(index));
            st = index_st;
        } else if (says_nothing_of_the_file(errno)) {
            // A page that may well be there: listing the directory would show what it hides.
            send_error(w, 500, "500 Internal Server Error");
            return;
        }
    }
    if (S_ISDIR(st.mode)) {
        if (answer_not_modified(w, r, st.modified)) return;
        std::string& listing = buffers.listing;
        listing.clear();
        if (!render_listing(fd, buffers.directory, listing)) {
            send_error(w, 500, "Error reading directory");
            return;
        }
        w.header().set(http::known_field::content_type, "text/html; charset=utf-8");
        w.write_header(200);
        w.write(listing);
        return;
    }
    if (answer_not_modified(w, r, st.modified)) return;
    serve_content(w, r, fd, S_ISREG(st.mode) ? st.size : 0, st.modified);
}

}  // namespace files
