// The Range header (RFC 7233): parsing against a file size, and the multipart/byteranges framing.
#pragma once
#include "files/layer.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace files {

struct byte_range {
    std::int64_t first;
    std::int64_t length;
    bool operator==(const byte_range&) const = default;
};

// Walks the ranges of a Range value against a file of `size` bytes, parsing each piece only when it
// is reached, so that a value of many ranges never has to be held as a list. Ranges come in the
// order given, neither sorted nor merged. An absent or empty value, or one with no non-empty piece,
// has no ranges.
class range_cursor {
public:
    // `value` must outlive the cursor; a copy of the cursor walks on independently.
    range_cursor(std::string_view value, std::int64_t size);
    // The next range; false at the end or at an invalid piece.
    bool next(byte_range& out);
    // Whether the walk stopped at an invalid value (the caller answers 416).
    bool invalid() const { return invalid_; }

private:
    std::string_view rest_;  // the pieces not yet walked
    std::int64_t size_;
    bool done_ = false;
    bool invalid_ = false;
};

// Parses a Range value against a file of `size` bytes into `out` (cleared first), as range_cursor
// walks it. Returns false when the value is invalid.
bool parse_range(std::string_view value, std::int64_t size, std::vector<byte_range>& out);

// "bytes FIRST-LAST/SIZE" at its longest: three int64 values and the text between them.
inline constexpr std::size_t content_range_length = 6 + 3 * 20 + 2;

// Writes "bytes FIRST-LAST/SIZE" into `buf` and returns it.
std::string_view format_content_range(const byte_range& range, std::int64_t size, char (&buf)[content_range_length]);
// Appends "bytes FIRST-LAST/SIZE" to `out`.
void append_content_range(std::string& out, const byte_range& range, std::int64_t size);

// Appends what precedes the bytes of part `index` of a multipart/byteranges body: the delimiter
// (for part 0 "--BOUNDARY\r\n", later "\r\n--BOUNDARY\r\n"), "Content-Range: ...\r\n",
// "Content-Type: ...\r\n" and an empty line.
void append_part_head(std::string& out, std::size_t index, std::string_view boundary,
                      const byte_range& range, std::int64_t size, std::string_view content_type);

// Appends the closing "\r\n--BOUNDARY--\r\n".
void append_multipart_tail(std::string& out, std::string_view boundary);

// Adds up the exact byte count of a multipart body part by part, without building it. The parts'
// content type counts only at the end, so that it need not be looked up before there are parts.
class multipart_length_sum {
public:
    multipart_length_sum(std::size_t boundary_size, std::int64_t size)
        : boundary_size_(boundary_size), size_(size) {}
    // Counts the next part: its head and its bytes.
    void add(const byte_range& range);
    // The whole body's length with its closing delimiter, the parts typed `content_type`; -1 when it
    // would not fit in an int64.
    std::int64_t total(std::string_view content_type) const;

private:
    std::size_t boundary_size_;
    std::int64_t size_;
    std::size_t parts_ = 0;
    // The parts' positions and bytes, and the CRLF before each later delimiter; -1 once it overflowed.
    std::int64_t sum_ = 0;
};

// The exact byte count of the whole multipart body, computed without building it; -1 when it
// would not fit in an int64.
std::int64_t multipart_length(std::span<const byte_range> ranges, std::string_view boundary,
                              std::int64_t size, std::string_view content_type);

}  // namespace files
