// The Range header (RFC 7233): parsing against a file size, and the multipart/byteranges framing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct byte_range {
    std::int64_t first;
    std::int64_t length;
    bool operator==(const byte_range&) const = default;
};

// Parses a Range value against a file of `size` bytes into `out` (cleared first), in the order given,
// neither sorted nor merged. Returns false when the value is invalid (the caller answers 416).
// An absent or empty value, or one with no non-empty piece, gives true and no ranges.
bool parse_range(std::string_view value, std::int64_t size, std::vector<byte_range>& out);

// Appends "bytes FIRST-LAST/SIZE" to `out`.
void append_content_range(std::string& out, const byte_range& range, std::int64_t size);

// Appends what precedes the bytes of part `index` of a multipart/byteranges body: the delimiter
// (for part 0 "--BOUNDARY\r\n", later "\r\n--BOUNDARY\r\n"), "Content-Range: ...\r\n",
// "Content-Type: ...\r\n" and an empty line.
void append_part_head(std::string& out, std::size_t index, std::string_view boundary,
                      const byte_range& range, std::int64_t size, std::string_view content_type);

// Appends the closing "\r\n--BOUNDARY--\r\n".
void append_multipart_tail(std::string& out, std::string_view boundary);

// The exact byte count of the whole multipart body, computed without building it; -1 when it
// would not fit in an int64.
std::int64_t multipart_length(std::span<const byte_range> ranges, std::string_view boundary,
                              std::int64_t size, std::string_view content_type);

}  // namespace http
