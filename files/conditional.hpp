// Conditional and range rules: Last-Modified and 304, If-Range, and the 206, 416 and 200 answers.
#pragma once
#include "files/layer.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

#include "http/request.hpp"
#include "http/response.hpp"

namespace files {

// The modification-time test (RFC 7232 3.3), for a directory or a file. True when it answered 304;
// otherwise "Last-Modified" is set wherever the modification time counts as present.
bool answer_not_modified(http::response_writer& w, const http::request& r, const timespec& modified);

// The content of the regular file open as `fd` (an adopted descriptor) after the modification-time
// test: If-Range, then the Range header, giving a 416, a 206 of one range or of several
// (multipart/byteranges), or the whole file with 200.
void serve_content(http::response_writer& w, const http::request& r, int fd, std::int64_t size, const timespec& modified);

}  // namespace files
