// Character classes of the HTTP grammar (RFC 7230 3.2.6) and comma-separated token lists.
#pragma once
#include "http/layer.hpp"

#include <array>
#include <string_view>

namespace http {

inline constexpr auto token_chars = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 32] = true;
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
    return table;
}();

// tchar: "!#$%&'*+-.^_`|~", digits and letters.
inline bool is_token_char(char c) { return token_chars[static_cast<unsigned char>(c)]; }
bool is_token(std::string_view s);

// Whether the comma-separated list `value` holds `token`, ignoring case and optional white space.
bool has_token(std::string_view value, std::string_view token);
// Whether the list `value` holds a member other than `token`; empty members do not count.
bool has_token_other_than(std::string_view value, std::string_view token);

}  // namespace http
