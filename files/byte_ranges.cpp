// The Range header (RFC 7233): parsing against a file size, and the multipart/byteranges framing.
#include "files/byte_ranges.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "core/text.hpp"

namespace files {

namespace {

constexpr std::string_view prefix = "bytes=";

// White space around a piece and around its numbers.
constexpr std::string_view space = " \t\r\n";

// Decimal digits with an optional leading "+" (a leniency beyond the digits-only grammar of RFC 7233 2.1);
// nothing when empty, negative or out of int64 range.
std::optional<std::int64_t> parse_number(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    return core::parse_decimal(s);
}

// One piece of the set, "first-last" or the suffix form "-n" (RFC 7233 2.1).
std::optional<byte_range> parse_piece(std::string_view piece, std::int64_t size) {
    const auto hyphen = piece.find('-');
    if (hyphen == std::string_view::npos) return std::nullopt;
    const auto first = core::trim(piece.substr(0, hyphen), space);
    const auto last = core::trim(piece.substr(hyphen + 1), space);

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

range_cursor::range_cursor(std::string_view value, std::int64_t size) : size_(size) {
    if (value.empty()) {
        done_ = true;
    } else if (value.starts_with(prefix)) {
        rest_ = value.substr(prefix.size());
    } else {
        // "bytes" is the only unit (RFC 7233 2.1), spelled exactly; anything else is refused, not ignored.
        done_ = invalid_ = true;
    }
}

bool range_cursor::next(byte_range& out) {
    while (!done_) {
        const auto comma = rest_.find(',');
        const auto piece = core::trim(rest_.substr(0, comma), space);
        if (comma == std::string_view::npos) {
            done_ = true;
        } else {
            rest_.remove_prefix(comma + 1);
        }
        // Empty list elements are allowed by the list rule of RFC 7230 7.
        if (piece.empty()) continue;
        const auto range = parse_piece(piece, size_);
        if (!range) {
            done_ = invalid_ = true;
            return false;
        }
        out = *range;
        return true;
    }
    return false;
}

bool parse_range(std::string_view value, std::int64_t size, std::vector<byte_range>& out) {
    out.clear();
    range_cursor cursor(value, size);
    byte_range range;
    while (cursor.next(range)) out.push_back(range);
    return !cursor.invalid();
}

std::string_view format_content_range(const byte_range& range, std::int64_t size, char (&buf)[content_range_length]) {
    char* end = buf + content_range_length;
    char* p = std::copy_n("bytes ", 6, buf);
    p = std::to_chars(p, end, range.first).ptr;
    *p++ = '-';
    p = std::to_chars(p, end, range.first + range.length - 1).ptr;
    *p++ = '/';
    p = std::to_chars(p, end, size).ptr;
    return {buf, std::size_t(p - buf)};
}

void append_content_range(std::string& out, const byte_range& range, std::int64_t size) {
    char buf[content_range_length];
    out += format_content_range(range, size, buf);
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

void multipart_length_sum::add(const byte_range& r) {
    // Near the largest file size the framing can push the total past int64: report that as -1.
    const auto positions =
        static_cast<std::int64_t>((parts_ > 0 ? 2 : 0) + digits(r.first) + digits(r.first + r.length - 1));
    ++parts_;
    if (sum_ >= 0 &&
        (__builtin_add_overflow(sum_, positions, &sum_) || __builtin_add_overflow(sum_, r.length, &sum_)))
        sum_ = -1;
}

std::int64_t multipart_length_sum::total(std::string_view content_type) const {
    // Each term mirrors one append above; the body itself is produced only while it is sent.
    constexpr std::size_t delimiter = 2 + 2;                // "--" ... CRLF
    constexpr std::size_t range_line = 15 + 6 + 1 + 1 + 2;  // "Content-Range: bytes " "-" "/" CRLF
    constexpr std::size_t type_line = 14 + 2;               // "Content-Type: " ... CRLF
    constexpr std::size_t blank = 2;                        // CRLF
    const auto part_framing = static_cast<std::int64_t>(delimiter + boundary_size_ + range_line + type_line +
                                                        content_type.size() + blank + digits(size_));
    const auto tail = static_cast<std::int64_t>(2 + 2 + boundary_size_ + 2 + 2);  // CRLF "--" ... "--" CRLF
    // No term is negative, so the total overflows exactly when one of its sums does.
    std::int64_t framing, total;
    if (sum_ < 0 || __builtin_mul_overflow(std::int64_t(parts_), part_framing, &framing) ||
        __builtin_add_overflow(sum_, framing, &total) || __builtin_add_overflow(total, tail, &total))
        return -1;
    return total;
}

std::int64_t multipart_length(std::span<const byte_range> ranges, std::string_view boundary,
                              std::int64_t size, std::string_view content_type) {
    multipart_length_sum sum(boundary.size(), size);
    for (const byte_range& range : ranges) sum.add(range);
    return sum.total(content_type);
}

}  // namespace files
