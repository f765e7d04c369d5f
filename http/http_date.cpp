// HTTP dates: the IMF-fixdate formatter and parsers for the three date forms of RFC 7231 7.1.1.1.
#include "http/http_date.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <tuple>

namespace http {
namespace {

constexpr std::int64_t day_seconds = 86400;

// Indexed by weekday, Sunday first.
constexpr std::array<std::string_view, 7> short_days{"Sun", "Mon", "Tue", "Wed",
                                                     "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> long_days{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct civil {
    std::int64_t year;
    int month;  // 1..12
    int day;    // 1..31
};

// Proleptic Gregorian calendar counted in 400-year eras of 146097 days, with years starting
// in March so that the leap day falls at the end; day 0 is 1970-01-01.
constexpr std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yoe = year - era * 400;
    const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

constexpr civil civil_from_days(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2), month, day};
}

// Four digits of year hold 0000..9999; times outside are clamped to those bounds.
constexpr std::int64_t min_time = days_from_civil(0, 1, 1) * day_seconds;
constexpr std::int64_t max_time = days_from_civil(10000, 1, 1) * day_seconds - 1;
static_assert(max_time == latest_http_date);

constexpr bool is_leap(std::int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

constexpr int days_in_month(std::int64_t year, int month) {
    constexpr std::array<int, 12> lengths{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : lengths[static_cast<std::size_t>(month - 1)];
}

void put_digits(char* out, std::int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

void put_name(char* out, std::string_view name) {
    std::copy(name.begin(), name.end(), out);
}

struct fields {
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Reads `text` from the front; a parse stops at the first step that does not match.
struct cursor {
    std::string_view text;

    bool literal(std::string_view s) {
        if (!text.starts_with(s)) return false;
        text.remove_prefix(s.size());
        return true;
    }

    // Exactly `count` ASCII digits (not locale-dependent, unlike isdigit).
    template <typename T>
    bool digits(int count, T& out) {
        const auto n = static_cast<std::size_t>(count);
        if (text.size() < n) return false;
        T value = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = text[i];
            if (c < '0' || c > '9') return false;
            value = static_cast<T>(value * 10 + (c - '0'));
        }
        out = value;
        text.remove_prefix(n);
        return true;
    }

    // Sets `number` to the 1-based position of the name. No name in a table is a prefix of
    // another, so the first match is the only one.
    template <std::size_t N>
    bool name(const std::array<std::string_view, N>& names, int& number) {
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i])) {
                number = static_cast<int>(i) + 1;
                return true;
            }
        }
        return false;
    }

    bool time_of_day(fields& f) {
        return digits(2, f.hour) && literal(":") && digits(2, f.minute) && literal(":") &&
               digits(2, f.second);
    }
};

// The weekday is checked for spelling only and is no input here: recipients need not reconcile
// it with the date.
std::optional<std::int64_t> to_seconds(const fields& f, bool matched) {
    if (!matched || f.hour > 23 || f.minute > 59 || f.second > 59 || f.day < 1 ||
        f.day > days_in_month(f.year, f.month)) {
        return std::nullopt;
    }
    return days_from_civil(f.year, f.month, f.day) * day_seconds + f.hour * 3600 + f.minute * 60 +
           f.second;
}

// Floor division, so that times before the epoch land on the previous day.
constexpr std::int64_t days_of(std::int64_t unix_seconds) {
    return (unix_seconds >= 0 ? unix_seconds : unix_seconds - (day_seconds - 1)) / day_seconds;
}

// RFC 7231 7.1.1.1: a two-digit year that would lie more than 50 years in the future names the
// most recent past year with those digits. So of the years ending in `two_digits`, the latest
// whose date and time in `f` are no later than `now` plus 50 years is meant. The fields are
// compared as they stand, so a day that does not exist in some candidate year makes no difference.
std::int64_t full_year(int two_digits, const fields& f, std::int64_t now) {
    now = std::clamp(now, min_time, max_time);
    const std::int64_t days = days_of(now);
    const civil today = civil_from_days(days);
    const std::int64_t now_of_day = now - days * day_seconds;
    auto after_horizon = [&](std::int64_t year) {
        const std::int64_t f_of_day = f.hour * 3600 + f.minute * 60 + f.second;
        return std::tuple(year, f.month, f.day, f_of_day) >
               std::tuple(today.year + 50, today.month, today.day, now_of_day);
    };
    // The candidate of the current century; the latest fitting one is at most a century away.
    std::int64_t year = today.year / 100 * 100 + two_digits;
    if (!after_horizon(year + 100)) return year + 100;
    if (after_horizon(year)) return year - 100;
    return year;
}

std::optional<std::int64_t> parse_rfc850(std::string_view text, std::int64_t now) {
    cursor c{text};
    fields f;
    int weekday = 0;
    int short_year = 0;
    const bool matched = c.name(long_days, weekday) && c.literal(", ") && c.digits(2, f.day) &&
                         c.literal("-") && c.name(months, f.month) && c.literal("-") &&
                         c.digits(2, short_year) && c.literal(" ") && c.time_of_day(f) &&
                         c.literal(" GMT") && c.text.empty();
    if (!matched) return std::nullopt;
    f.year = full_year(short_year, f, now);
    return to_seconds(f, true);
}

std::optional<std::int64_t> parse_asctime(std::string_view text) {
    cursor c{text};
    fields f;
    int weekday = 0;
    bool matched = c.name(short_days, weekday) && c.literal(" ") && c.name(months, f.month) &&
                   c.literal(" ");
    matched = matched && (c.literal(" ") ? c.digits(1, f.day) : c.digits(2, f.day));
    matched = matched && c.literal(" ") && c.time_of_day(f) && c.literal(" ") &&
              c.digits(4, f.year) && c.text.empty();
    return to_seconds(f, matched);
}

}  // namespace

void format_http_date(std::int64_t unix_seconds, char* out) {
    const std::int64_t t = std::clamp(unix_seconds, min_time, max_time);
    const std::int64_t days = days_of(t);
    const std::int64_t secs = t - days * day_seconds;
    const civil date = civil_from_days(days);
    // Day 0, 1970-01-01, was a Thursday; `days % 7` may be negative.
    const auto weekday = static_cast<std::size_t>((days % 7 + 11) % 7);

    put_name(out, short_days[weekday]);
    put_name(out + 3, ", ");
    put_digits(out + 5, date.day, 2);
    out[7] = ' ';
    put_name(out + 8, months[static_cast<std::size_t>(date.month - 1)]);
    out[11] = ' ';
    put_digits(out + 12, date.year, 4);
    out[16] = ' ';
    put_digits(out + 17, secs / 3600, 2);
    out[19] = ':';
    put_digits(out + 20, secs / 60 % 60, 2);
    out[22] = ':';
    put_digits(out + 23, secs % 60, 2);
    put_name(out + 25, " GMT");
}

std::string format_http_date(std::int64_t unix_seconds) {
    std::string s(http_date_length, '\0');
    format_http_date(unix_seconds, s.data());
    return s;
}

std::string_view http_date_cache::format(std::int64_t unix_seconds) {
    if (!formatted_ || unix_seconds != seconds_) {
        format_http_date(unix_seconds, text_);
        seconds_ = unix_seconds;
        formatted_ = true;
    }
    return {text_, sizeof text_};
}

std::optional<std::int64_t> parse_imf_fixdate(std::string_view text) {
    cursor c{text};
    fields f;
    int weekday = 0;
    const bool matched = c.name(short_days, weekday) && c.literal(", ") && c.digits(2, f.day) &&
                         c.literal(" ") && c.name(months, f.month) && c.literal(" ") &&
                         c.digits(4, f.year) && c.literal(" ") && c.time_of_day(f) &&
                         c.literal(" GMT") && c.text.empty();
    return to_seconds(f, matched);
}

std::optional<std::int64_t> parse_http_date(std::string_view text, std::int64_t now) {
    if (auto t = parse_imf_fixdate(text)) return t;
    if (auto t = parse_rfc850(text, now)) return t;
    return parse_asctime(text);
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    return parse_http_date(text, std::time(nullptr));
}

}  // namespace http
