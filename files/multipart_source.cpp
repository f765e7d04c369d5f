// A multipart/byteranges body produced from an open file part by part while it is sent.
#include "files/multipart_source.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace files {

namespace {
// A part joins the window of the parts before it when it lies at most this far from them: reading
// the bytes between costs less than a read of its own.
constexpr std::int64_t gap_limit = 4096;
// How many parts ahead are looked at to size the window, so that one pull stays short however
// many ranges the value holds.
constexpr int lookahead_parts = 1024;
}  // namespace

multipart_source::multipart_source(int fd, std::int64_t size, std::string_view range_value, std::string boundary,
                                   std::string content_type, std::int64_t length)
    : fd_(fd),
      size_(size),
      range_value_(range_value),
      boundary_(std::move(boundary)),
      content_type_(std::move(content_type)),
      length_(length),
      ranges_(range_value_, size) {}

http::body_source::pulled multipart_source::pull(std::string& out, std::size_t target, core::file_stretch& region) {
    while (out.size() < target) {
        byte_range range;
        // The value was checked when the response was made, so the walk ends only at its end.
        if (!ranges_.next(range)) {
            append_multipart_tail(out, boundary_);
            return pulled::done;
        }
        append_part_head(out, index_++, boundary_, range, size_, content_type_);
        if (range.length > window_size) {
            region = {fd_, range.first, range.length};
            return pulled::more;
        }
        if (!copy_part(out, range)) return pulled::short_body;
    }
    return pulled::more;
}

bool multipart_source::copy_part(std::string& out, const byte_range& range) {
    const std::int64_t end = range.first + range.length;
    const auto held = [&] { return range.first >= window_offset_ && end <= window_offset_ + window_filled_; };
    if (!held()) read_window(range);
    if (held()) {
        out.append(window_.get() + (range.first - window_offset_), std::size_t(range.length));
        return true;
    }
    // The file ended early: what it still had of the part ends the body.
    const std::int64_t available = window_offset_ + window_filled_ - range.first;
    if (available > 0) out.append(window_.get() + (range.first - window_offset_), std::size_t(available));
    return false;
}

void multipart_source::read_window(const byte_range& range) {
    std::int64_t first = range.first, end = range.first + range.length;
    range_cursor ahead = ranges_;
    byte_range next;
    for (int i = 0; i < lookahead_parts && ahead.next(next); ++i) {
        if (next.length > window_size) continue;  // sent from the file, it needs no window
        const std::int64_t next_end = next.first + next.length;
        const bool near = next.first - end <= gap_limit && first - next_end <= gap_limit;
        const std::int64_t joined_first = std::min(first, next.first), joined_end = std::max(end, next_end);
        if (!near || joined_end - joined_first > window_size) break;
        first = joined_first;
        end = joined_end;
    }
    // Grown as needed: the few parts of an ordinary request need a small window.
    if (window_capacity_ < end - first) {
        window_capacity_ = std::min(window_size, std::max(end - first, 2 * window_capacity_));
        window_ = std::make_unique_for_overwrite<char[]>(std::size_t(window_capacity_));
    }
    window_offset_ = first;
    window_filled_ = 0;
    while (window_filled_ < end - first) {
        const ssize_t n = ::pread(fd_, window_.get() + window_filled_, std::size_t(end - first - window_filled_),
                                  first + window_filled_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        window_filled_ += n;
    }
}

}  // namespace files
