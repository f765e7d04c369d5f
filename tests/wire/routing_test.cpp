// Routing on the wire: the redirect of the route without its slash, path cleaning and its
// redirects, the "*" target, CONNECT, absolute-form targets, unusual prefixes, and not found.

#include "harness.hpp"

namespace wire {
namespace {

struct expected {
    std::string status_line;
    std::multiset<std::string> fields;  // for HEAD without the framing fields
    std::string body;
};

struct row {
    std::string request;
    expected want;
};

// A redirect answered to GET: the link body, sniffed as HTML. `href` is the Location as it
// appears in the body, HTML-escaped.
expected moved(const std::string& location, std::string href = "") {
    if (href.empty()) href = location;
    std::string body = "<a href=\"" + href + "\">Moved Permanently</a>.\n\n";
    return {"HTTP/1.1 301 Moved Permanently",
            {"Content-Length: " + std::to_string(body.size()), "Content-Type: text/html; charset=utf-8",
             "Date: <date>", "Location: " + location},
            body};
}

// A redirect answered to any method but GET: no body, sniffed as plain text.
expected moved_without_body(const std::string& location) {
    return {"HTTP/1.1 301 Moved Permanently",
            {"Content-Length: 0", "Content-Type: text/plain; charset=utf-8", "Date: <date>", "Location: " + location},
            ""};
}

// The same for HEAD, where the framing fields are left out of the comparison.
expected moved_head(const std::string& location) {
    return {"HTTP/1.1 301 Moved Permanently",
            {"Content-Type: text/plain; charset=utf-8", "Date: <date>", "Location: " + location},
            ""};
}

const expected not_found{"HTTP/1.1 404 Not Found",
                         {"Content-Length: 19", "Content-Type: text/plain; charset=utf-8", "Date: <date>",
                          "X-Content-Type-Options: nosniff"},
                         "404 page not found\n"};

const expected invalid_path{"HTTP/1.1 400 Bad Request",
                            {"Content-Length: 17", "Content-Type: text/plain; charset=utf-8", "Date: <date>",
                             "X-Content-Type-Options: nosniff"},
                            "invalid URL path\n"};

// Sends each request on a connection of its own and compares status line, header set and body.
void check(const std::vector<row>& rows) {
    for (const row& c : rows) {
        SCOPED_TRACE(c.request);
        bool head = c.request.starts_with("HEAD ");
        response r = parse(wire::exchange(c.request, head));
        std::multiset<std::string> got = fields(r);
        if (head) {
            for (auto it = got.begin(); it != got.end();) it = it->starts_with("Content-Length: ") ? got.erase(it) : ++it;
        }
        EXPECT_EQ(r.status_line, c.want.status_line);
        EXPECT_EQ(got, c.want.fields);
        EXPECT_EQ(r.body, c.want.body);
    }
}

// A request that reaches the file handler and gets the file `body` as text/css.
void expect_css(const std::string& raw_request, const std::string& body) {
    SCOPED_TRACE(raw_request);
    response r = parse(wire::exchange(raw_request));
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r["Content-Type"], "text/css");
    EXPECT_EQ(r.body, body);
}

// The server with the prefix "files" over a small tree.
class routing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new server_process("files");
        write_file(server_->tree() / "a.css", "a{}");
        write_file(server_->tree() / "b.css", "b{}");
        write_file(server_->tree() / "a b.css", "ab{}");
        write_file(server_->tree() / "a" / "x.css", "x{}");
        server_->start();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static server_process* server_;
};
server_process* routing::server_ = nullptr;

TEST_F(routing, route_without_slash_redirects_to_route) {
    check({
        {request("GET", "/files"), moved("/files/")},
        // The query is not carried over on this redirect.
        {request("GET", "/files?x=1"), moved("/files/")},
        {request("GET", "/files?"), moved("/files/")},
        {request("HEAD", "/files"), moved_head("/files/")},
        {request("POST", "/files"), moved_without_body("/files/")},
        {request("DELETE", "/files?x=1"), moved_without_body("/files/")},
        // Only the upper-case method GET gets the link body.
        {request("get", "/files"), moved_without_body("/files/")},
        // An absolute-form target reaches the same redirect, whose Location stays relative.
        {request("GET", "http://example.com/files"), moved("/files/")},
    });
}

TEST_F(routing, route_redirect_body_is_42_bytes) {
    response r = parse(get("/files"));
    EXPECT_EQ(r.body, "<a href=\"/files/\">Moved Permanently</a>.\n\n");
    EXPECT_EQ(r.body.size(), 42u);
}

TEST_F(routing, head_redirect_sends_no_body) {
    // Pipelined: the answer to the GET must follow the head of the HEAD answer directly.
    client c;
    c.send(request("HEAD", "/files") + request("GET", "/files/a.css"));
    response head = parse(c.read_response(true));
    EXPECT_EQ(head.status_line, "HTTP/1.1 301 Moved Permanently");
    EXPECT_EQ(head["Location"], "/files/");
    response next = parse(c.read_response());
    EXPECT_EQ(next.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(next.body, "a{}");
}

TEST_F(routing, unclean_paths_redirect_to_clean_form_with_query) {
    check({
        {request("GET", "/files/a/../b.css?v=2"), moved("/files/b.css?v=2")},
        {request("GET", "/files/./a.css"), moved("/files/a.css")},
        {request("GET", "/files//a.css"), moved("/files/a.css")},
        {request("GET", "//files/a.css"), moved("/files/a.css")},
        {request("GET", "/files/../etc"), moved("/etc")},
        {request("GET", "/files/a/."), moved("/files/a")},
        {request("GET", "/files/a/./"), moved("/files/a/")},
        {request("GET", "/files/a//"), moved("/files/a/")},
        {request("GET", "/files/.."), moved("/")},
        {request("GET", "/.."), moved("/")},
        {request("GET", "/files/../../../etc/passwd"), moved("/etc/passwd")},
        // A lone question mark is kept; the query is carried byte for byte.
        {request("GET", "/files/./a.css?"), moved("/files/a.css?")},
        {request("GET", "/files/a/../b.css?"), moved("/files/b.css?")},
        {request("GET", "/files//a.css?x=1&y=2"), moved("/files/a.css?x=1&y=2", "/files/a.css?x=1&amp;y=2")},
        {request("GET", "/files/./a.css?q='x'"), moved("/files/a.css?q='x'", "/files/a.css?q=&#39;x&#39;")},
        {request("GET", "/files/./a.css?%2e%2e"), moved("/files/a.css?%2e%2e")},
        // Cleaning works on the decoded path; the Location is encoded again.
        {request("GET", "/files/%2e/a.css"), moved("/files/a.css")},
        {request("GET", "/files/a%2F..%2Fb.css"), moved("/files/b.css")},
        {request("GET", "/files/./a%20b.css"), moved("/files/a%20b.css")},
        {request("GET", "/files/./100%25"), moved("/files/100%25")},
        {request("GET", "/files/./what%3F"), moved("/files/what%3F")},
        {request("GET", "/files/./%C3%A9"), moved("/files/%C3%A9")},
        {request("GET", "/files/./~$&+,:;=@"), moved("/files/~$&+,:;=@", "/files/~$&amp;+,:;=@")},
        // The redirect comes whether or not the cleaned path would match.
        {request("GET", "/x/../files/a.css"), moved("/files/a.css")},
        {request("GET", "/nowhere/./x"), moved("/nowhere/x")},
        // Methods other than GET get the redirect without a body.
        {request("HEAD", "/files/./a.css?v=1"), moved_head("/files/a.css?v=1")},
        {request("POST", "/files//a.css"), moved_without_body("/files/a.css")},
        {request("PUT", "/files/a/../b.css?v=2"), moved_without_body("/files/b.css?v=2")},
    });
}

TEST_F(routing, redirect_out_of_route_then_not_found) {
    response first = parse(get("/files/../etc"));
    EXPECT_EQ(first["Location"], "/etc");
    check({{request("GET", first["Location"]), not_found}});
}

TEST_F(routing, absolute_form_target_redirects_to_absolute_location) {
    check({
        {request("GET", "http://example.com/files/a/../b.css?v=2"), moved("http://example.com/files/b.css?v=2")},
        {request("GET", "http://example.com:8080/files//a.css"), moved("http://example.com:8080/files/a.css")},
        {request("HEAD", "http://example.com/files/./a.css"), moved_head("http://example.com/files/a.css")},
    });
}

TEST_F(routing, clean_paths_reach_the_file_handler) {
    expect_css(request("GET", "/files/a.css"), "a{}");
    expect_css(request("GET", "/files/a%20b.css"), "ab{}");
    // Percent-decoding comes first: an encoded slash or letter is that byte by the time of routing.
    expect_css(request("GET", "/files%2Fa.css"), "a{}");
    expect_css(request("GET", "/%66iles/a.css"), "a{}");
    // The host of an absolute-form target plays no part in routing.
    expect_css(request("GET", "http://example.com/files/a.css"), "a{}");
    // A directory URL with its slash is clean and is not redirected.
    response dir = parse(get("/files/a/"));
    EXPECT_EQ(dir.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(dir.body, "<pre>\n<a href=\"x.css\">x.css</a>\n</pre>\n");
}

TEST_F(routing, other_paths_get_standard_not_found) {
    check({
        {request("GET", "/FILES/a.css"), not_found},
        {request("GET", "/Files/a.css"), not_found},
        {request("GET", "/filesx"), not_found},
        {request("GET", "/filesx/a.css"), not_found},
        {request("GET", "/files.css"), not_found},
        {request("GET", "/file"), not_found},
        {request("GET", "/"), not_found},
        {request("GET", "/a.css"), not_found},
        {request("GET", "/etc/passwd"), not_found},
        {request("POST", "/nothing"), not_found},
        {request("GET", "http://example.com/"), not_found},
    });
}

TEST_F(routing, star_target_is_bad_request_and_closes) {
    client c;
    c.send(request("GET", "*"));
    response r = parse(c.read_response());
    EXPECT_EQ(r.status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(fields(r), (std::multiset<std::string>{"Connection: close", "Content-Length: 0",
                                                      "Content-Type: text/plain; charset=utf-8", "Date: <date>"}));
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(routing, star_target_with_other_methods_and_versions) {
    for (const char* method : {"HEAD", "POST", "DELETE"}) {
        SCOPED_TRACE(method);
        client c;
        c.send(request(method, "*"));
        response r = parse(c.read_response(std::string_view(method) == "HEAD"));
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r["Connection"], "close");
        EXPECT_TRUE(c.closed_by_peer());
    }
    client c;
    c.send("GET * HTTP/1.0\r\n\r\n");
    bool closed = false;
    response r = parse(c.read_all(5000, &closed));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(closed);
}

TEST_F(routing, options_star_is_ok_with_empty_body_and_keeps_connection) {
    client c;
    // A small request body is read and discarded, so the next request on the connection is read whole.
    c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + request("GET", "/files/a.css"));
    response r = parse(c.read_response());
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(fields(r), (std::multiset<std::string>{"Content-Length: 0", "Content-Type: text/plain; charset=utf-8",
                                                      "Date: <date>"}));
    EXPECT_EQ(r.body, "");
    response next = parse(c.read_response());
    EXPECT_EQ(next.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(next.body, "a{}");
}

TEST_F(routing, connect_paths_are_not_cleaned) {
    check({
        // Authority form: the path is empty, and nothing matches.
        {"CONNECT host:443 HTTP/1.1\r\nHost: host:443\r\n\r\n", not_found},
        // The unclean path reaches the file handler as sent, whose guard refuses it.
        {request("CONNECT", "/files/a/../b.css"), invalid_path},
        {request("CONNECT", "/files//etc/hosts"), invalid_path},
        {request("CONNECT", "/files/../etc/passwd"), invalid_path},
        // No cleaning redirect either where nothing matches.
        {request("CONNECT", "/FILES/a/../b.css"), not_found},
    });
}

// Prefixes other than a plain word: each gets a server of its own over a tree holding x.css.
class routing_prefix : public ::testing::Test {
protected:
    void start(const std::string& prefix) {
        server_ = std::make_unique<server_process>(prefix);
        write_file(server_->tree() / "x.css", "x{}");
        server_->start();
    }
    std::unique_ptr<server_process> server_;
};

TEST_F(routing_prefix, with_inner_slash) {
    start("a/b");
    check({
        {request("GET", "/a/b"), moved("/a/b/")},
        {request("GET", "/a/"), not_found},
        {request("GET", "/a"), not_found},
        {request("GET", "/a/b/../x.css"), moved("/a/x.css")},
        // The route root itself: an empty file path, answered as not found.
        {request("GET", "/a/b/"), not_found},
    });
    expect_css(request("GET", "/a/b/x.css"), "x{}");
    expect_css(request("GET", "/a%2Fb/x.css"), "x{}");
}

TEST_F(routing_prefix, with_space) {
    start("a b");
    check({
        {request("GET", "/a%20b"), moved("/a%20b/")},
        {request("GET", "/a%20b?q=1"), moved("/a%20b/")},
        {request("HEAD", "/a%20b"), moved_head("/a%20b/")},
        {request("GET", "/a%20b/./x.css"), moved("/a%20b/x.css")},
        {request("GET", "/a/x.css"), not_found},
    });
    expect_css(request("GET", "/a%20b/x.css"), "x{}");
}

TEST_F(routing_prefix, with_ampersand) {
    start("a&b");
    check({
        {request("GET", "/a&b"), moved("/a&b/", "/a&amp;b/")},
        {request("GET", "/a%26b"), moved("/a&b/", "/a&amp;b/")},
        {request("POST", "/a&b"), moved_without_body("/a&b/")},
        {request("GET", "/a"), not_found},
    });
    expect_css(request("GET", "/a&b/x.css"), "x{}");
    expect_css(request("GET", "/a%26b/x.css"), "x{}");
}

TEST_F(routing_prefix, empty) {
    // The route is "//", which no clean path begins with; its redirect entry "/" matches every path.
    start("");
    check({
        {request("GET", "/x.css"), moved("/")},
        {request("GET", "/"), moved("/")},
        {request("GET", "/files/x.css?q=1"), moved("/")},
        {request("HEAD", "/x.css"), moved_head("/")},
        // An unclean path gets its cleaning redirect first.
        {request("GET", "/./x.css?q=1"), moved("/x.css?q=1")},
        {request("GET", "//x.css"), moved("/x.css")},
        // Only a CONNECT whose path begins with two slashes reaches the file handler.
        {request("CONNECT", "//../x.css"), invalid_path},
        {request("CONNECT", "/x.css"), moved_without_body("/")},
    });
}

TEST_F(routing_prefix, with_leading_slash_matches_nothing) {
    start("/a");
    check({
        {request("GET", "/a/x.css"), not_found},
        {request("GET", "/a"), not_found},
        {request("GET", "/a/"), not_found},
        {request("GET", "/"), not_found},
        {request("GET", "/x.css"), not_found},
        // The route "//a/" is not clean: a request for it is cleaned away from it.
        {request("GET", "//a/x.css"), moved("/a/x.css")},
        {request("GET", "//a"), moved("/a")},
    });
}

TEST_F(routing_prefix, with_trailing_slash_redirects_to_itself) {
    start("a/");
    check({
        {request("GET", "/a/"), moved("/a/")},
        {request("GET", "/a/x.css"), moved("/a/")},
        {request("GET", "/a"), not_found},
    });
}

}  // namespace
}  // namespace wire
