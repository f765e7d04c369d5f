// Fuzzes the Range parser: every accepted range lies inside the file, exactly as the rules give it.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "fuzz/input.hpp"
#include "files/byte_ranges.hpp"

using namespace files;

namespace {

constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();

std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\r\n";
    while (!s.empty() && space.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && space.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

// Decimal digits after an optional "+", in int64 range; counted in 128 bits so nothing wraps.
std::optional<std::int64_t> number(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    __int128 v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        if (v > max) return std::nullopt;
    }
    return std::int64_t(v);
}

// The rules for a Range value written out afresh: nothing when the value is invalid.
std::optional<std::vector<byte_range>> model(std::string_view value, std::int64_t size) {
    std::vector<byte_range> out;
    if (value.empty()) return out;
    if (!value.starts_with("bytes=")) return std::nullopt;
    value.remove_prefix(6);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size() && value[i] != ',') continue;
        const std::string_view piece = trim(value.substr(start, i - start));
        start = i + 1;
        if (piece.empty()) continue;
        const std::size_t hyphen = piece.find('-');
        if (hyphen == std::string_view::npos) return std::nullopt;
        const std::string_view first = trim(piece.substr(0, hyphen)), last = trim(piece.substr(hyphen + 1));
        if (first.empty()) {
            const auto n = number(last);
            // A suffix of zero bytes would be an empty range: refused.
            if (!n || std::min(*n, size) == 0) return std::nullopt;
            out.push_back({size - std::min(*n, size), std::min(*n, size)});
            continue;
        }
        const auto s = number(first);
        if (!s || *s >= size) return std::nullopt;
        if (last.empty()) {
            out.push_back({*s, size - *s});
            continue;
        }
        const auto e = number(last);
        if (!e || *e < *s) return std::nullopt;
        out.push_back({*s, std::min(*e, size - 1) - *s + 1});
    }
    return out;
}

}  // namespace

// Input: the file size in decimal, a line feed, then the Range value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(bytes), size);
    const std::int64_t file_size = read_size(next_line(rest));
    const std::string_view value = rest;

    std::vector<byte_range> ranges{{1, 2}};  // stale content that parsing must clear
    const bool ok = parse_range(value, file_size, ranges);
    const auto want = model(value, file_size);
    CHECK(ok == want.has_value());
    if (!ok) return 0;
    CHECK(ranges == *want);
    for (const byte_range& r : ranges) {
        CHECK(r.first >= 0 && r.length >= 1 && r.first <= file_size - r.length);
        std::string text;
        append_content_range(text, r, file_size);
        CHECK(text == "bytes " + std::to_string(r.first) + "-" + std::to_string(r.first + r.length - 1) + "/" +
                          std::to_string(file_size));
    }
    return 0;
}
