// Tables of cases for the HTTP date formatter and the three date parsers.
#include "http/http_date.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <limits>
#include <string>

namespace {

using namespace std::string_view_literals;

// One instant written in all three date forms below, so the rows for the different syntaxes can
// share a single expected value.
constexpr std::int64_t nov_6_1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// The earliest time the round trip against the C library starts from. Year 0000 lies before it and
// counts as a leap year here: 366 days of 86400 seconds less gives -62167219200, the lowest time
// the formatter can write.
constexpr std::int64_t first_of_year_1 = -62135596800;
// One second more would be year 10000, whose five digits do not fit the fixed length of the
// format.
constexpr std::int64_t last_of_year_9999 = 253402300799;
// The clock of the parse tables: two-digit years 69..99 then fall in the 1900s, 00..68 in the 2000s.
constexpr std::int64_t end_of_2018 = 1546300799;  // 2018-12-31 23:59:59 UTC

// Each row goes through both forms of the formatter, the one returning a string and the one
// writing into a caller's buffer, and both must give the same text.
TEST(HttpDate, Format) {
    // The extremes of the type show that clamping holds for any input, not just for times slightly
    // out of range.
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    struct row {
        std::int64_t seconds;
        std::string_view text;
    };
    // Times before the epoch need division that rounds down: -1 is second 86399 of the day before,
    // while plain C++ division would put it in day 0. The 1900 and 2000 rows pin the century rule:
    // 1900 has no 29 February, 2000 has one.
    const row rows[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {nov_6_1994, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1709164800, "Thu, 29 Feb 2024 00:00:00 GMT"},
        {-2203891200, "Thu, 01 Mar 1900 00:00:00 GMT"},
        {946684799, "Fri, 31 Dec 1999 23:59:59 GMT"},
        {first_of_year_1, "Mon, 01 Jan 0001 00:00:00 GMT"},
        {last_of_year_9999, "Fri, 31 Dec 9999 23:59:59 GMT"},
        // Beyond four digits of year the time is clamped to the first or last second that fits.
        {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
        {-62167219201, "Sat, 01 Jan 0000 00:00:00 GMT"},
        {min, "Sat, 01 Jan 0000 00:00:00 GMT"},
        {last_of_year_9999 + 1, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {max, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.seconds);
        EXPECT_EQ(http::format_http_date(r.seconds), r.text);

        // The buffer form writes exactly http_date_length bytes and nothing around them.
        char buf[http::http_date_length + 2];
        // Fills the whole buffer, with one guard byte on each side of the date. std::string::copy
        // adds no terminator, so both guards really hold '#'.
        std::string(sizeof buf, '#').copy(buf, sizeof buf);
        http::format_http_date(r.seconds, buf + 1);
        // The view takes an explicit length because the buffer form must not terminate its output:
        // a NUL after the date would overwrite the last guard and fail the check below.
        EXPECT_EQ(std::string_view(buf + 1, http::http_date_length), r.text);
        EXPECT_EQ(buf[0], '#');
        EXPECT_EQ(buf[sizeof buf - 1], '#');
    }
}

// Each text is given to the strict parser and to the general one. Where the strict one accepts,
// the general one must return the same time; the reverse does not hold, since the two older forms
// are for the general parser alone.
TEST(HttpDate, Parse) {
    // An empty optional, the expected result for a rejected text. It has to stay distinct from -1,
    // which is a valid time, one second before the epoch.
    constexpr std::optional<std::int64_t> none;
    struct row {
        std::string_view text;
        std::optional<std::int64_t> imf;  // parse_imf_fixdate
        std::optional<std::int64_t> any;  // parse_http_date at the end of 2018
    };
    // The row ending in \0 needs its sv suffix: built from a plain literal, the view would stop at
    // the NUL and hold a valid date. In the RFC 850 rows, 31-Dec-68 is 2068, exactly 50 years
    // after the clock and still in reach, while 69 would be beyond it and so means 1969, giving
    // -1.
    const row rows[] = {
        // IMF-fixdate, accepted by both.
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov_6_1994, nov_6_1994},
        {"Mon, 06 Nov 1994 08:49:37 GMT", nov_6_1994, nov_6_1994},  // weekday need not agree
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0, 0},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1, -1},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400, 951782400},
        {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800, 1709164800},
        {"Mon, 01 Jan 0001 00:00:00 GMT", first_of_year_1, first_of_year_1},
        {"Sat, 01 Jan 0000 00:00:00 GMT", -62167219200, -62167219200},
        {"Fri, 31 Dec 9999 23:59:59 GMT", last_of_year_9999, last_of_year_9999},

        // RFC 850 form: only the general parser.
        {"Sunday, 06-Nov-94 08:49:37 GMT", none, nov_6_1994},
        {"Wednesday, 31-Dec-69 23:59:59 GMT", none, -1},
        {"Monday, 31-Dec-68 23:59:59 GMT", none, 3124223999},
        {"Tuesday, 29-Feb-00 00:00:00 GMT", none, 951782400},

        // asctime form: only the general parser; the day is space-padded or two digits.
        {"Sun Nov  6 08:49:37 1994", none, nov_6_1994},
        {"Sun Nov 06 08:49:37 1994", none, nov_6_1994},
        {"Wed Nov 16 08:49:37 1994", none, nov_6_1994 + 10 * 86400},

        // Malformed IMF-fixdate.
        {"", none, none},
        {"sun, 06 Nov 1994 08:49:37 GMT", none, none},
        {"SUN, 06 Nov 1994 08:49:37 GMT", none, none},
        {"Sun, 06 nov 1994 08:49:37 GMT", none, none},
        {"Sun, 06 Nov 1994 08:49:37 gmt", none, none},
        {"Sun, 06 Nov 1994 08:49:37 UTC", none, none},
        {"Sun, 06 Nov 1994 08:49:37", none, none},
        {"Sun, 06 Nov 1994 08:49:37 ", none, none},
        {"Sun, 6 Nov 1994 08:49:37 GMT", none, none},
        {"Sun,  6 Nov 1994 08:49:37 GMT", none, none},
        {"Sun, +6 Nov 1994 08:49:37 GMT", none, none},
        {"Sun, 06 Nov 94 08:49:37 GMT", none, none},
        {"Sun, 06 Nov 199x 08:49:37 GMT", none, none},
        {"Sun, 06 Nov 1994 08:49:3/ GMT", none, none},  // the bytes either side of the digits
        {"Sun, 06 Nov 1994 08:49:3: GMT", none, none},
        {"Sun, 06 Nov 1994 8:49:37 GMT", none, none},
        {"Sun, 06 Nov 1994 08.49.37 GMT", none, none},
        {"Sun 06 Nov 1994 08:49:37 GMT", none, none},
        {"Sun,06 Nov 1994 08:49:37 GMT", none, none},
        {"Sun,  06 Nov 1994 08:49:37 GMT", none, none},
        {"Sun, 06  Nov 1994 08:49:37 GMT", none, none},
        {"Sun, 06 Nov 1994 08:49:37  GMT", none, none},
        {"Sunday, 06 Nov 1994 08:49:37 GMT", none, none},
        {"Sun, 06 November 1994 08:49:37 GMT", none, none},
        {"Sun, 06 Nov 1994 24:00:00 GMT", none, none},
        {"Sun, 06 Nov 1994 08:60:00 GMT", none, none},
        {"Sun, 06 Nov 1994 08:49:60 GMT", none, none},
        {"Sun, 00 Nov 1994 08:49:37 GMT", none, none},
        {"Sun, 31 Apr 1994 08:49:37 GMT", none, none},
        {"Sun, 31 Jun 1994 08:49:37 GMT", none, none},
        {"Sun, 31 Sep 1994 08:49:37 GMT", none, none},
        {"Sun, 31 Nov 1994 08:49:37 GMT", none, none},
        {"Sun, 32 Jan 1994 08:49:37 GMT", none, none},
        {"Sun, 31 Feb 2000 08:49:37 GMT", none, none},
        {"Sun, 30 Feb 2000 08:49:37 GMT", none, none},
        {"Sun, 29 Feb 2023 08:49:37 GMT", none, none},
        {"Sun, 29 Feb 1900 08:49:37 GMT", none, none},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", none, none},
        {" Sun, 06 Nov 1994 08:49:37 GMT", none, none},
        {"Sun, 06 Nov 1994 08:49:37 GMTX", none, none},
        {"Sun, 06 Nov 1994 08:49:37 GMT\0"sv, none, none},
        {"Sun, 06 Nov 1994 08:49:37 GMT\r\n", none, none},

        // Malformed RFC 850 form.
        {"Sun, 06-Nov-94 08:49:37 GMT", none, none},
        {"sunday, 06-Nov-94 08:49:37 GMT", none, none},
        {"Sunday, 06-nov-94 08:49:37 GMT", none, none},
        {"Sunday, 6-Nov-94 08:49:37 GMT", none, none},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", none, none},
        {"Sunday, 06 Nov 94 08:49:37 GMT", none, none},
        {"Sunday, 06-Nov-94 08:49:37", none, none},
        {"Sunday, 06-Nov-94 08:49:37 GMT ", none, none},
        {"Sunday, 31-Feb-94 08:49:37 GMT", none, none},
        {"Sunday, 29-Feb-99 08:49:37 GMT", none, none},
        {"Sunday, 06-Nov-94 24:49:37 GMT", none, none},

        // Malformed asctime form.
        {"Sun Nov 6 08:49:37 1994", none, none},
        {"Sun Nov 6  08:49:37 1994", none, none},
        {"Sun Nov   6 08:49:37 1994", none, none},
        {"Sun Nov  0 08:49:37 1994", none, none},
        {"Sun Nov 31 08:49:37 1994", none, none},
        {"Sun Feb 29 08:49:37 1994", none, none},
        {"Sun Nov  6 08:49:60 1994", none, none},
        {"Sun Nov  6 08:49:37 94", none, none},
        {"Sun Nov  6 08:49:37 1994 GMT", none, none},
        {"Sun Nov  6 08:49:37 1994 ", none, none},
        {"sun Nov  6 08:49:37 1994", none, none},
        {"Sunday Nov  6 08:49:37 1994", none, none},
        {"Sun, Nov  6 08:49:37 1994", none, none},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(http::parse_imf_fixdate(r.text), r.imf);
        // The clock is passed in so that the two-digit years give the same result whatever day the
        // test runs.
        EXPECT_EQ(http::parse_http_date(r.text, end_of_2018), r.any);
    }
}

// A two-digit year means the latest year with those digits that lies no more than 50 years ahead.
TEST(HttpDate, TwoDigitYearsFollowTheClock) {
    // Needed for the row where the chosen year lacks the day: the parser must refuse it, not fall
    // back to another century.
    constexpr std::optional<std::int64_t> none;
    constexpr std::int64_t dec_16_2026_noon = 1797422400;
    constexpr std::int64_t jun_1_2090 = 3799958400;
    constexpr std::int64_t end_of_2099 = 4102444799;  // 2099-12-31 23:59:59
    struct row {
        std::int64_t now;
        std::string_view text;
        std::optional<std::int64_t> seconds;
    };
    // The limit is compared to the second, not by year: with the clock at noon on 16 December
    // 2026, 16-Dec-76 12:00:00 is still 2076, but 12:00:01 is 1976, a hundred years earlier. The
    // weekday takes no part in choosing the century.
    const row rows[] = {
        {dec_16_2026_noon, "Saturday, 15-Jun-69 12:00:00 GMT", 3138523200},  // 2069
        {dec_16_2026_noon, "Wednesday, 16-Dec-76 12:00:00 GMT", 3375345600},  // 2076, exactly 50 years ahead
        {dec_16_2026_noon, "Thursday, 16-Dec-76 12:00:01 GMT", 219585601},    // 1976
        {dec_16_2026_noon, "Friday, 17-Dec-76 00:00:00 GMT", 219628800},      // 1976
        {dec_16_2026_noon, "Saturday, 01-Jan-77 00:00:00 GMT", 220924800},    // 1977
        {dec_16_2026_noon, "Sunday, 06-Nov-94 08:49:37 GMT", nov_6_1994},
        {dec_16_2026_noon, "Wednesday, 16-Dec-26 00:00:00 GMT", 1797379200},  // 2026
        {dec_16_2026_noon, "Saturday, 01-Jan-00 00:00:00 GMT", 946684800},    // 2000
        {dec_16_2026_noon, "Tuesday, 29-Feb-00 00:00:00 GMT", 951782400},
        // Late in a century the next one begins within reach.
        {jun_1_2090, "Friday, 01-Jan-00 00:00:00 GMT", 4102444800},  // 2100
        {jun_1_2090, "Monday, 29-Feb-00 00:00:00 GMT", none},        // 2100 has no leap day
        {jun_1_2090, "Friday, 01-Jan-40 00:00:00 GMT", 5364662400},  // 2140
        {jun_1_2090, "Tuesday, 01-Jan-41 00:00:00 GMT", 2240611200},  // 2041
        {end_of_2099, "Wednesday, 31-Dec-49 23:59:59 GMT", 5680281599},  // 2149, exactly 50 years ahead
        {end_of_2099, "Saturday, 01-Jan-50 00:00:00 GMT", 2524608000},   // 2050
        // At the epoch the horizon is 2020-01-01 00:00:00.
        {0, "Wednesday, 01-Jan-20 00:00:00 GMT", 1577836800},   // 2020
        {0, "Thursday, 01-Jan-20 00:00:01 GMT", -1577923199},   // 1920
    };
    for (const auto& r : rows) {
        // The trace carries the clock as well as the text, since the expected time depends on
        // both.
        SCOPED_TRACE(std::string(r.text) + " at " + std::to_string(r.now));
        EXPECT_EQ(http::parse_http_date(r.text, r.now), r.seconds);
    }
}

// Cuts each of the three forms at every length from empty to one byte short. The last cut of the
// asctime form leaves a three-digit year, which must not pass for a complete one.
TEST(HttpDate, ProperPrefixesAreRejected) {
    for (const auto text : {"Sun, 06 Nov 1994 08:49:37 GMT"sv, "Sunday, 06-Nov-94 08:49:37 GMT"sv,
                            "Sun Nov  6 08:49:37 1994"sv}) {
        // Without this, a text that never parsed would make all its prefix checks pass for
        // nothing. No clock is given, which does no harm: 6 November exists in whatever year 94 is
        // taken to mean.
        ASSERT_TRUE(http::parse_http_date(text));
        for (std::size_t n = 0; n < text.size(); ++n) {
            SCOPED_TRACE(text.substr(0, n));
            EXPECT_EQ(http::parse_http_date(text.substr(0, n)), std::nullopt);
        }
    }
}

// The C library in the "C" locale serves as an independent reference for the calendar and names.
std::tm utc(std::int64_t seconds) {
    // The tested range needs a time_t wider than 32 bits; year 9999 ends at 253402300799.
    const std::time_t t = seconds;
    std::tm tm{};
    // The reentrant call fills the caller's struct and applies no time zone, so the machine's
    // local settings do not matter.
    gmtime_r(&t, &tm);
    return tm;
}

std::string put(const std::tm& tm, const char* format) {
    // Ample for the formats used here: the longest result, an RFC 850 date on a Wednesday, has 33
    // characters. strftime returns the length without the terminator, or 0 if the text does not
    // fit, which would give an empty string and a failed comparison.
    char buf[64];
    return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

// strftime's %Y does not pad years below 1000.
std::string year4(const std::tm& tm) {
    char buf[16];
    // tm_year counts from 1900, so year 1 is stored as -1899 and comes out as 0001.
    std::snprintf(buf, sizeof buf, "%04d", tm.tm_year + 1900);
    return buf;
}

// Formats each time, compares the text with one built by strftime, then parses it back; the
// asctime and RFC 850 texts come from strftime alone, as the formatter writes only the first form.
TEST(HttpDate, AgreesWithReferenceAndRoundTrips) {
    // A step of 13 days and an odd number of seconds visits every weekday, month and leap rule,
    // and a spread of times of day, across years 0001..9999.
    constexpr std::int64_t step = 13 * 86400 + 3607;
    // This makes about 280,000 rounds. The checks inside are ASSERTs so that the first mismatch
    // ends the test instead of repeating for every later date.
    for (std::int64_t t = first_of_year_1; t <= last_of_year_9999; t += step) {
        const std::tm tm = utc(t);
        const std::string imf = http::format_http_date(t);
        // The year stands in the middle of the text, so the reference is joined from three pieces
        // around year4.
        ASSERT_EQ(imf, put(tm, "%a, %d %b ") + year4(tm) + put(tm, " %H:%M:%S GMT"));
        ASSERT_EQ(http::parse_imf_fixdate(imf), t) << imf;
        ASSERT_EQ(http::parse_http_date(imf), t) << imf;

        // %e pads a one-digit day with a space, as the asctime form requires; %d would write a
        // zero.
        const std::string asc = put(tm, "%a %b %e %H:%M:%S ") + year4(tm);
        ASSERT_EQ(http::parse_http_date(asc), t) << asc;

        // Only these hundred years survive being cut to two digits with the clock at the end of
        // 2018. A date in 1968, for example, would be written 68 and read back as 2068.
        if (const int year = tm.tm_year + 1900; year >= 1969 && year <= 2068) {
            const std::string rfc850 = put(tm, "%A, %d-%b-%y %H:%M:%S GMT");
            ASSERT_EQ(http::parse_http_date(rfc850, end_of_2018), t) << rfc850;
        }
    }
}

}  // namespace
