// Fuzzes the HTTP date formatter and parsers against the C library's calendar.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "fuzz/check.hpp"
#include "http/http_date.hpp"

using namespace http;

namespace {

// 0000-01-01 00:00:00 and 9999-12-31 23:59:59 UTC: the years four digits can write.
constexpr std::int64_t min_time = -62167219200;
constexpr std::int64_t max_time = 253402300799;
// Clocks from 0100-01-01 to 9899-12-31 keep a two-digit year within four digits.
constexpr std::int64_t earliest_now = -59011459200;
constexpr std::int64_t latest_now = 250246627199;
constexpr std::int64_t default_now = 1797422400;  // 2026-12-16 12:00:00 UTC

constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm utc(std::int64_t t) {
    std::tm tm{};
    const std::time_t tt = t;
    CHECK(gmtime_r(&tt, &tm) != nullptr);
    return tm;
}

// The IMF-fixdate of `t` as the C library's calendar has it.
std::string reference(std::int64_t t) {
    const std::tm tm = utc(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

void check_format(std::int64_t t) {
    const std::int64_t clamped = std::clamp(t, min_time, max_time);
    // A buffer of exactly the promised size, so that a longer write is caught.
    std::unique_ptr<char[]> out(new char[http_date_length]);
    format_http_date(t, out.get());
    const std::string_view text(out.get(), http_date_length);
    CHECK(text == reference(clamped));
    CHECK(text == format_http_date(t));
    CHECK(parse_imf_fixdate(text) == clamped);
    CHECK(parse_http_date(text) == clamped);
}

// Whether the date and time that `text` names, read by sscanf, are the second `t`.
bool names(std::int64_t t, int year, const char* month, int day, int hour, int minute, int second) {
    const std::tm tm = utc(t);
    return tm.tm_year + 1900 == year && std::string_view(months[tm.tm_mon]) == std::string_view(month, 3) &&
           tm.tm_mday == day && tm.tm_hour == hour && tm.tm_min == minute && tm.tm_sec == second;
}

// The year a two-digit RFC 850 year names at `now`: of the years ending in those digits, the
// latest whose date and time lie no more than 50 years after `now`.
int rfc850_year(int two_digits, const char* month, int day, int hour, int minute, int second, std::int64_t now) {
    const std::tm n = utc(now);
    const int month_index = int(std::find_if(std::begin(months), std::end(months),
                                             [&](const char* m) { return std::string_view(m) == std::string_view(month, 3); }) -
                                std::begin(months));
    const auto horizon = std::tuple(n.tm_year + 1900 + 50, n.tm_mon, n.tm_mday, n.tm_hour, n.tm_min, n.tm_sec);
    int year = (n.tm_year + 1900) / 100 * 100 + 200 + two_digits;
    while (std::tuple(year, month_index, day, hour, minute, second) > horizon) year -= 100;
    return year;
}

void check_parse(std::string_view input, std::int64_t now) {
    const std::string text(input);
    const auto fixed = parse_imf_fixdate(text);
    if (fixed) {
        // Only the weekday may differ from what the formatter writes for the same second.
        CHECK(text.size() == http_date_length && *fixed >= min_time && *fixed <= max_time);
        const std::string again = format_http_date(*fixed);
        CHECK(again.substr(3) == text.substr(3));
        CHECK(std::find(std::begin(days), std::end(days), text.substr(0, 3)) != std::end(days));
    }
    const auto any = parse_http_date(text, now);
    if (fixed) CHECK(any == fixed);
    if (!any || fixed) return;

    CHECK(*any >= min_time && *any <= max_time);
    CHECK(parse_imf_fixdate(format_http_date(*any)) == *any);
    char month[4] = {};
    int year = 0, day = 0, hour = 0, minute = 0, second = 0, end = 0;
    if (text.find(',') != std::string::npos) {
        // "Sunday, 06-Nov-94 08:49:37 GMT"
        CHECK(std::sscanf(text.c_str(), "%*[A-Za-z], %2d-%3c-%2d %2d:%2d:%2d GMT%n", &day, month, &year, &hour,
                          &minute, &second, &end) == 6);
        year = rfc850_year(year, month, day, hour, minute, second, now);
    } else {
        // "Sun Nov  6 08:49:37 1994"
        CHECK(std::sscanf(text.c_str(), "%*3c %3c %d %2d:%2d:%2d %4d%n", month, &day, &hour, &minute, &second,
                          &year, &end) == 6);
    }
    CHECK(std::size_t(end) == text.size());
    CHECK(names(*any, year, month, day, hour, minute, second));
}

}  // namespace

// Input: a date text; its first eight bytes also serve as a number of seconds, and its last eight
// as the current time for two-digit years.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::int64_t now = default_now;
    if (size >= 8) {
        std::uint64_t u;
        std::memcpy(&u, bytes + size - 8, 8);
        now = earliest_now + std::int64_t(u % std::uint64_t(latest_now - earliest_now + 1));
    }
    check_parse(std::string_view(reinterpret_cast<const char*>(bytes), size), now);
    if (size >= 8) {
        std::uint64_t u;
        std::memcpy(&u, bytes, 8);
        check_format(std::int64_t(u));
        // Spread over the four-digit years, where clamping does not hide mistakes.
        check_format(min_time + std::int64_t(u % std::uint64_t(max_time - min_time + 1)));
    }
    return 0;
}
