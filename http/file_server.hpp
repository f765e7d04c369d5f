// File delivery: index and directory redirects, index pages, listings and file contents.
#pragma once

#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace http {

// Whether a URL path has a ".." segment, with slashes and backslashes both separating segments.
bool has_dot_dot_segment(std::string_view path);

// Answers the rest of a request for `relative_path` (below the working directory): a redirect, an
// error, a directory listing or the file. Uses the "Content-Type" already set as the file's type.
void serve_file(response_writer& w, const request& r, std::string_view relative_path);

}  // namespace http
