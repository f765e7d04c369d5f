// Tables of cases for the Range parser and the multipart/byteranges framing and its length.
#include "files/byte_ranges.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace files {

// Checks three things against expected values: how a Range header value becomes a list of byte
// ranges, how one range is written as Content-Range, and how several ranges are framed as one
// multipart body. A range is held as first position and length, while the header text uses first
// and last positions, so the tables cross between the two forms. The multipart tests share a small
// body builder; one compares its output with literal text, the other uses its size to check a
// length computed separately. The printer here sits in the namespace of the range type, outside
// the unnamed one, because GoogleTest finds it by argument-dependent lookup when a comparison
// fails.
void PrintTo(const files::byte_range& r, std::ostream* os) { *os << '{' << r.first << ", " << r.length << '}'; }

namespace {

// Used as a file size to reach the edge of the signed 64-bit range: the last valid position is
// then max - 1, and one more step past max would overflow.
constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();

using ranges = std::vector<files::byte_range>;

// The views point at string literals, which live as long as the program, so the table can hold
// them without copying.
struct parse_case {
    std::string_view value;
    std::int64_t size;
    // An empty list is a different outcome from nothing: "bytes=" is accepted and yields no
    // ranges, while "bytes=5" is refused.
    std::optional<ranges> want;  // nothing: the value is invalid
};

// With size 100, "bytes=98-100" has its end clamped to 99 and gives {98, 2}, and "bytes=-3" counts
// from the end, 100 - 3 = 97, giving {97, 3}. One bad piece refuses the whole value, as in
// "bytes=0-0,5".
const parse_case parse_cases[] = {
    // One range, each form.
    {"bytes=0-0", 100, ranges{{0, 1}}},
    {"bytes=-1", 100, ranges{{99, 1}}},
    {"bytes=5-", 100, ranges{{5, 95}}},
    {"bytes=99-99", 100, ranges{{99, 1}}},
    {"bytes=0-99", 100, ranges{{0, 100}}},
    {"bytes=0-", 1, ranges{{0, 1}}},

    // Clamping to the file.
    {"bytes=0-999999", 100, ranges{{0, 100}}},
    {"bytes=98-100", 100, ranges{{98, 2}}},
    {"bytes=-100", 100, ranges{{0, 100}}},
    {"bytes=-101", 100, ranges{{0, 100}}},

    // Out of the file, reversed, or malformed.
    {"bytes=100-", 100, std::nullopt},
    {"bytes=100-100", 100, std::nullopt},
    {"bytes=3-2", 100, std::nullopt},
    {"bytes=--5", 100, std::nullopt},
    {"bytes=1--2", 100, std::nullopt},
    {"bytes=-1-2", 100, std::nullopt},
    {"bytes=-", 100, std::nullopt},
    {"bytes=5", 100, std::nullopt},
    {"bytes=a-1", 100, std::nullopt},
    {"bytes=1-b", 100, std::nullopt},
    {"bytes=0x1-2", 100, std::nullopt},
    {"bytes=1 2-3", 100, std::nullopt},
    {"bytes=-0", 100, std::nullopt},

    // The unit, exactly.
    {"Bytes=0-1", 100, std::nullopt},
    {"items=0-1", 100, std::nullopt},
    {"bytes 0-1", 100, std::nullopt},
    {" bytes=0-1", 100, std::nullopt},

    // No ranges at all.
    {"", 100, ranges{}},
    {"bytes=", 100, ranges{}},
    {"bytes= , ,\t", 100, ranges{}},

    // Several ranges: order and overlaps kept, the sum not checked here.
    {"bytes=0-99,0-99", 100, ranges{{0, 100}, {0, 100}}},
    {"bytes=2-3,0-0", 100, ranges{{2, 2}, {0, 1}}},
    {"bytes=0-9,5-14,-3", 100, ranges{{0, 10}, {5, 10}, {97, 3}}},
    {"bytes=0-0,5", 100, std::nullopt},
    {"bytes=0-0,100-", 100, std::nullopt},

    // White space around pieces and around each position, empty pieces.
    {"bytes= 1 - 2 ,\t3-4\r\n", 100, ranges{{1, 2}, {3, 2}}},
    {"bytes=\t- 7 ", 100, ranges{{93, 7}}},
    {"bytes=,0-0,, ,", 100, ranges{{0, 1}}},

    // Plus signs.
    {"bytes=+1-+2", 100, ranges{{1, 2}}},
    {"bytes=-+3", 100, ranges{{97, 3}}},
    {"bytes=+5-", 100, ranges{{5, 95}}},
    {"bytes=+-1", 100, std::nullopt},
    {"bytes=1-+", 100, std::nullopt},
    {"bytes=++1-2", 100, std::nullopt},

    // Sizes of numbers.
    {"bytes=0000000000000000000000005-6", 100, ranges{{5, 2}}},
    {"bytes=0-9223372036854775807", 100, ranges{{0, 100}}},
    {"bytes=0-9223372036854775808", 100, std::nullopt},
    {"bytes=-9223372036854775807", 100, ranges{{0, 100}}},
    {"bytes=-9223372036854775808", 100, std::nullopt},
    {"bytes=-99999999999999999999999", 100, std::nullopt},
    {"bytes=18446744073709551621-", 100, std::nullopt},  // 2^64 + 5: wraps to 5 if unchecked
    {"bytes=9223372036854775806-", max, ranges{{max - 1, 1}}},
    {"bytes=9223372036854775806-9223372036854775807", max, ranges{{max - 1, 1}}},
    {"bytes=-9223372036854775807", max, ranges{{0, max}}},

    // An empty file has no byte to point at.
    {"bytes=0-", 0, std::nullopt},
    {"bytes=0-0", 0, std::nullopt},
    {"bytes=-5", 0, std::nullopt},
    {"bytes=-0", 0, std::nullopt},
    {"bytes=", 0, ranges{}},
};

TEST(parse_range, table) {
    for (const auto& c : parse_cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.value << "\" size " << c.size);
        // Left-over content must be cleared, not appended to.
        ranges out{{7, 7}};
        const bool ok = files::parse_range(c.value, c.size, out);
        EXPECT_EQ(ok, c.want.has_value());
        // The list is compared only when both sides hold one. This keeps the optional from being
        // read while empty, and leaves the content of the list after a refusal unchecked.
        if (ok && c.want) {
            EXPECT_EQ(out, *c.want);
        }
    }
}

// The last position written is first + length - 1: {10, 90} gives 10 + 90 - 1 = 99.
TEST(append_content_range, table) {
    struct {
        files::byte_range range;
        std::int64_t size;
        std::string_view want;
    } const cases[] = {
        {{0, 1}, 100, "bytes 0-0/100"},
        {{5, 95}, 100, "bytes 5-99/100"},
        {{10, 90}, 1000, "bytes 10-99/1000"},
        {{max - 1, 1}, max, "bytes 9223372036854775806-9223372036854775806/9223372036854775807"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        // Starts with text already in place, so a function that overwrote the string instead of
        // appending would fail.
        std::string out = "Content-Range: ";
        files::append_content_range(out, c.range, c.size);
        EXPECT_EQ(out, "Content-Range: " + std::string(c.want));
    }
}

// Made-up content of a range: distinct per part, so a misplaced part would show.
std::string fill(std::size_t index, const files::byte_range& r) {
    // The letters repeat after 26 parts. The bytes are really allocated, so lengths must be small
    // and not negative, however large the positions are.
    return std::string(static_cast<std::size_t>(r.length), static_cast<char>('a' + index % 26));
}

// Joins head and content for each range in the order given, then the closing boundary. No file is
// needed, so a range may lie at positions near the top of the 64-bit range.
std::string build(const ranges& rs, std::string_view boundary, std::int64_t size, std::string_view type) {
    std::string body;
    for (std::size_t i = 0; i < rs.size(); ++i) {
        // The index matters to the framing: the first part opens with the bare "--" boundary,
        // later ones put a line break before it to end the previous content.
        files::append_part_head(body, i, boundary, rs[i], size, type);
        body += fill(i, rs[i]);
    }
    files::append_multipart_tail(body, boundary);
    return body;
}

TEST(multipart, wire_format) {
    const std::string want =
        "--XYZ\r\n"
        "Content-Range: bytes 2-3/100\r\n"
        "Content-Type: text/plain\r\n"
        "\r\n"
        "aa"
        "\r\n--XYZ\r\n"
        "Content-Range: bytes 0-0/100\r\n"
        "Content-Type: text/plain\r\n"
        "\r\n"
        "b"
        "\r\n--XYZ--\r\n";
    // The ranges are out of file order on purpose: the parts must follow the order of the list, so
    // bytes 2-3 come before byte 0.
    EXPECT_EQ(build({{2, 2}, {0, 1}}, "XYZ", 100, "text/plain"), want);
}

TEST(multipart, length_matches_body) {
    // Must outlive the cases below, whose boundary fields are only views into it.
    const std::string hex60(60, 'f');
    struct {
        ranges rs;
        std::string_view boundary;
        std::int64_t size;
        std::string_view type;
    } const cases[] = {
        {{{2, 2}, {0, 1}}, "XYZ", 100, "text/plain"},
        {{{0, 1}, {99, 1}}, hex60, 100, "text/plain; charset=utf-8"},
        // Last positions crossing digit counts: 9, 10, 99, 100.
        {{{0, 10}, {0, 11}, {9, 91}, {50, 51}}, hex60, 101, "text/css"},
        {{{1234567, 3}, {98765432100, 40}, {5, 1}}, hex60, 98765432199, "application/octet-stream"},
        {{{max - 3, 3}, {0, 2}}, hex60, max, "image/png"},
        {{{0, 5}}, "b", 5, ""},
        // Zero length, which parse_range refuses: the last position is written as -1.
        {{{0, 0}, {3, 1}}, "b", 5, "text/plain"},
        {{}, hex60, 100, "text/plain"},
    };
    // The length has to match to the byte for each row, including the digits of every position:
    // {0, 10} ends at 9, one digit, while {0, 11} ends at 10, two digits.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rs.size() << " parts, size " << c.size << ", type \"" << c.type << '"');
        const auto body = build(c.rs, c.boundary, c.size, c.type);
        // The cast makes both sides signed, as string sizes are unsigned and the computed length
        // is compared with a 64-bit signed value.
        EXPECT_EQ(files::multipart_length(c.rs, c.boundary, c.size, c.type), static_cast<std::int64_t>(body.size()));
    }
}

}  // namespace
}  // namespace files
