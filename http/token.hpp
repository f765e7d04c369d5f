// Character classes of the HTTP grammar (RFC 7230 3.2.6) and comma-separated token lists.
#pragma once

#include <string_view>

namespace http {

// tchar: "!#$%&'*+-.^_`|~", digits and letters.
bool is_token_char(char c);
bool is_token(std::string_view s);

// Whether the comma-separated list `value` holds `token`, ignoring case and optional white space.
bool has_token(std::string_view value, std::string_view token);

// `s` without surrounding spaces and horizontal tabs.
std::string_view trim_ows(std::string_view s);

}  // namespace http
