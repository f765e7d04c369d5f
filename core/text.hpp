// Small text helpers: decimal and hexadecimal numbers, trimming, ASCII case folding, URI schemes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace core {

// Room for any int64 in decimal, its sign included.
inline constexpr std::size_t max_decimal_length = 20;

// Writes `n` in decimal into `buf` and returns the digits written there.
std::string_view format_decimal(std::int64_t n, char (&buf)[max_decimal_length]);
void append_decimal(std::string& out, std::int64_t n);

// Digits only ("+", "-" and white space refused), within int64 range; nothing otherwise.
std::optional<std::int64_t> parse_decimal(std::string_view s);

// `n` in lower-case hexadecimal without leading zeros, as chunk sizes are written.
void append_hex(std::string& out, std::uint64_t n);
// Each byte as two lower-case hexadecimal digits.
void append_hex_bytes(std::string& out, std::span<const unsigned char> bytes);
// The byte as "%XX" with upper-case digits (RFC 3986 2.1).
void append_percent_encoded(std::string& out, unsigned char c);

// The value of a hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// Optional white space around header values and list items (RFC 7230 3.2.3).
inline constexpr std::string_view optional_white_space = " \t";

// `s` without the bytes of `chars` at either end.
constexpr std::string_view trim(std::string_view s, std::string_view chars = optional_white_space) {
    while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

// The byte with an ASCII upper-case letter made lower-case; any other byte as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// ASCII case-insensitive equality of two strings of the same length.
bool equal_fold_same_size(std::string_view a, std::string_view b);

// ASCII case-insensitive equality, as header names and tokens compare.
inline bool equal_fold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && equal_fold_same_size(a, b);
}

// Whether `s` is a URI scheme (RFC 3986 3.1): a letter, then letters, digits, "+", "-" or ".".
bool is_scheme(std::string_view s);

}  // namespace core
