// HTTP dates: the IMF-fixdate formatter and parsers for the three date forms of RFC 7231 7.1.1.1.
#pragma once
#include "http/layer.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// "Sun, 06 Nov 1994 08:49:37 GMT" is always this long.
inline constexpr std::size_t http_date_length = 29;

// 9999-12-31 23:59:59 UTC, the last second an HTTP date can name; later times are written as it.
inline constexpr std::int64_t latest_http_date = 253402300799;

// Writes `unix_seconds` (UTC) as an IMF-fixdate into `out`, exactly http_date_length bytes, no NUL.
void format_http_date(std::int64_t unix_seconds, char* out);
std::string format_http_date(std::int64_t unix_seconds);

// The HTTP date of the second asked for last, formatted again only when another second is asked for:
// consecutive requests mostly concern the same second.
class http_date_cache {
public:
    std::string_view format(std::int64_t unix_seconds);

private:
    bool formatted_ = false;
    std::int64_t seconds_ = 0;
    char text_[http_date_length];
};

// Strict IMF-fixdate only; seconds since the Unix epoch, or nothing when `text` is not in that form.
std::optional<std::int64_t> parse_imf_fixdate(std::string_view text);

// Any of IMF-fixdate, the RFC 850 form and the asctime form. The RFC 850 form's two-digit year is
// the latest year with those digits that lies no more than 50 years after `now` (Unix seconds).
std::optional<std::int64_t> parse_http_date(std::string_view text, std::int64_t now);
// The same, relative to the current time.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace http
