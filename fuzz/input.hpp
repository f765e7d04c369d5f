// Splitting a fuzz input into the fields a harness needs: text lines and a file size.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

// Takes the text up to the next line feed off `rest`; all of it when there is none.
inline std::string_view next_line(std::string_view& rest) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    return line;
}

// A file size from decimal digits (other bytes ignored), held at the largest int64 rather than
// wrapping, so that the huge sizes a file system allows are reachable.
inline std::int64_t read_size(std::string_view text) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') continue;
        const int d = c - '0';
        v = v > (max - d) / 10 ? max : v * 10 + d;
    }
    return v;
}
