// Request heads: the parser's verdicts and fields, the head scanner, empty lines and chunked bodies.
#include "http/request_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

// What parse_head should say: accept, the bare 400, or the 400 with a fault text.
constexpr const char* ok = nullptr;
constexpr const char* bare = "";

struct verdict_case {
    std::string head;
    const char* want;
};

const verdict_case verdict_cases[] = {
    {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", ok},
    {"GET / HTTP/1.0\r\n\r\n", ok},
    {"GET /files/a.css HTTP/1.1\r\nHost: example.com:8080\r\nAccept: */*\r\n\r\n", ok},
    {"GET / HTTP/1.2\r\nHost: a\r\n\r\n", ok},
    {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", ok},
    {"GET / HTTP/1.1\r\nHost: a-z_0.9~!$&'()*+,;=%\r\n\r\n", ok},
    {"GET / HTTP/1.1\r\nHost:\r\n\r\n", ok},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: tab\there\r\n\r\n", ok},
    {"GET /0123456789abcdef~ HTTP/1.1\r\nHost: a\r\nX: a tab\tin a long value \x80\xff\r\n\r\n", ok},
    {"GET / HTTP/1.1\r\nHost: a\r\nX:\r\n\r\n", ok},
    {"GET / HTTP/1.1\r\nHost: a\r\nX-Odd!#$%&'*+-.^_`|~: v\r\n\r\n", ok},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: caf\xC3\xA9\r\n\r\n", ok},
    {"GET /%00 HTTP/1.1\r\nHost: a\r\n\r\n", ok},  // a NUL is the file handler's to refuse
    {"PRI * HTTP/2.0\r\n\r\n", ok},               // reaches the router's rule for "*"

    // Bare LF line ends, alone or mixed with CR LF.
    {"GET / HTTP/1.1\nHost: a\n\n", ok},
    {"GET / HTTP/1.1\r\nHost: a\n\r\n", ok},
    {"GET / HTTP/1.1\nHost: a\r\n\n", ok},

    // The six faults with a text of their own.
    {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", "unsupported protocol version"},
    {"GET / HTTP/0.9\r\nHost: a\r\n\r\n", "unsupported protocol version"},
    {"GET / HTTP/3.1\r\nHost: a\r\n\r\n", "unsupported protocol version"},
    {"PRI * HTTP/2.1\r\n\r\n", "unsupported protocol version"},
    {"GET / HTTP/1.1\r\n\r\n", "missing required Host header"},
    {"GET / HTTP/1.1\r\nX-Host: a\r\n\r\n", "missing required Host header"},
    {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "too many Host headers"},
    {"GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", "too many Host headers"},
    {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", "too many Host headers"},
    {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "malformed Host header"},
    {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "malformed Host header"},
    {"GET / HTTP/1.1\r\nHost: user@a\r\n\r\n", "malformed Host header"},
    {"GET / HTTP/1.1\r\nHost: a\"b\r\n\r\n", "malformed Host header"},
    {"GET / HTTP/1.1\r\nHost: caf\xC3\xA9\r\n\r\n", "malformed Host header"},
    {"GET / HTTP/1.0\r\nHost: <a>\r\n\r\n", "malformed Host header"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX Y: z\r\n\r\n", "invalid header name"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX-Y : z\r\n\r\n", "invalid header name"},
    {"GET / HTTP/1.1\r\nHost: a\r\n: z\r\n\r\n", "invalid header name"},
    {"GET / HTTP/1.1\r\nHost: a\r\n(x): z\r\n\r\n", "invalid header name"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX@Y: z\r\n\r\n", "invalid header name"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX\xC3\xA9: z\r\n\r\n", "invalid header name"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n", "invalid header value"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x7fz\r\n\r\n", "invalid header value"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: a\rz\r\n\r\n", "invalid header value"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x1bz\r\n\r\n", "invalid header value"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: a\0z\r\n\r\n"s, "invalid header value"},
    // Values and targets are checked a word at a time: a control byte in a whole word, in the
    // overlapping last bytes, and next to bytes that are not control bytes.
    {"GET / HTTP/1.1\r\nHost: a\r\nX: 0123456789\x01" "bcdef\r\n\r\n", "invalid header value"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: 0123456789abcdefg\x7f\r\n\r\n", "invalid header value"},
    {"GET / HTTP/1.1\r\nHost: a\r\nX: 01234567\x1f\r\n\r\n", "invalid header value"},
    {"GET /0123456789abcdef\x7f HTTP/1.1\r\nHost: a\r\n\r\n", bare},
    {"GET /0123456789ab\x01" "cdefgh HTTP/1.1\r\nHost: a\r\n\r\n", bare},

    // Bad request lines.
    {"GET /\r\n\r\n", bare},
    {"GET\r\n\r\n", bare},
    {"\r\n\r\n", bare},
    {"GET / HTTP/1.1 extra\r\nHost: a\r\n\r\n", bare},
    {"GET  / HTTP/1.1\r\nHost: a\r\n\r\n", bare},
    {" / HTTP/1.1\r\nHost: a\r\n\r\n", bare},
    {"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", bare},
    {"GET / HTTP/1\r\nHost: a\r\n\r\n", bare},
    {"GET / HTTX/1.1\r\nHost: a\r\n\r\n", bare},
    {"GET / HTTP/x.1\r\nHost: a\r\n\r\n", bare},
    {"GET / 1.1\r\nHost: a\r\n\r\n", bare},

    // Bad targets.
    {"GET a HTTP/1.1\r\nHost: a\r\n\r\n", bare},
    {"GET %2F HTTP/1.1\r\nHost: a\r\n\r\n", bare},
    {"GET /a%2 HTTP/1.1\r\nHost: a\r\n\r\n", bare},
    {"GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", bare},
    {"GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", bare},
    {"GET /a\x7f HTTP/1.1\r\nHost: a\r\n\r\n", bare},
    {"GET http://a b/ HTTP/1.1\r\nHost: a\r\n\r\n", bare},

    // Header lines that are not "name: value".
    {"GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", bare},

    // Body framing: lengths that disagree or are not plain decimal, codings other than chunked, and
    // a length beside a coding, the request-smuggling shapes.
    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", bare},
    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 6\r\n\r\n", bare},
    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", bare},
    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n", bare},
    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x5\r\n\r\n", bare},
    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5 5\r\n\r\n", bare},
    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: \r\n\r\n", bare},
    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n", bare},
    {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", bare},
    {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", bare},
    {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n", bare},
    // Transfer-Encoding is a list as well, yet a second field is refused even where the joined list
    // would be chunked alone: a front end that reads one of the fields only would frame the body otherwise.
    {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", bare},
    {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", bare},
    {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\nTransfer-Encoding: chunked\r\n\r\n", bare},
    {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", bare},
    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", bare},
    {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\n\r\n", "invalid header name"},
    {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length : 5\r\n\r\n", "invalid header name"},
};

TEST(parse_head, verdicts) {
    for (const verdict_case& c : verdict_cases) {
        SCOPED_TRACE(testing::PrintToString(c.head));
        http::request r;
        const char* got = http::parse_head(c.head, r);
        if (c.want == ok) {
            EXPECT_EQ(got, nullptr) << "refused with \"" << got << '"';
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.want);
        }
    }
}

// A folded header line may be refused, or joined to the line before with a space (RFC 7230 3.2.4);
// it must never stand as a field of its own.
TEST(parse_head, folded_lines) {
    const std::string heads[] = {
        "GET / HTTP/1.1\r\nHost: a\r\nX: b\r\n c\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nX: b\r\n\tc\r\n\r\n",
    };
    for (const std::string& head : heads) {
        SCOPED_TRACE(testing::PrintToString(head));
        http::request r;
        const char* got = http::parse_head(head, r);
        if (got) {
            EXPECT_STREQ(got, bare);
        } else {
            EXPECT_EQ(r.header("X"), "b c");
        }
    }
}

struct target_case {
    std::string line;  // the request line, without its line end
    std::string_view method;
    std::string_view target;
    std::string path;
    std::string_view raw_query;
    bool force_query;
    std::string_view scheme;
    std::string_view host;
};

const target_case target_cases[] = {
    // Origin form.
    {"GET /files/css/site.css HTTP/1.1", "GET", "/files/css/site.css", "/files/css/site.css", "", false, "", ""},
    {"GET / HTTP/1.1", "GET", "/", "/", "", false, "", ""},
    {"HEAD /a%20b/c%2Fd%3Fe HTTP/1.1", "HEAD", "/a%20b/c%2Fd%3Fe", "/a b/c/d?e", "", false, "", ""},
    {"GET /files%2Fa.css HTTP/1.1", "GET", "/files%2Fa.css", "/files/a.css", "", false, "", ""},
    {"GET /x%00y HTTP/1.1", "GET", "/x%00y", "/x\0y"s, "", false, "", ""},
    {"GET /files/..\\notes HTTP/1.1", "GET", "/files/..\\notes", "/files/..\\notes", "", false, "", ""},
    {"GET /files/a/../b.css?v=2 HTTP/1.1", "GET", "/files/a/../b.css?v=2", "/files/a/../b.css", "v=2", false, "",
     ""},
    {"GET /a?x=1&y=%20 HTTP/1.1", "GET", "/a?x=1&y=%20", "/a", "x=1&y=%20", false, "", ""},
    {"GET /a? HTTP/1.1", "GET", "/a?", "/a", "", true, "", ""},
    {"GET /a?b?c HTTP/1.1", "GET", "/a?b?c", "/a", "b?c", false, "", ""},
    {"GET /a?%zz HTTP/1.1", "GET", "/a?%zz", "/a", "%zz", false, "", ""},  // the query is not decoded
    {"POST /upload HTTP/1.1", "POST", "/upload", "/upload", "", false, "", ""},
    {"get /x HTTP/1.1", "get", "/x", "/x", "", false, "", ""},  // methods are case-sensitive tokens

    // Absolute form.
    {"GET http://example.com/files/a.css HTTP/1.1", "GET", "http://example.com/files/a.css", "/files/a.css", "", false,
     "http", "example.com"},
    {"GET https://example.com:8080/x%20y?q HTTP/1.1", "GET", "https://example.com:8080/x%20y?q", "/x y", "q", false,
     "https", "example.com:8080"},
    {"GET http://example.com HTTP/1.1", "GET", "http://example.com", "", "", false, "http", "example.com"},
    {"GET http://example.com? HTTP/1.1", "GET", "http://example.com?", "", "", true, "http", "example.com"},

    // Authority form and the asterisk.
    {"CONNECT host:443 HTTP/1.1", "CONNECT", "host:443", "", "", false, "", "host:443"},
    {"CONNECT /files/a/../b.css HTTP/1.1", "CONNECT", "/files/a/../b.css", "/files/a/../b.css", "", false, "", ""},
    {"OPTIONS * HTTP/1.1", "OPTIONS", "*", "", "", false, "", ""},
    {"GET * HTTP/1.1", "GET", "*", "", "", false, "", ""},
};

TEST(parse_head, targets) {
    for (const target_case& c : target_cases) {
        SCOPED_TRACE(c.line);
        std::string head = c.line + "\r\nHost: a\r\n\r\n";
        http::request r;
        ASSERT_EQ(http::parse_head(head, r), nullptr);
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.raw_query, c.raw_query);
        EXPECT_EQ(r.force_query, c.force_query);
        EXPECT_EQ(r.scheme, c.scheme);
        EXPECT_EQ(r.host, c.host);
    }
}

TEST(parse_head, version_and_fields) {
    std::string head = "GET /x HTTP/1.0\r\nhost: a\r\nAccept:  text/html \t\r\nX-Empty:\r\nAccept: */*\r\n\r\n";
    http::request r;
    ASSERT_EQ(http::parse_head(head, r), nullptr);
    EXPECT_EQ(r.major, 1);
    EXPECT_EQ(r.minor, 0);
    EXPECT_FALSE(r.at_least_11());
    EXPECT_EQ(r.header("Host"), "a");
    EXPECT_EQ(r.header("ACCEPT"), "text/html");  // the first value, without surrounding white space
    bool found = false;
    EXPECT_EQ(r.header("X-Empty", &found), "");
    EXPECT_TRUE(found);
    EXPECT_EQ(r.header("If-Range", &found), "");
    EXPECT_FALSE(found);

    // A parser reused for the next request starts afresh.
    std::string next = "HEAD /y?q HTTP/1.1\r\nHost: b\r\n\r\n";
    ASSERT_EQ(http::parse_head(next, r), nullptr);
    EXPECT_EQ(r.method, "HEAD");
    EXPECT_EQ(r.path, "/y");
    EXPECT_EQ(r.raw_query, "q");
    EXPECT_TRUE(r.at_least_11());
    EXPECT_EQ(r.header("Accept"), "");
    EXPECT_EQ(r.headers.size(), 1u);
}

using expectation = http::request::expectation;

// The fields the server acts on, as parse_head records them.
struct acted_on_case {
    std::string fields;
    std::string_view if_modified_since = "";
    std::string_view if_range = "";
    std::string_view range = "";
    bool close = false;
    bool keep_alive = false;
    expectation expect = expectation::none;
};

const acted_on_case acted_on_cases[] = {
    {""},
    {"If-Modified-Since: Tue, 02 Jan 2024 03:04:05 GMT\r\n", "Tue, 02 Jan 2024 03:04:05 GMT"},
    // Names in any case, values trimmed, and of the fields that hold one value the first of a name
    // counts, even when empty.
    {"if-range:  Tue, 02 Jan 2024 03:04:05 GMT \r\nIf-Range: \"x\"\r\n", "", "Tue, 02 Jan 2024 03:04:05 GMT"},
    {"If-Range:\r\nIf-Range: \"x\"\r\n"},
    {"RANGE: bytes=0-1\r\nRange: bytes=2-3\r\n", "", "", "bytes=0-1"},
    {"X-Range: bytes=0-1\r\nIf-Ranges: x\r\nExpects: x\r\n"},
    // Connection and Expect are lists: fields of one name are one list, read whole (RFC 7230 3.2.2).
    {"Connection: close\r\n", "", "", "", true},
    {"Connection: foo ,\tCLOSE\r\n", "", "", "", true},
    {"Connection: Keep-Alive, Upgrade\r\n", "", "", "", false, true},
    {"Connection: closed, keep-alive-ish\r\n"},
    {"Connection: keep-alive, close\r\n", "", "", "", true, true},
    {"Connection: keep-alive\r\nConnection: close\r\n", "", "", "", true, true},
    {"Connection: foo\r\nConnection: close\r\n", "", "", "", true},
    {"Connection: close\r\nConnection:\r\n", "", "", "", true},
    {"Connection: foo\r\nconnection: keep-alive\r\n", "", "", "", false, true},
    // Only a list of nothing but 100-continue can be met; an empty field expects nothing, but a
    // field of commas alone is not empty.
    {"Expect: 100-continue\r\n", "", "", "", false, false, expectation::continue_100},
    {"Expect: 100-Continue, 100-continue ,\r\n", "", "", "", false, false, expectation::continue_100},
    {"expect: 100-Continue, x\r\n", "", "", "", false, false, expectation::unknown},
    {"Expect: 200-ok\r\n", "", "", "", false, false, expectation::unknown},
    {"Expect: ,\r\n", "", "", "", false, false, expectation::unknown},
    {"Expect:\r\nExpect:\r\n"},
    {"Expect:\r\nExpect: 100-continue\r\n", "", "", "", false, false, expectation::continue_100},
    {"Expect: 100-continue\r\nExpect:\r\n", "", "", "", false, false, expectation::continue_100},
    {"Expect: 100-continue\r\nExpect: foo\r\n", "", "", "", false, false, expectation::unknown},
    {"Expect: x\r\nExpect: 100-continue\r\n", "", "", "", false, false, expectation::unknown},
};

TEST(parse_head, fields_acted_on) {
    // One request object for every case: nothing may be left over from the one before.
    http::request r;
    for (const acted_on_case& c : acted_on_cases) {
        SCOPED_TRACE(c.fields);
        std::string head = "GET / HTTP/1.1\r\nHost: a\r\n" + c.fields + "\r\n";
        ASSERT_EQ(http::parse_head(head, r), nullptr);
        EXPECT_EQ(r.if_modified_since, c.if_modified_since);
        EXPECT_EQ(r.if_range, c.if_range);
        EXPECT_EQ(r.range, c.range);
        EXPECT_EQ(r.connection_close, c.close);
        EXPECT_EQ(r.connection_keep_alive, c.keep_alive);
        EXPECT_EQ(r.expect, c.expect);
    }
}

struct framing_case {
    std::string fields;
    std::int64_t content_length;
    bool chunked;
};

const framing_case framing_cases[] = {
    {"", 0, false},
    {"Content-Length: 0\r\n", 0, false},
    {"Content-Length: 5\r\n", 5, false},
    {"content-length:  300000 \r\n", 300000, false},
    {"Content-Length: 007\r\n", 7, false},
    {"Transfer-Encoding: chunked\r\n", 0, true},
    {"Transfer-Encoding: Chunked\r\n", 0, true},
    {"transfer-encoding:\tchunked\r\n", 0, true},
};

TEST(parse_head, body_framing) {
    for (const framing_case& c : framing_cases) {
        SCOPED_TRACE(c.fields);
        std::string head = "POST /f HTTP/1.1\r\nHost: a\r\n" + c.fields + "\r\n";
        http::request r;
        ASSERT_EQ(http::parse_head(head, r), nullptr);
        EXPECT_EQ(r.content_length, c.content_length);
        EXPECT_EQ(r.chunked, c.chunked);
        EXPECT_EQ(r.has_body(), c.chunked || c.content_length > 0);
    }
}

// Reads `data` as it would arrive: the scanner sees ever longer prefixes, from one byte up.
std::optional<std::size_t> scan_bytewise(std::string_view data) {
    http::head_scanner s;
    for (std::size_t n = 1; n <= data.size(); ++n) {
        std::size_t length = 0;
        http::head_status st = s.scan(data.substr(0, n), length);
        if (st == http::head_status::complete) return length;
        if (st == http::head_status::too_large) return std::nullopt;
    }
    return std::nullopt;
}

struct scan_case {
    std::string data;
    std::size_t head;  // the length of the head at its start
};

const scan_case scan_cases[] = {
    {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27},
    {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nabcd", 46},
    {"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\n", 27},
    {"GET / HTTP/1.1\nHost: a\n\nbody\n\n", 24},
    {"GET / HTTP/1.1\r\nHost: a\n\r\nX", 26},
    {"GET / HTTP/1.1\nHost: a\r\n\nX", 25},
    {"GET / HTTP/1.0\r\n\r\n", 18},
    {"GET / HTTP/1.1\r\nX: a\rb\r\nHost: a\r\n\r\n", 35},
};

TEST(head_scanner, split_at_every_byte) {
    for (const scan_case& c : scan_cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        ASSERT_LE(c.head, c.data.size());
        http::head_scanner whole;
        std::size_t length = 0;
        ASSERT_EQ(whole.scan(c.data, length), http::head_status::complete);
        EXPECT_EQ(length, c.head);

        EXPECT_EQ(scan_bytewise(c.data), c.head);

        for (std::size_t k = 0; k < c.head; ++k) {
            http::head_scanner s;
            std::size_t first = 0, second = 0;
            ASSERT_EQ(s.scan(std::string_view(c.data).substr(0, k), first), http::head_status::incomplete) << k;
            ASSERT_EQ(s.scan(c.data, second), http::head_status::complete) << k;
            EXPECT_EQ(second, c.head) << k;
        }
    }
}

TEST(head_scanner, reset_between_requests) {
    std::string data = "GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /22 HTTP/1.1\r\nHost: a\r\n\r\n";
    http::head_scanner s;
    std::size_t length = 0;
    ASSERT_EQ(s.scan(data, length), http::head_status::complete);
    ASSERT_EQ(length, 28u);
    std::string_view rest = std::string_view(data).substr(length);
    s.reset();
    ASSERT_EQ(s.scan(rest.substr(0, 10), length), http::head_status::incomplete);
    ASSERT_EQ(s.scan(rest, length), http::head_status::complete);
    EXPECT_EQ(length, rest.size());
}

// A head of exactly `size` bytes: one long header line, then the empty line.
std::string head_of(std::size_t size) {
    std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
    head.append(size - head.size() - 4, 'x');
    head += "\r\n\r\n";
    return head;
}

TEST(head_scanner, size_limit) {
    using http::head_status;
    using http::max_head_length;
    std::size_t length = 0;

    std::string head = head_of(max_head_length);
    EXPECT_EQ(http::head_scanner().scan(head, length), head_status::complete);
    EXPECT_EQ(length, max_head_length);

    // Three bytes more puts the header lines themselves past the limit, whether or not the empty line counts.
    head = head_of(max_head_length + 3);
    EXPECT_EQ(http::head_scanner().scan(head, length), head_status::too_large);

    // An unfinished head is refused as soon as it is longer than any head may be.
    std::string open = head_of(max_head_length + 100).substr(0, max_head_length);
    EXPECT_EQ(http::head_scanner().scan(open, length), head_status::incomplete);
    open += 'x';
    EXPECT_EQ(http::head_scanner().scan(open, length), head_status::too_large);
    std::string no_line_end(max_head_length + 1, 'x');
    EXPECT_EQ(http::head_scanner().scan(no_line_end, length), head_status::too_large);
}

TEST(leading_empty_lines, table) {
    const std::pair<std::string_view, std::size_t> cases[] = {
        {"", 0},          {"GET / HTTP/1.1\r\n", 0}, {"\r\nGET", 2},  {"\n\nGET", 2},   {"\r\n\nGET", 3},
        {"\n\r\nGET", 3}, {"\r\r\nGET", 0},          {"\r", 0},       {"\r\n\r", 2},    {" \r\nGET", 0},
        {"\r\n", 2},      {"\t\r\n", 0},
    };
    for (const auto& [data, want] : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(data)));
        EXPECT_EQ(http::leading_empty_lines(data), want);
    }
}

// Work is done ahead only for a request whose whole head has been read: one that is still arriving
// may be completed after a file it names has changed, and must see the file as it is then.
TEST(whole_head_target, only_a_whole_head_names_a_target) {
    const std::pair<std::string, std::string_view> rows[] = {
        {"GET /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\n", "/files/a.txt"},
        {"\r\nGET /files/a.txt HTTP/1.1\nHost: x\n\n", "/files/a.txt"},
        {"GET /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /files/b.txt HTTP/1.1\r\n", "/files/a.txt"},
        {"GET /files/a.txt HTTP/1.1\r\nHost: x\r\n", ""},
        {"GET /files/a.txt HTTP/1.1\r\nHost: x\r\n\r", ""},
        {"GET /files/a.txt HTTP/1.1\r\nX-Pad: " + std::string(5000, 'p'), ""},
        {"GET /files/a.txt", ""},
        {"GET\r\nHost: x /files/a.txt \r\n\r\n", ""},
    };
    for (const auto& [input, target] : rows) {
        SCOPED_TRACE(std::string(input.substr(0, 60)));
        EXPECT_EQ(http::whole_head_target(input), target);
    }
}

struct chunked_case {
    std::string data;
    std::size_t limit;
    std::optional<std::size_t> want;
    bool fails = false;  // with `want` empty: the skipper gives up rather than waiting for more
};

const std::size_t big = 1 << 20;

const chunked_case chunked_cases[] = {
    // Complete bodies, with whatever follows them left out.
    {"0\r\n\r\n", big, 5},
    {"5\r\nhello\r\n0\r\n\r\n", big, 15},
    {"5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\n", big, 15},
    {"a\r\n0123456789\r\n0\r\n\r\n", big, 20},
    {"A\r\n0123456789\r\n0\r\n\r\n", big, 20},
    {"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", big, 20},
    {"000\r\n\r\n", big, 7},
    {"5\nhello\n0\n\n", big, 11},  // bare LF line ends, as in the head
    // Extensions and trailers.
    {"5;name=value\r\nhello\r\n0;last\r\n\r\n", big, 31},
    {"0\r\nX-Trailer: 1\r\nY: 2\r\n\r\n", big, 25},
    {"2\r\nhi\r\n0\r\nX: 1\r\n\r\nrest", big, 18},
    {"5 ;a\r\nhello\r\n0\r\n\r\n", big, 18},
    {"5\t ; a = b ;c\r\nhello\r\n0\r\n\r\n", big, 27},
    {"5;a=\"x y;\\\"z\\\\\"\r\nhello\r\n0\r\n\r\n", big, 29},
    {"5;a=\"\"\r\nhello\r\n0\r\n\r\n", big, 20},
    {"5;a=\"\t\x80\"\r\nhello\r\n0\r\n\r\n", big, 22},
    {"5;!#$%&'*+-.^_`|~=b;c=d\r\nhello\r\n0\r\n\r\n", big, 37},
    {"0\r\nX:\r\nY:\t a b \t\r\nZ: \x80\r\n\r\n", big, 26},

    // Not all there yet.
    {"", big, std::nullopt},
    {"5", big, std::nullopt},
    {"5\r\n", big, std::nullopt},
    {"5\r\nhel", big, std::nullopt},
    {"5\r\nhello", big, std::nullopt},
    {"5\r\nhello\r\n", big, std::nullopt},
    {"5\r\nhello\r\n0\r\n", big, std::nullopt},
    {"5\r\nhello\r\n0\r\n\r", big, std::nullopt},
    {"0\r\nX: 1\r\n", big, std::nullopt},
    {"5;a=\"b", big, std::nullopt},
    {"5 ", big, std::nullopt},

    // Malformed, even though enough bytes follow.
    {"x\r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {"\r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {"-5\r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {"0x5\r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {"5\r\nhelloXX0\r\n\r\n", big, std::nullopt, true},
    {"4\r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    // Only ';' opens an extension, after optional white space; it has a token name and a token or
    // quoted-string value.
    {"5 zzz\r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {"5\tzzz\r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {"5 \r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {"5,a\r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {" 5\r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {";a\r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {"5;\r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {"5;;a\r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {"5;a \r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {"5;a b\r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {"5;a=\r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {"5;a=b c\r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {"5;a=b=c\r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {"5;a=\"b\"c\r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {"5;a=\"b\r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {"5;a=\"\\\r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {"5;a=\"\x01\"\r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {"5;a=\x7f\r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {"5;a/b\r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {"5;a=b/c\r\nhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {"0 zzz\r\n\r\n", big, std::nullopt, true},
    // A CR must be followed by LF: in a chunk-size line, after chunk data and in the trailer.
    {"5\rhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {"5;a\r\rhello\r\n0\r\n\r\n", big, std::nullopt, true},
    {"5\r\nhello\r\r\n0\r\n\r\n", big, std::nullopt, true},
    {"5\r\nhello\rX0\r\n\r\n", big, std::nullopt, true},
    {"0\r\n\rX: 1\r\n\r\n", big, std::nullopt, true},
    {"0\r\n\r\r\n", big, std::nullopt, true},
    {"0\r\nX: a\rb\r\n\r\n", big, std::nullopt, true},
    {"0\r\nX: 1\r\r\n\r\n", big, std::nullopt, true},
    // Trailer lines are field lines: a token name, a colon, a value without control bytes but tab.
    {"0\r\nbogus\r\n\r\n", big, std::nullopt, true},
    {"0\r\n: 1\r\n\r\n", big, std::nullopt, true},
    {"0\r\nX Y: 1\r\n\r\n", big, std::nullopt, true},
    {"0\r\nX : 1\r\n\r\n", big, std::nullopt, true},
    {"0\r\nX: 1\r\n folded\r\n\r\n", big, std::nullopt, true},
    {"0\r\nX: a\x01z\r\n\r\n", big, std::nullopt, true},
    {"0\r\nX: a\0z\r\n\r\n"s, big, std::nullopt, true},
    {"0\r\nX: a\x7fz\r\n\r\n", big, std::nullopt, true},
    {"0\r\nGET / HTTP/1.1\r\n\r\n", big, std::nullopt, true},

    // Over the limit: the whole body, its framing as much as its data, must stay below it.
    {"5\r\nhello\r\n0\r\n\r\n", 16, 15},
    {"5\r\nhello\r\n0\r\n\r\n", 15, std::nullopt, true},
    {"5\r\nhello\r\n0\r\n\r\n", 6, std::nullopt, true},
    {"3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 22, 21},
    {"3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 21, std::nullopt, true},
    {"0;a=b\r\nX: 1\r\n\r\n", 16, 15},
    {"0;a=b\r\nX: 1\r\n\r\n", 15, std::nullopt, true},
    {"1;a=b\r\nx\r\n1;a=b\r\nx\r\n0\r\n\r\n", 26, 25},
    {"1;a=b\r\nx\r\n1;a=b\r\nx\r\n0\r\n\r\n", 25, std::nullopt, true},
    // Framing without end is given up at the limit, not waited out.
    {std::string(100, '0'), 64, std::nullopt, true},
    {"1" + std::string(100, ' '), 64, std::nullopt, true},
    {"1;a=" + std::string(100, 'b'), 64, std::nullopt, true},
    {"1;a=\"" + std::string(100, 'q'), 64, std::nullopt, true},
    {"1;" + std::string(100, 'n'), 64, std::nullopt, true},
    {"0\r\nX-T: " + std::string(100, 't'), 64, std::nullopt, true},
    {"0\r\n" + std::string(100, 'n'), 64, std::nullopt, true},
    {"ffffffffffffffff\r\nx\r\n0\r\n\r\n", big, std::nullopt, true},
    {"10000000000000000\r\nx\r\n0\r\n\r\n", big, std::nullopt, true},
};

TEST(chunked_body_size, table) {
    for (const chunked_case& c : chunked_cases) {
        SCOPED_TRACE(testing::PrintToString(c.data) + " limit " + std::to_string(c.limit));
        EXPECT_EQ(http::chunked_body_size(c.data, c.limit), c.want);
    }
}

// The skipper meets bytes in pieces of any size: every split in two gives the same verdict, and
// a malformed body is never read past the byte that breaks it.
TEST(chunked_skipper, verdict_at_every_split) {
    using result = http::chunked_skipper::result;
    for (const chunked_case& c : chunked_cases) {
        SCOPED_TRACE(testing::PrintToString(c.data) + " limit " + std::to_string(c.limit));
        const result want = c.want ? result::done : c.fails ? result::failed : result::more;
        for (std::size_t split = 0; split <= c.data.size(); ++split) {
            http::chunked_skipper skipper(c.limit);
            std::size_t first = 0, second = 0;
            result r = skipper.feed(std::string_view(c.data).substr(0, split), first);
            if (r == result::more) r = skipper.feed(std::string_view(c.data).substr(split), second);
            SCOPED_TRACE("split at " + std::to_string(split));
            ASSERT_EQ(r, want);
            if (c.want) {
                EXPECT_EQ(first + second, *c.want);
            }
            EXPECT_LT(first + second, c.limit) << "read up to the limit";
            if (c.fails) {
                EXPECT_LT(first + second, c.data.size());
                // Once failed, it stays failed.
                EXPECT_EQ(skipper.feed("0\r\n\r\n", second), result::failed);
            }
        }
    }
}

}  // namespace
