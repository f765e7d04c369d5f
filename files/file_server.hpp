// File delivery: index and directory redirects, index pages, listings and file contents.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "files/file_status.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "core/unique_fd.hpp"
#include "http/scratch.hpp"

namespace files {

// Whether a URL path has a ".." segment, with slashes and backslashes both separating segments.
bool has_dot_dot_segment(std::string_view path);

// The target of a request opened for reading, or why it could not be: one path walk answers both
// whether anything exists there and what delivery needs. An empty path names nothing (ENOENT); a
// path holding a NUL byte cannot be opened (EINVAL) and is not looked up. `scratch.opened_path`
// holds the path as it is opened; the file may have been opened ahead (`scratch.ahead`).
struct opened_target {
    core::unique_fd file;
    int error = 0;
    std::optional<file_status> status;  // the file's metadata, when it was read with the file's opening
};
opened_target open_target(std::string_view relative_path, http::scratch_buffers& scratch);

// Answers the rest of a request for `relative_path` (below the working directory), whose target
// `open_target` opened: a redirect, an error, a directory listing or the file. Uses the
// "Content-Type" already set as the file's type.
void serve_file(http::response_writer& w, const http::request& r, opened_target target);

}  // namespace files
