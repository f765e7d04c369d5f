// The Range header (RFC 7233): parsing against a file size, and the multipart/byteranges framing.
#include "http/byte_ranges.hpp"

#include <algorithm>
#include <optional>

#include "http/text.hpp"

namespace http {

namespace {

constexpr std::string_view prefix = "bytes=";

// White space around a piece and around its numbers.
constexpr std::string_view space = " \t\r\n";

// Decimal digits with an optional leading "+" (a leniency beyond the digits-only grammar of RFC 7233 2.1);
// nothing when empty, negative or out of int64 range.
std::optional<std::int64_t> parse_number(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    return parse_decimal(s);
}

// One piece of the set, "first-last" or the suffix form "-n" (RFC 7233 2.1).
std::optional<byte_range> parse_piece(std::string_view piece, std::int64_t size) {
    const auto hyphen = piece.find('-');
    if (hyphen == std::string_view::npos) return std::nullopt;
    const auto first = trim(piece.substr(0, hyphen), space);
    const auto last = trim(piece.substr(hyphen + 1), space);

    if (first.empty()) {
        auto n = parse_number(last);
        if (!n) return std::nullopt;
        *n = std::min(*n, size);
        // A zero-length range has no last position to put in Content-Range, so it is refused
        // rather than answered with "bytes 100-99/100".
        if (*n == 0) return std::nullopt;
        return byte_range{size - *n, *n};
    }

    const auto s = parse_number(first);
    if (!s || *s >= size) return std::nullopt;
    if (last.empty()) return byte_range{*s, size - *s};
    auto e = parse_number(last);
    if (!e || *e < *s) return std::nullopt;
    *e = std::min(*e, size - 1);
    return byte_range{*s, *e - *s + 1};
}

std::size_t digits(std::int64_t v) {
    // Magnitude in unsigned arithmetic, so that the lowest int64 does not overflow.
    auto u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    std::size_t n = v < 0 ? 2 : 1;
    while (u >= 10) {
        u /= 10;
        ++n;
    }
    return n;
}

}  // namespace

bool parse_range(std::string_view value, std::int64_t size, std::vector<byte_range>& out) {
    out.clear();
    if (value.empty()) return true;
    // "bytes" is the only unit (RFC 7233 2.1), spelled exactly; anything else is refused, not ignored.
    if (!value.starts_with(prefix)) return false;
    value.remove_prefix(prefix.size());

    while (true) {
        const auto comma = value.find(',');
        const auto piece = trim(value.substr(0, comma), space);
        // Empty list elements are allowed by the list rule of RFC 7230 7.
        if (!piece.empty()) {
            const auto range = parse_piece(piece, size);
            if (!range) return false;
            out.push_back(*range);
        }
        if (comma == std::string_view::npos) return true;
        value.remove_prefix(comma + 1);
    }
}

void append_content_range(std::string& out, const byte_range& range, std::int64_t size) {
    out += "bytes ";
    append_decimal(out, range.first);
    out += '-';
    append_decimal(out, range.first + range.length - 1);
    out += '/';
    append_decimal(out, size);
}

// A multipart/byteranges body (RFC 7233 4.1, appendix A), here with two parts:
//
//   --BOUNDARY CRLF
//   Content-Range: bytes 2-3/100 CRLF
//   Content-Type: text/plain CRLF
//   CRLF
//   <bytes 2 to 3>
//   CRLF --BOUNDARY CRLF
//   Content-Range: bytes 0-0/100 CRLF
//   Content-Type: text/plain CRLF
//   CRLF
//   <byte 0>
//   CRLF --BOUNDARY-- CRLF
//
// The CRLF before each later delimiter belongs to the delimiter, not to the part's bytes.
void append_part_head(std::string& out, std::size_t index, std::string_view boundary,
                      const byte_range& range, std::int64_t size, std::string_view content_type) {
    if (index > 0) out += "\r\n";
    out += "--";
    out += boundary;
    out += "\r\nContent-Range: ";
    append_content_range(out, range, size);
    out += "\r\nContent-Type: ";
    out += content_type;
    out += "\r\n\r\n";
}

void append_multipart_tail(std::string& out, std::string_view boundary) {
    out += "\r\n--";
    out += boundary;
    out += "--\r\n";
}

std::int64_t multipart_length(std::span<const byte_range> ranges, std::string_view boundary,
                              std::int64_t size, std::string_view content_type) {
    // Each term mirrors one append above; the body itself is produced only while it is sent.
    constexpr std::size_t delimiter = 2 + 2;                        // "--" ... CRLF
    constexpr std::size_t range_line = 15 + 6 + 1 + 1 + 2;          // "Content-Range: bytes " "-" "/" CRLF
    constexpr std::size_t type_line = 14 + 2;                       // "Content-Type: " ... CRLF
    constexpr std::size_t blank = 2;                                // CRLF
    const std::size_t part = delimiter + boundary.size() + range_line + type_line +
                             content_type.size() + blank + digits(size);

    // Near the largest file size the framing can push the total past int64: report that as -1.
    std::int64_t total = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto& r = ranges[i];
        const std::size_t head = (i > 0 ? 2 : 0) + part + digits(r.first) + digits(r.first + r.length - 1);
        if (__builtin_add_overflow(total, static_cast<std::int64_t>(head), &total) ||
            __builtin_add_overflow(total, r.length, &total))
            return -1;
    }
    const auto tail = static_cast<std::int64_t>(2 + 2 + boundary.size() + 2 + 2);  // CRLF "--" ... "--" CRLF
    return __builtin_add_overflow(total, tail, &total) ? -1 : total;
}

}  // namespace http
