// Tables of cases for URL-path decoding, encoding, HTML escaping and lexical cleaning.
#include "http/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

struct decode_case {
    std::string in;
    std::optional<std::string> want;  // nothing: a malformed escape
};

const decode_case decode_cases[] = {
    {"", ""s},
    {"/files/css/site.css", "/files/css/site.css"s},
    {"a%20b", "a b"s},
    {"%41%62", "Ab"s},
    {"%2f%2F", "//"s},
    {"%e2%82%AC", "\xE2\x82\xAC"s},
    {"%00", "\0"s},
    {"%25", "%"s},
    {"%2541", "%41"s},  // decoded once, not twice
    {"a+b", "a+b"s},    // a plus sign is not a space in a path
    {"%", std::nullopt},
    {"%4", std::nullopt},
    {"a%", std::nullopt},
    {"a%2", std::nullopt},
    {"%G1", std::nullopt},
    {"%1g", std::nullopt},
    {"%%41", std::nullopt},
    {"ok%41%", std::nullopt},
    {"% 41", std::nullopt},
};

TEST(percent_decode, table) {
    for (const decode_case& c : decode_cases) {
        SCOPED_TRACE(c.in);
        std::string out = "stale";
        bool ok = http::percent_decode(c.in, out);
        ASSERT_EQ(ok, c.want.has_value());
        if (ok) {
            EXPECT_EQ(out, *c.want);
        }
    }
}

struct escape_case {
    std::string in;
    std::string want;
};

const escape_case path_escape_cases[] = {
    {"", ""},
    {"AZaz09-_.~$&+,/:;=@", "AZaz09-_.~$&+,/:;=@"},
    {"a b", "a%20b"},
    {"?", "%3F"},
    {"%", "%25"},
    {"#", "%23"},
    {"!*'()", "%21%2A%27%28%29"},
    {"\"<>\\^`{|}[]", "%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
    {"\t\r\n\x7f", "%09%0D%0A%7F"},
    {"\0"s, "%00"},
    {"caf\xC3\xA9", "caf%C3%A9"},
    {"\xFF", "%FF"},
};

TEST(append_path_escaped, table) {
    for (const escape_case& c : path_escape_cases) {
        SCOPED_TRACE(c.in);
        std::string out = "<";
        http::append_path_escaped(out, c.in);
        EXPECT_EQ(out, "<" + c.want);  // appends, keeps what was there
    }
}

const escape_case relative_reference_cases[] = {
    {"", ""},
    {"docs", "docs"},
    {"a b?#%", "a%20b%3F%23%25"},
    // A colon in the first segment would end a scheme; in a later one it is a colon.
    {"c:d", "./c:d"},
    {"javascript:alert(1)", "./javascript:alert%281%29"},
    {":", "./:"},
    {"a/b:c", "a/b:c"},
    {"a:b/c", "./a:b/c"},
};

TEST(append_relative_reference, table) {
    for (const escape_case& c : relative_reference_cases) {
        SCOPED_TRACE(c.in);
        std::string out = "x:";
        http::append_relative_reference(out, c.in);
        EXPECT_EQ(out, "x:" + c.want);  // only the appended reference is looked at
    }
}

const escape_case html_escape_cases[] = {
    {"", ""},
    {"plain text/%20", "plain text/%20"},
    {"a&b", "a&amp;b"},
    {"<>\"'", "&lt;&gt;&#34;&#39;"},
    {"&amp;", "&amp;amp;"},
    {"caf\xC3\xA9\t`=", "caf\xC3\xA9\t`="},
};

TEST(append_html_escaped, table) {
    for (const escape_case& c : html_escape_cases) {
        SCOPED_TRACE(c.in);
        std::string out = "&";
        http::append_html_escaped(out, c.in);
        EXPECT_EQ(out, "&" + c.want);
    }
}

struct clean_case {
    std::string_view in;
    std::string_view want;
};

// General lexical cleaning, as file delivery opens a relative file path.
const clean_case clean_path_cases[] = {
    {"", "."},
    {".", "."},
    {"./", "."},
    {"a", "a"},
    {"css/site.css", "css/site.css"},
    {"docs/", "docs"},
    {"site.css/", "site.css"},
    {"a//b///c", "a/b/c"},
    {"./a/./b/.", "a/b"},
    {"a/../b", "b"},
    {"a/..", "."},
    {"a/b/../../..", ".."},
    {"../a", "../a"},
    {"../../a/..", "../.."},
    {"a/../../b", "../b"},
    {"...", "..."},
    {"a/..b/.c", "a/..b/.c"},
    {"/", "/"},
    {"//", "/"},
    {"/..", "/"},
    {"/../a", "/a"},
    {"//a//b//", "/a/b"},
    {"/a/b/../../..", "/"},
};

TEST(clean_path, table) {
    for (const clean_case& c : clean_path_cases) {
        SCOPED_TRACE(c.in);
        std::string out = "stale";
        http::clean_path(c.in, out);
        EXPECT_EQ(out, c.want);
    }
}

// The router's form: always rooted, with the trailing slash put back unless the result is the root.
const clean_case clean_url_cases[] = {
    {"/files/a/", "/files/a/"},
    {"/files/a/.", "/files/a"},
    {"/files/..", "/"},
    {"", "/"},
    {".", "/"},
    {"./", "/"},
    {"/", "/"},
    {"files/a", "/files/a"},
    {"files/", "/files/"},
    {"/files//a.css", "/files/a.css"},
    {"//a", "/a"},
    {"/a//", "/a/"},
    {"///", "/"},
    {"/files/./a.css", "/files/a.css"},
    {"/files/a/./", "/files/a/"},
    {"/files/a/../b.css", "/files/b.css"},
    {"/files/a/..", "/files"},
    {"/files/a/../", "/files/"},
    {"/a/../", "/"},
    {"/files/../etc", "/etc"},
    {"/../../a", "/a"},
    {"/../..", "/"},
    {"../a/", "/a/"},
    {"/files/.../..a/a..", "/files/.../..a/a.."},
    {"/files/..\\notes", "/files/..\\notes"},  // a backslash separates nothing here
    {"/files/css/site.css", "/files/css/site.css"},
};

TEST(clean_url_path, table) {
    for (const clean_case& c : clean_url_cases) {
        SCOPED_TRACE(c.in);
        std::string out = "stale";
        http::clean_url_path(c.in, out);
        EXPECT_EQ(out, c.want);
        // The quick test takes a path as clean exactly where cleaning gives it back.
        EXPECT_EQ(http::is_clean_url_path(c.in), c.in == c.want);
    }
}

}  // namespace
