// Small text helpers of the HTTP layer: decimal and hexadecimal numbers, trimming, URI schemes.
#include "core/text.hpp"

#include <charconv>

namespace core {

namespace {

// Turns numbers and bytes into text and back, and tests strings by ASCII rules whatever the
// locale. The appending functions extend the caller's string, and the decimal one goes through the
// formatter's caller-supplied buffer. The two digit tables are constant, so calls share no
// changing state.
constexpr char lower_hex[] = "0123456789abcdef";
constexpr char upper_hex[] = "0123456789ABCDEF";

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Even -9223372036854775808 fits the 20 characters exactly, so to_chars cannot fail here. The view
// points into `buf`, without a terminating zero.
std::string_view format_decimal(std::int64_t n, char (&buf)[max_decimal_length]) {
    char* end = std::to_chars(buf, buf + max_decimal_length, n).ptr;
    return {buf, std::size_t(end - buf)};
}

void append_decimal(std::string& out, std::int64_t n) {
    char buf[max_decimal_length];
    out.append(format_decimal(n, buf));
}

std::optional<std::int64_t> parse_decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    // from_chars alone would accept "-5", so signs are refused first.
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // 9223372036854775808 is all digits but one past the int64 maximum: the error code refuses it.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

void append_hex(std::string& out, std::uint64_t n) {
    char buf[16];
    char* end = std::to_chars(buf, buf + sizeof buf, n, 16).ptr;
    out.append(buf, end);
}

void append_hex_bytes(std::string& out, std::span<const unsigned char> bytes) {
    for (unsigned char c : bytes) {
        char digits[2] = {lower_hex[c >> 4], lower_hex[c & 15]};
        out.append(digits, 2);
    }
}

void append_percent_encoded(std::string& out, unsigned char c) {
    char escaped[3] = {'%', upper_hex[c >> 4], upper_hex[c & 15]};
    out.append(escaped, 3);
}

// Indexes `b` by the size of `a`, so the caller must have compared the sizes, as equal_fold does.
bool equal_fold_same_size(std::string_view a, std::string_view b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool is_scheme(std::string_view s) {
    if (s.empty() || !is_letter(s[0])) return false;
    for (char c : s)
        if (!(is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
    return true;
}

}  // namespace core
