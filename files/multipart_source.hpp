// A multipart/byteranges body produced from an open file part by part while it is sent.
#pragma once
#include "files/layer.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/body_source.hpp"
#include "files/byte_ranges.hpp"

namespace files {

// Holds the Range value as text, never the list of its ranges, and walks it again while producing
// the parts: what a response of many ranges keeps does not grow with their number. Small parts are
// copied from a window of the file read once for all the nearby parts that follow, so that a value
// of many small ranges does not cost a read each.
class multipart_source final : public http::body_source {
public:
    // Parts larger than this are sent straight from the file; smaller ones go through the window.
    static constexpr std::int64_t window_size = 32 * 1024;

    // `range_value` must be valid for a file of `size` bytes (as range_cursor walks it) and
    // `length` the body's length as multipart_length_sum gives it; `fd` stays open while this lives.
    multipart_source(int fd, std::int64_t size, std::string_view range_value, std::string boundary,
                     std::string content_type, std::int64_t length);
    multipart_source(const multipart_source&) = delete;
    multipart_source& operator=(const multipart_source&) = delete;

    std::int64_t length() const override { return length_; }
    pulled pull(std::string& out, std::size_t target, core::file_stretch& region) override;

private:
    // Appends the bytes of `range` (no larger than the window); false when the file ended first.
    bool copy_part(std::string& out, const byte_range& range);
    // Reads into the window the stretch of the file around `range` that it and the small parts
    // right after it need.
    void read_window(const byte_range& range);

    const int fd_;
    const std::int64_t size_;
    const std::string range_value_;
    const std::string boundary_;
    const std::string content_type_;
    const std::int64_t length_;
    range_cursor ranges_;  // walks range_value_: the parts not yet produced
    std::size_t index_ = 0;
    std::unique_ptr<char[]> window_;
    std::int64_t window_capacity_ = 0;
    std::int64_t window_offset_ = 0;  // where in the file the window starts
    std::int64_t window_filled_ = 0;  // how much of it holds the file's bytes
};

}  // namespace files
