// The response writer: records status, header fields and the body as segments, without any I/O.
#pragma once
#include "http/layer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/body_source.hpp"
#include "http/header_map.hpp"
#include "core/file_stretch.hpp"
#include "core/unique_fd.hpp"

namespace http {

// A piece of a response body. file: a stretch of an adopted descriptor. bytes: the stretch
// `offset`, `length` of the writer's byte store (no descriptor). generated: the body source's.
struct body_segment : core::file_stretch {
    enum kind_t : std::uint8_t { bytes, file, generated } kind;
};

struct scratch_buffers;

class response_writer {
public:
    response_writer() = default;
    explicit response_writer(scratch_buffers& scratch) : scratch_(&scratch) {}

    // The buffers lent to the handler that fills this writer; whoever serves the request lends
    // them (here or at construction) before calling the handler.
    void lend(scratch_buffers& scratch) { scratch_ = &scratch; }
    scratch_buffers& scratch() const { return *scratch_; }

    header_map& header() { return headers_; }
    const header_map& header() const { return headers_; }

    // The first call fixes the status; later calls change nothing.
    void write_header(int status);
    void write(std::string_view bytes);
    // Keeps `file` open until the response has been sent or dropped; returns its descriptor.
    int adopt(core::unique_fd file);
    // `length` bytes of the adopted descriptor `fd` from `offset`.
    void write_file(int fd, std::int64_t offset, std::int64_t length);
    // A body produced while it is sent, after what was written so far. A response has at most one.
    void write_generated(std::unique_ptr<body_source> source);

    // The body's length announced as a number: the serializer writes it as "Content-Length" (in
    // place of any such field set as text) and compares the body with it.
    void set_content_length(std::int64_t length) { content_length_ = length; }
    std::optional<std::int64_t> content_length() const { return content_length_; }

    // 0 until a status is set or body is written.
    int status() const { return status_; }
    std::span<const body_segment> segments() const { return segments_; }
    std::string_view bytes(const body_segment& s) const {
        return std::string_view(bytes_).substr(std::size_t(s.offset), std::size_t(s.length));
    }
    // The source of the generated segment.
    body_source& source() { return *source_; }
    std::int64_t body_length() const;

    // Forgets everything and closes the adopted files, keeping capacity for the next response and
    // the lent buffers.
    void reset();
    // Hands the adopted descriptors to the caller, who closes them; once the response has gone.
    // When `into` cannot grow, nothing is handed over (and std::bad_alloc thrown).
    void release_files(std::vector<int>& into);
    // How many descriptors it adopted.
    std::size_t file_count() const { return files_.size(); }
    // Hands the adopted descriptors over to whoever sends the response: the writer has none left.
    std::vector<core::unique_fd> take_files() noexcept { return std::exchange(files_, {}); }

private:
    scratch_buffers* scratch_ = nullptr;
    int status_ = 0;
    std::optional<std::int64_t> content_length_;
    header_map headers_;
    std::string bytes_;
    std::vector<body_segment> segments_;
    std::vector<core::unique_fd> files_;
    std::unique_ptr<body_source> source_;  // destroyed before files_ is closed: it may read them
};

}  // namespace http

namespace http {

// The one form of every error answer: the status, "Content-Type" "text/plain; charset=utf-8",
// "X-Content-Type-Options" "nosniff", and the message with a line feed as the body. Header fields
// set earlier stay.
void send_error(response_writer& w, int status, std::string_view message);

// The standard not-found answer: 404 "404 page not found".
void send_not_found(response_writer& w);

}  // namespace http
