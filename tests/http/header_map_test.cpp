// Response header fields: canonical names, replacing and removing values, order and reuse.
#include "http/header_map.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

std::vector<std::string> lines(const http::header_map& h) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < h.size(); ++i) out.emplace_back(h[i].line);
    return out;
}

TEST(header_map, names_are_written_in_canonical_form) {
    const std::pair<std::string, std::string> cases[] = {
        {"content-type", "Content-Type"},
        {"CONTENT-LENGTH", "Content-Length"},
        {"x-content-type-options", "X-Content-Type-Options"},
        {"Cache-Control", "Cache-Control"},
        {"etag", "Etag"},
        {"a--b", "A--B"},
        {"-x", "-X"},
        {"x1-2y", "X1-2y"},
        {"x_y", "X_y"},
        // A byte outside the token set leaves the whole name as it was given.
        {"bad name", "bad name"},
        {"weird:name", "weird:name"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    };
    for (const auto& [given, written] : cases) {
        SCOPED_TRACE(given);
        http::header_map h;
        h.set(given, "v");
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(h[0].name, written);
        EXPECT_EQ(h[0].line, written + ": v\r\n");
        EXPECT_EQ(h.get(given), "v");
    }
}

TEST(header_map, set_replaces_and_del_removes_every_value) {
    http::header_map h;
    h.add("Vary", "a");
    h.set("Pragma", "no-cache");
    h.add("vary", "b");
    EXPECT_EQ(lines(h), (std::vector<std::string>{"Vary: a\r\n", "Pragma: no-cache\r\n", "Vary: b\r\n"}));
    EXPECT_EQ(h.get("VARY"), "a");  // the first value

    h.set("VARY", "c");  // every earlier value goes; the new one comes last
    EXPECT_EQ(lines(h), (std::vector<std::string>{"Pragma: no-cache\r\n", "Vary: c\r\n"}));

    h.add("Vary", "d");
    h.del("vary");
    EXPECT_EQ(lines(h), std::vector<std::string>{"Pragma: no-cache\r\n"});
    EXPECT_FALSE(h.has("Vary"));
    EXPECT_EQ(h.get("Vary"), std::nullopt);
    h.del("Absent");  // removing what is not there changes nothing
    EXPECT_EQ(h.size(), 1u);
}

// The names the server writes itself are looked up by their exact spelling; written in any other
// case they are still the same field, whichever spelling comes first.
TEST(header_map, a_name_is_one_field_in_every_spelling) {
    const std::string names[] = {"Accept-Ranges", "Cache-Control", "Connection", "Content-Length", "Content-Range",
                                 "Content-Type", "Date", "Expires", "Last-Modified", "Location", "Pragma",
                                 "Transfer-Encoding", "X-Content-Type-Options", "Vary"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::string lower, upper;
        for (char c : name) {
            lower += char(std::tolower(static_cast<unsigned char>(c)));
            upper += char(std::toupper(static_cast<unsigned char>(c)));
        }
        http::header_map h;
        h.add(lower, "a");
        h.add("Other", "o");
        h.set(name, "b");
        EXPECT_EQ(lines(h), (std::vector<std::string>{"Other: o\r\n", name + ": b\r\n"}));
        h.add(upper, "c");
        EXPECT_EQ(h.get(lower), "b");
        h.del(name);
        EXPECT_FALSE(h.has(upper));
        EXPECT_EQ(lines(h), std::vector<std::string>{"Other: o\r\n"});
        h.set(upper, "d");
        h.del(lower);
        EXPECT_FALSE(h.has(name));
        h.set(name, "e");
        EXPECT_EQ(h.get(upper), "e");
        h.clear();
        EXPECT_FALSE(h.has(name));
    }
}

TEST(header_map, values_are_kept_as_given) {
    using namespace std::string_literals;
    http::header_map h;
    h.set("Empty", "");
    h.set("Spaced", "  a , b  ");
    h.set("Broken", "a\r\nb\0c"s);
    EXPECT_EQ(h.get("Empty"), "");
    EXPECT_EQ(h[0].line, "Empty: \r\n");
    EXPECT_EQ(h.get("Spaced"), "  a , b  ");
    EXPECT_FALSE(h[1].has_line_break);
    // The value reads back unchanged; the flag tells the writer of the head to neutralise it.
    EXPECT_EQ(h.get("Broken"), "a\r\nb\0c"s);
    EXPECT_TRUE(h[2].has_line_break);
}

// A line break is found wherever it stands: in a word of eight bytes, in the last bytes of a value
// that is not a whole number of words, or in a value shorter than a word; bytes just above the
// line-break ones are not taken for them.
TEST(header_map, line_breaks_anywhere_in_a_value) {
    using namespace std::string_literals;
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {"\r", true},
        {"abc\n", true},
        {"0123456789abcdef", false},
        {"01234\n6789abcdef", true},
        {"0123456789abcdef0\r", true},
        {"0123456789\0"s, true},
        {"0123456789abcde\t\x0e\x0b\x0c", false},
        {"\x7f\x80\xff 0123456789 \x0e", false},
    };
    for (const auto& [value, breaks] : cases) {
        SCOPED_TRACE(testing::PrintToString(value));
        http::header_map h;
        h.set("Vary", value);
        EXPECT_EQ(h[0].has_line_break, breaks);
        EXPECT_EQ(h.any_line_break(), breaks);
        EXPECT_EQ(h.get("Vary"), value);
        h.del("Vary");
        EXPECT_FALSE(h.any_line_break());
    }
}

TEST(header_map, cleared_map_is_empty_and_reusable) {
    http::header_map h;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(h.size(), 0u);
        h.set("Content-Type", "text/plain");
        h.set("Content-Length", std::to_string(round));
        h.set("content-type", "text/html");
        EXPECT_EQ(lines(h),
                  (std::vector<std::string>{"Content-Length: " + std::to_string(round) + "\r\n",
                                            "Content-Type: text/html\r\n"}));
        h.clear();
    }
}

}  // namespace
