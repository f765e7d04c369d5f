// The router and the response framing, driven in memory: requests in, recorded and serialized responses out.
#include "http/router.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request_parser.hpp"
#include "http/response.hpp"
#include "http/scratch.hpp"
#include "http/serializer.hpp"
#include "recorded_response.hpp"

namespace {

// Handlers that leave a mark naming themselves and the path they were given.
void mark(http::response_writer& w, const http::request& r, std::string_view name) {
    // The two fields are the only trace a handler leaves, so a test can tell which pattern was
    // chosen and which decoded path arrived. An answer the router writes itself has neither field.
    w.header().set("X-Handler", name);
    w.header().set("X-Path", r.path);
    w.write_header(200);
}
void files(http::response_writer& w, const http::request& r) { mark(w, r, "files"); }
void img(http::response_writer& w, const http::request& r) { mark(w, r, "img"); }
void logo(http::response_writer& w, const http::request& r) { mark(w, r, "logo"); }
void bare(http::response_writer& w, const http::request& r) { mark(w, r, "bare"); }

// One request through a router: `line` is the request line; HTTP/1.1 requests get a Host header.
struct served {
    // Held as a member so that the parsed text lives as long as the request built from it.
    std::string head;
    http::request r;
    http::scratch_buffers scratch;
    // Declared after scratch because it is constructed from it. Members are built in declaration
    // order and destroyed in reverse, so the buffers exist for the writer's whole life.
    http::response_writer w{scratch};

    served(const http::router& rt, std::string_view line) {
        head = std::string(line) + "\r\n";
        // The test is on the suffix, so every line not ending in HTTP/1.0 gets the field,
        // including the "PRI * HTTP/2.0" line used further down.
        if (!line.ends_with("HTTP/1.0")) head += "Host: example.com\r\n";
        head += "\r\n";
        const char* fault = http::parse_head(head, r);
        // A null result means the head parsed. The check is non-fatal because fatal assertions
        // cannot be used in a constructor, so serve still runs after a failure and the request
        // line in the message shows which input was refused.
        EXPECT_EQ(fault, nullptr) << line;
        rt.serve(w, r);
    }
    // The accessors read from the recorded response. A missing field comes back as the text
    // "<absent>", which the tests compare against to show that nothing was set.
    std::string location() const { return recorded::field(w, "Location"); }
    std::string handler() const { return recorded::field(w, "X-Handler"); }
    std::string path() const { return recorded::field(w, "X-Path"); }
    std::string body() const { return recorded::body(w); }
};

// The standard not-found answer, and nothing from any handler.
void expect_not_found(const served& s) {
    EXPECT_EQ(s.w.status(), 404);
    // The body is expected for HEAD requests too, since the writer records it in any case. Whether
    // it is sent is decided later, when the head is serialized.
    EXPECT_EQ(s.body(), "404 page not found\n");
    EXPECT_EQ(recorded::field(s.w, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(recorded::field(s.w, "X-Content-Type-Options"), "nosniff");
    // Each handler in these tests sets X-Handler through mark, so its absence shows that none of
    // them ran.
    EXPECT_EQ(s.handler(), "<absent>");
    EXPECT_FALSE(s.w.header().has("Location"));
}

// Fixture with a single subtree pattern. Any other answer in these tests, be it a redirect, a 400
// or a 404, therefore comes from the router itself.
class router_files : public ::testing::Test {
protected:
    // A pattern ending in a slash also creates an implicit entry without that slash, here /files,
    // which redirects to the pattern.
    void SetUp() override { rt.handle("/files/", files); }
    http::router rt;
};

TEST_F(router_files, subtree_reaches_handler) {
    // The last path holds one backslash. It does not separate segments, so "..\notes" is an
    // ordinary name, the path counts as clean and the handler gets it unchanged.
    for (std::string_view path : {"/files/css/site.css", "/files/", "/files/a/", "/files/..\\notes"}) {
        served s(rt, "GET " + std::string(path) + " HTTP/1.1");
        EXPECT_EQ(s.handler(), "files") << path;
        EXPECT_EQ(s.path(), path);
    }
    // Matching works on the decoded path: %2F becomes a slash first, so /files%2Fa.css falls under
    // /files/.
    served encoded(rt, "GET /files%2Fa.css HTTP/1.1");
    EXPECT_EQ(encoded.handler(), "files");
    EXPECT_EQ(encoded.path(), "/files/a.css");
}

TEST_F(router_files, implicit_redirect_to_pattern) {
    served get(rt, "GET /files HTTP/1.1");
    EXPECT_EQ(get.w.status(), 301);
    EXPECT_EQ(get.location(), "/files/");
    EXPECT_EQ(get.body(), "<a href=\"/files/\">Moved Permanently</a>.\n\n");
    // 9 bytes of opening tag, 7 of path, 2 to close the tag, 17 of text, 4 of end tag, the full
    // stop and two newlines make 42.
    EXPECT_EQ(get.body().size(), 42u);
    EXPECT_FALSE(get.w.header().has("Content-Type"));  // left to sniffing
    EXPECT_EQ(get.handler(), "<absent>");

    // Only GET, spelled exactly so, gets a body.
    for (std::string_view method : {"HEAD", "POST", "PUT", "get"}) {
        served s(rt, std::string(method) + " /files HTTP/1.1");
        EXPECT_EQ(s.w.status(), 301) << method;
        EXPECT_EQ(s.location(), "/files/") << method;
        EXPECT_EQ(s.body(), "") << method;
        EXPECT_FALSE(s.w.header().has("Content-Type")) << method;
    }

    // The query is not carried over to the pattern.
    served query(rt, "GET /files?x=1 HTTP/1.1");
    // This differs from the redirect to a cleaned path, which does keep the query.
    EXPECT_EQ(query.location(), "/files/");
}

TEST_F(router_files, not_found) {
    // The near misses show that matching is case-sensitive and that /files/ needs its slash, so
    // /filesx is not below it. The CONNECT target names a host and port and matches no pattern
    // either.
    for (std::string_view line : {"GET /FILES/a.css HTTP/1.1", "GET /filesx HTTP/1.1", "GET / HTTP/1.1",
                                  "GET /etc HTTP/1.1", "HEAD /x HTTP/1.0", "CONNECT host:443 HTTP/1.1"}) {
        SCOPED_TRACE(line);
        expect_not_found(served(rt, line));
    }
}

// A request line and the exact Location it must produce. Every row expects a 301.
struct cleaning_case {
    std::string_view line;
    std::string_view location;
};

// Decoding comes before cleaning: /..%2F..%2Fetc becomes /../../etc, and the steps above the root
// are dropped, leaving /etc. A final slash survives only if the path had one, so /files/a/. gives
// /files/a while /files/a/./ gives /files/a/. The query is copied as it stands, even when it
// contains dot segments.
const cleaning_case cleaning_cases[] = {
    {"GET /files/a/../b.css?v=2 HTTP/1.1", "/files/b.css?v=2"},
    {"GET /files/./a.css HTTP/1.1", "/files/a.css"},
    {"GET /files//a.css HTTP/1.1", "/files/a.css"},
    {"GET /files/../etc HTTP/1.1", "/etc"},
    {"GET /files/a/. HTTP/1.1", "/files/a"},
    {"GET /files/a/./ HTTP/1.1", "/files/a/"},
    {"GET //files/ HTTP/1.1", "/files/"},
    {"GET /nothing/../x HTTP/1.1", "/x"},  // whether or not the cleaned path matches
    {"GET /..%2F..%2Fetc HTTP/1.1", "/etc"},
    {"GET /x/../files? HTTP/1.1", "/files?"},  // a lone question mark stays
    {"GET /x/..?a=%20;b=/../ HTTP/1.1", "/?a=%20;b=/../"},
    {"HEAD /files/./a.css HTTP/1.0", "/files/a.css"},
    // The cleaned path is percent-encoded again.
    {"GET /a%20b/../c%3Fd%25 HTTP/1.1", "/c%3Fd%25"},
    {"GET /files/./caf%C3%A9%22 HTTP/1.1", "/files/caf%C3%A9%22"},
    // Absolute form: scheme and host carried over.
    {"GET http://example.com/files/a/../b.css?q HTTP/1.1", "http://example.com/files/b.css?q"},
    {"GET http://example.com HTTP/1.1", "http://example.com/"},
    {"GET https://h:8080//files/ HTTP/1.1", "https://h:8080/files/"},
};

// Cleaning is decided before any pattern is looked up, so the redirect is sent even when the
// cleaned path is one that a handler would serve or that nothing matches.
TEST_F(router_files, cleaning_redirect) {
    for (const cleaning_case& c : cleaning_cases) {
        SCOPED_TRACE(c.line);
        served s(rt, c.line);
        EXPECT_EQ(s.w.status(), 301);
        EXPECT_EQ(s.location(), c.location);
        EXPECT_EQ(s.handler(), "<absent>");
        if (c.line.starts_with("GET ")) {
            // The location can be pasted in unescaped because no row has a character that HTML
            // escaping would change. The next test covers those characters.
            std::string want = "<a href=\"";
            want += c.location;
            want += "\">Moved Permanently</a>.\n\n";
            EXPECT_EQ(s.body(), want);
        } else {
            EXPECT_EQ(s.body(), "");
        }
    }
}

TEST_F(router_files, redirect_body_escapes_location) {
    // The query goes into Location byte for byte, while the body escapes it as HTML: < and >
    // become named entities, & becomes &amp;, and the two quotes become &#34; and &#39;.
    served s(rt, "GET /x/../y?a=<b>&c=\"d'e' HTTP/1.1");
    EXPECT_EQ(s.location(), "/y?a=<b>&c=\"d'e'");
    EXPECT_EQ(s.body(), "<a href=\"/y?a=&lt;b&gt;&amp;c=&#34;d&#39;e&#39;\">Moved Permanently</a>.\n\n");
}

// For CONNECT the path is matched and handed over as received. Dot segments and double slashes
// therefore reach the handler, which cannot assume a clean path for this method.
TEST_F(router_files, connect_is_not_cleaned) {
    served s(rt, "CONNECT /files/a/../b.css HTTP/1.1");
    EXPECT_EQ(s.handler(), "files");
    EXPECT_EQ(s.path(), "/files/a/../b.css");
    served twice(rt, "CONNECT /files//etc/hosts HTTP/1.1");
    EXPECT_EQ(twice.handler(), "files");
    EXPECT_EQ(twice.path(), "/files//etc/hosts");
}

// The target * is no path, so the router answers it without looking up a pattern: 200 with a zero
// length for OPTIONS, 400 for the other methods tried here.
TEST_F(router_files, asterisk_target) {
    served options(rt, "OPTIONS * HTTP/1.1");
    EXPECT_EQ(options.w.status(), 200);
    EXPECT_EQ(recorded::field(options.w, "Content-Length"), "0");
    EXPECT_EQ(options.body(), "");
    EXPECT_EQ(options.handler(), "<absent>");

    for (std::string_view line : {"GET * HTTP/1.1", "DELETE * HTTP/1.1", "PRI * HTTP/2.0"}) {
        served s(rt, line);
        EXPECT_EQ(s.w.status(), 400) << line;
        EXPECT_EQ(recorded::field(s.w, "Connection"), "close") << line;
        EXPECT_EQ(s.body(), "") << line;
        EXPECT_EQ(s.handler(), "<absent>") << line;
    }
    served old(rt, "GET * HTTP/1.0");
    EXPECT_EQ(old.w.status(), 400);
    // A 1.0 request gets the same 400 but no Connection field, unlike the requests above.
    EXPECT_FALSE(old.w.header().has("Connection"));
    EXPECT_EQ(old.body(), "");
}

// The patterns overlap, and the longest one that matches must win. A pattern ending in a slash
// matches everything below it, one without matches only the identical path.
TEST(router, longest_pattern_wins) {
    http::router rt;
    rt.handle("/files/", files);
    rt.handle("/files/img/", img);
    rt.handle("/files/img/logo.png", logo);
    // /files/img/logo.pngx and /files/img/logo.png/ differ from the exact pattern, so they fall
    // back to /files/img/. /files/imgx is not below /files/img/, so it falls back further to
    // /files/.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/files/x", "files"},
        {"/files/imgx", "files"},
        {"/files/img/", "img"},
        {"/files/img/a/b", "img"},
        {"/files/img/logo.png", "logo"},
        {"/files/img/logo.pngx", "img"},
        {"/files/img/logo.png/", "img"},
    };
    for (const auto& [path, handler] : cases) {
        served s(rt, "GET " + std::string(path) + " HTTP/1.1");
        EXPECT_EQ(s.handler(), handler) << path;
    }
    // The implicit entry for /files/img is longer than /files/, so it wins over the subtree.
    served s(rt, "GET /files/img HTTP/1.1");
    EXPECT_EQ(s.w.status(), 301);
    EXPECT_EQ(s.location(), "/files/img/");
}

// Registering /a/ creates an implicit redirect for /a. It must not replace a handler already
// registered for /a, and must give way to one registered later. Both orders have to yield the same
// router.
TEST(router, explicit_entry_beats_implicit_in_either_order) {
    http::router first_bare;
    first_bare.handle("/a", bare);
    first_bare.handle("/a/", files);
    http::router first_subtree;
    first_subtree.handle("/a/", files);
    first_subtree.handle("/a", bare);
    for (const http::router* rt : {&first_bare, &first_subtree}) {
        served s(*rt, "GET /a HTTP/1.1");
        EXPECT_EQ(s.handler(), "bare");
        EXPECT_EQ(s.w.status(), 200);
        served sub(*rt, "GET /a/b HTTP/1.1");
        EXPECT_EQ(sub.handler(), "files");
    }
}

// One pattern registered alone, one request that meets its implicit entry, and the redirect
// expected from it.
struct prefix_case {
    std::string_view pattern;
    std::string_view line;
    std::string_view location;
    std::string_view body;  // empty: the plain link to the location
};

// The implicit redirect's target is the pattern percent-encoded; its body is HTML-escaped.
const prefix_case prefix_cases[] = {
    {"/a/b/", "GET /a/b HTTP/1.1", "/a/b/", ""},
    {"/a b/", "GET /a%20b HTTP/1.1", "/a%20b/", ""},
    {"/a&b/", "GET /a&b HTTP/1.1", "/a&b/", "<a href=\"/a&amp;b/\">Moved Permanently</a>.\n\n"},
    {"/a?b/", "GET /a%3Fb HTTP/1.1", "/a%3Fb/", ""},
    {"/100%/", "GET /100%25 HTTP/1.1", "/100%25/", ""},
    {"/a'b/", "GET /a'b HTTP/1.1", "/a%27b/", ""},
    {"/caf\xC3\xA9/", "GET /caf%C3%A9 HTTP/1.1", "/caf%C3%A9/", ""},
    // Empty prefix: the implicit key "/" is a subtree of everything; "//" cleans to "/".
    {"//", "GET / HTTP/1.1", "/", ""},
    {"//", "GET /x/y.css HTTP/1.1", "/", ""},
    // Prefix ending in a slash: the implicit key /a/ answers with /a// cleaned, keeping its slash.
    {"/a//", "GET /a/ HTTP/1.1", "/a/", ""},
    {"/a//", "GET /a/x HTTP/1.1", "/a/", ""},
    // An unclean pattern is reached only by CONNECT, and its redirect target is cleaned once more.
    {"/x/./y/", "CONNECT /x/./y HTTP/1.1", "/x/y/", ""},
};

TEST(router, prefix_shapes) {
    for (const prefix_case& c : prefix_cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + std::string(c.line));
        // A new router for each row keeps the implicit entries of other patterns out. The one for
        // "//", for example, would match every path.
        http::router rt;
        // The implicit key is the pattern minus its last slash. "/a//" gives /a/, which itself
        // ends in a slash and so also catches /a/x, whereas "/a b/" gives the exact key "/a b".
        rt.handle(c.pattern, files);
        served s(rt, c.line);
        EXPECT_EQ(s.w.status(), 301);
        EXPECT_EQ(s.location(), c.location);
        EXPECT_EQ(s.handler(), "<absent>");
        // The CONNECT row is checked for status and location only, since its redirect is not a GET
        // and has no link to compare.
        if (c.line.starts_with("GET ")) {
            std::string want = c.body.empty() ? "<a href=\"" + std::string(c.location) + "\">Moved Permanently</a>.\n\n"
                                              : std::string(c.body);
            EXPECT_EQ(s.body(), want);
        }
    }
}

TEST(router, prefix_shapes_that_reach_the_handler_or_nothing) {
    http::router spaced;
    // Patterns are written in decoded form, with a real space, and are compared with the decoded
    // request path.
    spaced.handle("/a b/", files);
    served in(spaced, "GET /a%20b/x.css HTTP/1.1");
    EXPECT_EQ(in.handler(), "files");
    EXPECT_EQ(in.path(), "/a b/x.css");

    http::router nested;
    nested.handle("/a/b/", files);
    // Registering /a/b/ adds /a/b and nothing for the levels above, so /a/ stays unknown.
    expect_not_found(served(nested, "GET /a/ HTTP/1.1"));

    http::router empty;
    empty.handle("//", files);
    // CONNECT is needed to reach the handler: with other methods //x would be redirected to /x
    // before the lookup. Here "//" also beats its own implicit entry "/" by being longer.
    served connect(empty, "CONNECT //x HTTP/1.1");
    EXPECT_EQ(connect.handler(), "files");

    http::router trailing;
    trailing.handle("/a//", files);
    // The implicit key of /a// is /a/, not /a, so the path without any slash matches nothing.
    expect_not_found(served(trailing, "GET /a HTTP/1.1"));

    // A pattern holding a dot segment matches no clean path.
    http::router dotted;
    dotted.handle("/x/./y/", files);
    expect_not_found(served(dotted, "GET /x/y/z HTTP/1.1"));
    served dot(dotted, "GET /x/./y/z HTTP/1.1");
    // The request spells the pattern's own prefix, yet it is cleaned first and redirected to
    // /x/y/z, which the check above shows to be not found.
    EXPECT_EQ(dot.location(), "/x/y/z");
}

// A target with a scheme or a host must come out unchanged. Its dot segments are left in place,
// unlike those in a path of this server.
TEST(redirect, absolute_targets_are_kept) {
    for (std::string_view target : {"http://h/a/../b", "//host/a/./b?x", "mailto:a@b"}) {
        std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
        http::request r;
        ASSERT_EQ(http::parse_head(head, r), nullptr);
        http::response_writer w;
        http::redirect(w, r, target);
        EXPECT_EQ(w.status(), 301);
        EXPECT_EQ(recorded::field(w, "Location"), target);
    }
}

// ---- Framing: the recorded response as it goes onto the wire.

constexpr std::string_view date = "Sun, 06 Nov 1994 08:49:37 GMT";

// A serialized head taken apart.
struct wire_head {
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string after;  // what follows the empty line: the chunk-size line of a chunked body
    // The decisions returned next to the text: whether the body is chunked, whether it is sent,
    // whether the connection closes afterwards, and the announced length.
    http::framing f;

    wire_head(const http::response_writer& w, const http::exchange& x) {
        std::string out;
        // The date is passed in, so the output does not depend on the clock.
        f = http::serialize_head(w, x, date, out);
        std::size_t end = out.find("\r\n\r\n");
        EXPECT_NE(end, std::string::npos);
        after = out.substr(end + 4);
        // Two bytes past the match keep the line end of the last field. Each line in the block
        // then ends in CRLF, and the loop below stops exactly when the block is empty.
        std::string_view block = std::string_view(out).substr(0, end + 2);
        std::size_t eol = block.find("\r\n");
        status_line = block.substr(0, eol);
        block.remove_prefix(eol + 2);
        while (!block.empty()) {
            eol = block.find("\r\n");
            std::string_view line = block.substr(0, eol);
            block.remove_prefix(eol + 2);
            std::size_t colon = line.find(": ");
            EXPECT_NE(colon, std::string_view::npos) << line;
            fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
    }
    // Names are compared exactly, including case. Tests use the count to catch a field sent twice,
    // which get would hide by returning the first match.
    std::size_t count(std::string_view name) const {
        std::size_t n = 0;
        for (const auto& [k, v] : fields) n += k == name;
        return n;
    }
    std::string get(std::string_view name) const {
        for (const auto& [k, v] : fields)
            if (k == name) return v;
        return "<absent>";
    }
};

struct framing_case {
    std::string_view what;
    // Zero means that the handler never calls write_header.
    int status;
    std::string_view handler_length;  // a Content-Length set by the handler, or empty
    std::size_t body;                 // bytes written
    http::exchange x;
    std::string_view content_length;  // on the wire, or "<absent>"
    bool chunked;
    bool send_body;
    bool close;
};

// The defaults describe a persistent HTTP/1.1 request that is not HEAD. Each constant below
// changes only what it names, so get10_keep is still keep-alive.
constexpr http::exchange get11{};
constexpr http::exchange head11{.head = true};
constexpr http::exchange get10{.http11 = false, .keep_alive = false};
constexpr http::exchange get10_keep{.http11 = false};

// Without a length from the handler, up to 2048 body bytes are counted and announced. One byte
// more leaves the length unknown: HTTP/1.1 then uses chunks, and HTTP/1.0, which has none, marks
// the end by closing, even if keep-alive was asked for. A HEAD response with nothing written
// announces no length, because zero might be wrong for the matching GET.
const framing_case framing_cases[] = {
    {"handler length kept", 200, "5", 5, get11, "5", false, true, false},
    {"handler length kept past the buffer", 200, "3000", 3000, get11, "3000", false, true, false},
    {"nothing written", 0, "", 0, get11, "0", false, true, false},
    {"small body", 200, "", 100, get11, "100", false, true, false},
    {"buffer full", 200, "", 2048, get11, "2048", false, true, false},
    {"past the buffer, 1.1", 200, "", 2049, get11, "<absent>", true, true, false},
    {"past the buffer, 1.0 keep-alive", 200, "", 2049, get10_keep, "<absent>", false, true, true},
    {"past the buffer, 1.0", 200, "", 2049, get10, "<absent>", false, true, true},
    {"small body, 1.0", 200, "", 10, get10, "10", false, true, true},
    {"HEAD without body", 200, "", 0, head11, "<absent>", false, false, false},
    {"HEAD with recorded body", 200, "", 5, head11, "5", false, false, false},
    {"HEAD with handler length", 200, "1234", 0, head11, "1234", false, false, false},
    {"304 drops the length", 304, "10", 0, get11, "<absent>", false, false, false},
    {"204 drops the length", 204, "0", 0, get11, "<absent>", false, false, false},
    {"204 with a body written", 204, "", 7, get11, "<absent>", false, false, false},
    {"error status, small body", 404, "", 19, get11, "19", false, true, false},
};

TEST(serialize_head, framing) {
    for (const framing_case& c : framing_cases) {
        SCOPED_TRACE(c.what);
        http::response_writer w;
        w.header().set("Content-Type", "text/plain");
        if (!c.handler_length.empty()) w.header().set("Content-Length", c.handler_length);
        if (c.status) w.write_header(c.status);
        if (c.body) w.write(std::string(c.body, 'x'));

        wire_head h(w, c.x);
        EXPECT_EQ(h.get("Content-Length"), c.content_length);
        EXPECT_LE(h.count("Content-Length"), 1u);
        EXPECT_EQ(h.f.chunked, c.chunked);
        EXPECT_EQ(h.get("Transfer-Encoding"), c.chunked ? "chunked" : "<absent>");
        EXPECT_EQ(h.f.send_body, c.send_body);
        EXPECT_EQ(h.f.close, c.close);
        // The number in the framing must agree with the field on the wire. Where no length is sent
        // it is left unchecked.
        if (c.content_length != "<absent>") {
            EXPECT_EQ(std::to_string(h.f.announced), c.content_length);
        }
        // Each chunked row writes 2049 bytes, which is 801 in hexadecimal. In the other rows
        // nothing may follow the empty line, as the body is not part of the serialized head.
        EXPECT_EQ(h.after, c.chunked ? "801\r\n" : "");
    }
}

struct typed_length_case {
    std::string_view what;
    int status;
    // A length given through set_content_length, which takes precedence over a Content-Length
    // field set as text.
    std::int64_t length;             // set as a number
    std::string_view text_length;    // also set as a field, or empty
    std::size_t body;                // bytes written
    http::exchange x;
    std::string_view content_length;  // on the wire, or "<absent>"
    bool close;
};

// A known length makes both chunking and closing unnecessary, even for 3000 bytes over 1.0. When
// 100 is announced but only 10 bytes are written, the connection has to close, or the client would
// take the next response for the missing 90.
const typed_length_case typed_length_cases[] = {
    {"sent as set", 200, 5, "", 5, get11, "5", false},
    {"past the buffer, not chunked", 200, 3000, "", 3000, get11, "3000", false},
    {"past the buffer over 1.0, not closed", 200, 3000, "", 3000, get10_keep, "3000", false},
    {"replaces a field set as text", 200, 7, "99", 7, get11, "7", false},
    {"HEAD announces it without a body", 200, 1234, "", 0, head11, "1234", false},
    {"a body short of it ends the connection", 200, 100, "", 10, get11, "100", true},
    {"304 drops it", 304, 10, "", 0, get11, "<absent>", false},
};

TEST(serialize_head, typed_length) {
    for (const typed_length_case& c : typed_length_cases) {
        SCOPED_TRACE(c.what);
        http::response_writer w;
        w.header().set("Content-Type", "text/plain");
        if (!c.text_length.empty()) w.header().set("Content-Length", c.text_length);
        // A second field of the handler's own, set after any textual length, so that the order of
        // fields can be checked below.
        w.header().set("Accept-Ranges", "bytes");
        w.set_content_length(c.length);
        w.write_header(c.status);
        if (c.body) w.write(std::string(c.body, 'x'));

        wire_head h(w, c.x);
        EXPECT_EQ(h.get("Content-Length"), c.content_length);
        EXPECT_LE(h.count("Content-Length"), 1u);
        EXPECT_FALSE(h.f.chunked);
        EXPECT_EQ(h.f.close, c.close);
        if (c.content_length == "<absent>") continue;
        EXPECT_EQ(h.f.announced, c.length);
        // Right after the handler's own fields, before the ones this layer adds.
        ASSERT_GE(h.fields.size(), 4u);
        // In the row with the text "99", that field stood between Content-Type and Accept-Ranges.
        // Finding Accept-Ranges second shows that it was removed and the number written after the
        // handler's fields instead.
        EXPECT_EQ(h.fields[1].first, "Accept-Ranges");
        EXPECT_EQ(h.fields[2].first, "Content-Length");
        EXPECT_EQ(h.fields[3].first, "Date");
    }
}

// A writer is reused from response to response: nothing of one may reach the next.
TEST(response_writer, reset_forgets_the_response) {
    // A pipe provides a real descriptor whose closing can be observed. Nothing is ever written to
    // it, as the test needs only the ownership and the recorded segment.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    http::scratch_buffers scratch;
    http::response_writer w(scratch);
    w.header().set("Content-Type", "text/css");
    w.set_content_length(3);
    w.write_header(206);
    w.write("abc");
    w.write_file(w.adopt(core::unique_fd(pipe_fds[0])), 0, 10);
    w.reset();

    EXPECT_EQ(w.status(), 0);
    EXPECT_EQ(w.header().size(), 0u);
    EXPECT_FALSE(w.content_length());
    EXPECT_TRUE(w.segments().empty());
    EXPECT_EQ(w.body_length(), 0);
    // The scratch buffers belong to the writer's setup and not to one response, so reset keeps
    // them.
    EXPECT_EQ(&w.scratch(), &scratch);
    // fcntl fails on a closed descriptor. The check holds because nothing opened since the reset
    // could have taken the same number.
    EXPECT_EQ(::fcntl(pipe_fds[0], F_GETFD), -1);  // the adopted file is closed
    ::close(pipe_fds[1]);
}

TEST(serialize_head, chunk_size_in_lower_case_hex) {
    http::response_writer w;
    w.write(std::string(2999, 'x'));
    wire_head h(w, get11);
    ASSERT_TRUE(h.f.chunked);
    // 2999 is 11 * 256 + 11 * 16 + 7, hence bb7.
    EXPECT_EQ(h.after, "bb7\r\n");
}

TEST(serialize_head, not_modified_strips_body_headers) {
    http::response_writer w;
    w.header().set("Cache-Control", "no-cache, no-store, must-revalidate");
    w.header().set("Content-Type", "text/css");
    w.header().set("Content-Length", "10");
    // Even a transfer coding set by the handler has to go, since a 304 has no body to which it
    // could apply.
    w.header().set("Transfer-Encoding", "chunked");
    w.write_header(304);
    wire_head h(w, get11);
    EXPECT_EQ(h.status_line, "HTTP/1.1 304 Not Modified");
    EXPECT_EQ(h.count("Content-Type"), 0u);
    EXPECT_EQ(h.count("Content-Length"), 0u);
    EXPECT_EQ(h.count("Transfer-Encoding"), 0u);
    // Only the fields describing a body are removed. Caching fields still matter to a client that
    // keeps its stored copy.
    EXPECT_EQ(h.get("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_FALSE(h.f.send_body);

    http::response_writer none;  // no type set: 304 and 204 are not sniffed either
    none.write_header(304);
    EXPECT_EQ(wire_head(none, get11).count("Content-Type"), 0u);
    http::response_writer empty;
    empty.write_header(204);
    EXPECT_EQ(wire_head(empty, get11).count("Content-Type"), 0u);
}

TEST(serialize_head, status_line) {
    const std::pair<int, std::string_view> cases[] = {
        {200, "HTTP/1.1 200 OK"},
        {206, "HTTP/1.1 206 Partial Content"},
        {301, "HTTP/1.1 301 Moved Permanently"},
        {400, "HTTP/1.1 400 Bad Request"},
        {403, "HTTP/1.1 403 Forbidden"},
        {404, "HTTP/1.1 404 Not Found"},
        {416, "HTTP/1.1 416 Range Not Satisfiable"},
        {500, "HTTP/1.1 500 Internal Server Error"},
    };
    for (const auto& [status, line] : cases) {
        http::response_writer w;
        w.write_header(status);
        // The exchange is HTTP/1.0, yet the status line says HTTP/1.1: the version sent does not
        // follow the request's.
        EXPECT_EQ(wire_head(w, get10).status_line, line);
    }
}

// The supplied date is only a fallback: a Date set by the handler replaces it and is not sent
// beside it. Serializing leaves the writer as it was, so one writer serves both checks.
TEST(serialize_head, date) {
    http::response_writer w;
    EXPECT_EQ(wire_head(w, get11).get("Date"), date);
    w.header().set("Date", "Mon, 01 Jan 2024 00:00:00 GMT");
    wire_head h(w, get11);
    EXPECT_EQ(h.count("Date"), 1u);
    EXPECT_EQ(h.get("Date"), "Mon, 01 Jan 2024 00:00:00 GMT");
}

TEST(serialize_head, sniffed_content_type) {
    http::response_writer empty;
    EXPECT_EQ(wire_head(empty, get11).get("Content-Type"), "text/plain; charset=utf-8");

    http::response_writer html;
    // This is the body of the router's redirect, which sets no type and relies on this result to
    // be shown as HTML.
    html.write("<a href=\"/files/\">Moved Permanently</a>.\n\n");
    EXPECT_EQ(wire_head(html, get11).get("Content-Type"), "text/html; charset=utf-8");

    // A HEAD response gets the type its GET would get.
    http::response_writer head;
    head.write("<!DOCTYPE html><p>");
    EXPECT_EQ(wire_head(head, head11).get("Content-Type"), "text/html; charset=utf-8");

    http::response_writer set;
    set.header().set("Content-Type", "text/css");
    // The body looks like HTML, but a type set by the handler is neither changed nor doubled.
    set.write("<html>");
    wire_head h(set, get11);
    EXPECT_EQ(h.count("Content-Type"), 1u);
    EXPECT_EQ(h.get("Content-Type"), "text/css");

    // A body recorded as part of a file is sniffed from the file's bytes, leaving its position alone.
    char name[] = "/tmp/sniff-XXXXXX";
    // mkstemp fills in the name, and unlinking at once means no file is left behind even if the
    // test fails. The contents stay reachable through the descriptor.
    int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::unlink(name);
    std::string content = "padding<!DOCTYPE html><title>x</title>";
    ASSERT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
    ::lseek(fd, 3, SEEK_SET);
    http::response_writer file;
    int adopted = file.adopt(core::unique_fd(fd));
    // The range skips the 7 bytes of "padding" and covers the remaining 31. Sniffing from the
    // start of the file would see plain text and miss the document type.
    file.write_file(adopted, 7, std::int64_t(content.size() - 7));
    wire_head fh(file, get11);
    EXPECT_EQ(fh.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(fh.get("Content-Length"), std::to_string(content.size() - 7));
    // Position 3 is neither the start, the offset 7 nor the end 38, so a read or seek that moved
    // it would show.
    EXPECT_EQ(::lseek(adopted, 0, SEEK_CUR), 3);
}

struct connection_case {
    std::string_view what;
    http::exchange x;
    std::string_view handler_connection;  // set by the handler, or empty
    std::string_view connection;          // on the wire
    bool close;
};

// Persistence is the default in 1.1, so only closing is announced there. In 1.0 closing is the
// default: keep-alive has to be confirmed, and a close stays silent unless announce_close is set.
// A close requested by the handler also changes the framing, not just the field.
const connection_case connection_cases[] = {
    {"1.1 persistent", get11, "", "<absent>", false},
    {"1.1 client asked to close", {.keep_alive = false}, "", "close", true},
    {"1.1 server must close", {.must_close = true}, "", "close", true},
    {"1.1 handler says close", get11, "close", "close", true},
    {"1.0 keep-alive", get10_keep, "", "keep-alive", false},
    {"1.0 plain", get10, "", "<absent>", true},
    {"1.0 keep-alive, server must close", {.http11 = false, .must_close = true}, "", "<absent>", true},
    {"1.0 keep-alive, server closes and says so", {.http11 = false, .must_close = true, .announce_close = true}, "",
     "close", true},
    {"1.0 plain, server closes and says so",
     {.http11 = false, .keep_alive = false, .must_close = true, .announce_close = true}, "", "close", true},
};

TEST(serialize_head, connection_header) {
    for (const connection_case& c : connection_cases) {
        SCOPED_TRACE(c.what);
        http::response_writer w;
        if (!c.handler_connection.empty()) w.header().set("Connection", c.handler_connection);
        // A short body has a known length, so no row closes merely because the end of the body
        // could not be marked otherwise.
        w.write("hello");
        wire_head h(w, c.x);
        EXPECT_EQ(h.get("Connection"), c.connection);
        EXPECT_LE(h.count("Connection"), 1u);
        EXPECT_EQ(h.f.close, c.close);
    }
}

TEST(serialize_head, control_bytes_never_reach_the_wire) {
    using namespace std::string_literals;
    http::response_writer w;
    w.header().set("Location", "/a\r\nSet-Cookie: x=1"s);
    // The s suffix builds the string with its full length. From a plain literal the value would
    // end at the zero byte, and that byte would never be tested.
    w.header().set("X-Note", "b\nc\rd\0e"s);
    w.header().set("X-End", "\r\n\r\n<html>"s);
    w.write_header(301);
    std::string out;
    http::serialize_head(w, get11, date, out);
    // Fatal, because the next check counts back from these last four bytes.
    ASSERT_TRUE(out.ends_with("\r\n\r\n"));
    EXPECT_EQ(out.find("\r\n\r\n"), out.size() - 4);  // the head ends only where it should
    EXPECT_EQ(out.find('\0'), std::string::npos);
    // Each LF needs a CR before it and each CR an LF after it, so a lone control byte left over
    // from a value is found wherever it stands.
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\n') {
            EXPECT_TRUE(i > 0 && out[i - 1] == '\r') << "bare LF at " << i;
        }
        if (out[i] == '\r') {
            EXPECT_TRUE(i + 1 < out.size() && out[i + 1] == '\n') << "bare CR at " << i;
        }
    }
    wire_head h(w, get11);
    // The text after the line break in Location must not turn into a field of its own, while the
    // three fields that carried control bytes are still sent, once each.
    EXPECT_EQ(h.count("Set-Cookie"), 0u);
    EXPECT_EQ(h.count("Location"), 1u);
    EXPECT_EQ(h.count("X-Note"), 1u);
    EXPECT_EQ(h.count("X-End"), 1u);
}

}  // namespace
