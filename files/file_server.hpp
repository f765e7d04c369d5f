// File delivery: index and directory redirects, index pages, listings and file contents.
#pragma once
#include "files/layer.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "files/file_buffers.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "core/unique_fd.hpp"

namespace files {

// Whether a URL path has a ".." segment, with slashes and backslashes both separating segments.
bool has_dot_dot_segment(std::string_view path);

// The target of a request opened for reading, or why it could not be: one path walk answers both
// whether anything exists there and what delivery needs. An empty path names nothing (ENOENT); a
// path holding a NUL byte cannot be opened (EINVAL) and is not looked up. `buffers.opened_path`
// holds the path as it is opened; the file may have been opened ahead (`buffers.ahead`).
opened_target open_target(std::string_view relative_path, file_buffers& buffers);

// Answers the rest of a request for `relative_path` (below the working directory), whose target
// `open_target` opened: a redirect, an error, a directory listing or the file. Uses the
// "Content-Type" already set as the file's type.
void serve_file(http::response_writer& w, const http::request& r, opened_target target, file_buffers& buffers);

}  // namespace files
