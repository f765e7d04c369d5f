// The file request handler on the wire: the route root, index and directory redirects, index
// pages, listings, content types, the path guard, errors and their headers, HEAD, other methods,
// large files and long listings, and permissions.

#include "harness.hpp"

#include <algorithm>
#include <cctype>
#include <tuple>

namespace wire {
namespace {

// The same without the fields that frame the body.
std::multiset<std::string> unframed_fields(const response& r) {
    std::multiset<std::string> out = fields(r);
    for (auto it = out.begin(); it != out.end();)
        it = it->starts_with("Content-Length: ") || it->starts_with("Transfer-Encoding: ") ? out.erase(it) : ++it;
    return out;
}

const std::string cache_control = "Cache-Control: no-cache, no-store, must-revalidate";
const std::string pragma = "Pragma: no-cache";
const std::string expires = "Expires: Sat, 01 Jan 1994 00:10:20 GMT";

struct expected {
    std::string status_line;
    std::multiset<std::string> fields;
    std::string body;
};

// A whole file of the given type.
expected file(const std::string& type, const std::string& body) {
    return {"HTTP/1.1 200 OK",
            {"Accept-Ranges: bytes", cache_control, "Content-Length: " + std::to_string(body.size()),
             "Content-Type: " + type, "Date: <date>", expires, "Last-Modified: <date>", pragma},
            body};
}

// A listing sent with its length.
expected listing(const std::string& body) {
    return {"HTTP/1.1 200 OK",
            {cache_control, "Content-Length: " + std::to_string(body.size()), "Content-Type: text/html; charset=utf-8",
             "Date: <date>", expires, "Last-Modified: <date>", pragma},
            body};
}

// An index or directory redirect: all four handler headers, the relative Location, no body.
expected moved(const std::string& type, const std::string& location) {
    return {"HTTP/1.1 301 Moved Permanently",
            {cache_control, "Content-Length: 0", "Content-Type: " + type, "Date: <date>", expires,
             "Location: " + location, pragma},
            ""};
}

// An error reply after the handler headers: the caching headers stay, the type is replaced.
expected error_after_headers(const std::string& status_line, const std::string& body) {
    return {status_line,
            {cache_control, "Content-Length: " + std::to_string(body.size()), "Content-Type: text/plain; charset=utf-8",
             "Date: <date>", expires, pragma, "X-Content-Type-Options: nosniff"},
            body};
}

// An error reply before any handler header.
expected bare_error(const std::string& status_line, const std::string& body) {
    return {status_line,
            {"Content-Length: " + std::to_string(body.size()), "Content-Type: text/plain; charset=utf-8", "Date: <date>",
             "X-Content-Type-Options: nosniff"},
            body};
}

const expected not_found = bare_error("HTTP/1.1 404 Not Found", "404 page not found\n");
const expected invalid_path = bare_error("HTTP/1.1 400 Bad Request", "invalid URL path\n");
const expected internal_error = error_after_headers("HTTP/1.1 500 Internal Server Error", "500 Internal Server Error\n");
const expected forbidden = error_after_headers("HTTP/1.1 403 Forbidden", "403 Forbidden\n");

struct row {
    std::string request;
    expected want;
};

// Sends each request on a connection of its own and compares status line, header set and body.
void check(const std::vector<row>& rows) {
    for (const row& c : rows) {
        SCOPED_TRACE(c.request);
        response r = parse(wire::exchange(c.request));
        EXPECT_EQ(r.status_line, c.want.status_line);
        EXPECT_EQ(fields(r), c.want.fields);
        EXPECT_EQ(r.body, c.want.body);
    }
}

std::string get_request(std::string_view target) { return request("GET", target); }

// The names of the long listing, in byte order; each line is about 80 bytes.
std::vector<std::string> many_names() {
    std::vector<std::string> names;
    for (int i = 10; i < 70; ++i) names.push_back("entry-" + std::to_string(i) + "-padding-padding-padding.txt");
    return names;
}

std::string many_listing() {
    std::string body = "<pre>\n";
    for (const std::string& n : many_names()) body += "<a href=\"" + n + "\">" + n + "</a>\n";
    return body + "</pre>\n";
}

constexpr std::size_t large_size = 6 * 1024 * 1024 + 123;

// The server with the prefix "files" over a tree holding every case below.
class file_handler : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new server_process("files");
        const fs::path& t = server_->tree();
        write_file(t / "index.html", "<h1>top</h1>");
        write_file(t / "site.css", "body{}\n");
        write_file(t / "plain.txt", "plain text\n");
        write_file(t / "docs" / "index.html", "<h1>docs</h1>");
        write_file(t / "x.css" / "inner.txt", "inner");
        write_file(t / "sub" / "docs" / "d.txt", "d");
        write_file(t / "sp ace" / "s.txt", "s");
        write_file(t / "cr\r\nlf" / "c.txt", "c");
        fs::create_directories(t / "empty");
        write_file(t / "idxdir" / "index.html" / "inner.txt", "i");
        write_file(t / "idxdir" / "other.txt", "o");
        write_file(t / "stardir" / "*" / "s.txt", "s");
        write_file(t / "..\\notes", "notes");
        write_file(t / ".secret", "hidden");
        write_file(t / "large.bin", random_bytes(large_size, 1));
        fs::create_symlink("plain.txt", t / "alias.css");
        fs::create_symlink("site.css", t / "alias.txt");
        fs::create_symlink("nowhere", t / "dangling");
        fs::create_symlink("loop", t / "loop");

        // Content types: each file holds its own name.
        for (const char* name : {"PHOTO.JPG", "a.Jpeg", "b.jpe", "page.htm", "page.html", "css", "JS", "name.",
                                 ".css", "a.G\xC4\xB0" "F", "a.g\xC4\xB1" "f", "a.gif", "a.PNG", "a.swf", "a.XmL",
                                 "a.json", "a.svg", "a.ico", "README", "sub/css", "img.old/logo", "img.old/app.js"})
            write_file(t / name, name);
        write_file(t / "markup.txt", "<!DOCTYPE html><html><body>not html</body></html>");
        write_file(t / "noext", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
        write_file(t / "empty.css", "");

        // The listing: names chosen for byte order and for both escapings, and names that as a link
        // or a Location would read as a scheme, a query, a fragment, an escape or a character
        // reference. Each file holds its own name, and each directory a file "inside" holding its.
        fs::path list = t / "list";
        for (const char* name : {"$&+,:;=@-_", "%p", "*", ".hidden", "<t>", "B", "Z.txt", "a b&c.txt", "a.txt", "b",
                                 "q\"t'", "~x", "\xC3\xA9.txt", "\xC3\x84.txt", "javascript:alert(1)", "a:b.txt",
                                 "x&lt;y.txt", "amp&amp.txt"})
            write_file(list / name, name);
        for (const char* name : {"img", "q?d", "h#d", "p%41d", "c:d"}) write_file(list / name / "inside", name);
        fs::create_symlink("img", list / "link");

        for (const std::string& n : many_names()) write_file(t / "many" / n, "m");
        server_->start();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static server_process* server_;
};
server_process* file_handler::server_ = nullptr;

TEST_F(file_handler, route_root_is_not_found_without_handler_headers) {
    // The working directory holds an index.html; it is neither served nor listed here.
    check({
        {get_request("/files/"), not_found},
        {get_request("/files/?q=1"), not_found},
        {request("POST", "/files/"), not_found},
    });
}

TEST_F(file_handler, index_html_redirects_to_its_directory) {
    check({
        {get_request("/files/index.html"), moved("text/html", "./")},
        {get_request("/files/index.html?x=1"), moved("text/html", "./?x=1")},
        {get_request("/files/docs/index.html"), moved("text/html", "./")},
        {get_request("/files/docs/index.html?lang=en"), moved("text/html", "./?lang=en")},
        // A lone question mark is an empty query, which is not carried over.
        {get_request("/files/docs/index.html?"), moved("text/html", "./")},
        // Missing: the existence test comes first.
        {get_request("/files/empty/index.html"), not_found},
    });
}

TEST_F(file_handler, directory_without_slash_redirects) {
    check({
        {get_request("/files/docs"), moved("text/plain", "docs/")},
        {get_request("/files/docs?q=1"), moved("text/plain", "docs/?q=1")},
        {get_request("/files/docs?"), moved("text/plain", "docs/")},
        // The type comes from the path: a directory named x.css is text/css.
        {get_request("/files/x.css"), moved("text/css", "x.css/")},
        // Only the last segment, relative to the request's URL.
        {get_request("/files/sub/docs"), moved("text/plain", "docs/")},
        // The name is percent-encoded as in a listing's link: a CR or LF cannot split a header
        // line, and "?", "#" or "%" cannot start a query, a fragment or an escape ...
        {get_request("/files/sp%20ace"), moved("text/plain", "sp%20ace/")},
        {get_request("/files/cr%0D%0Alf"), moved("text/plain", "cr%0D%0Alf/")},
        {get_request("/files/cr%0D%0Alf?a=b"), moved("text/plain", "cr%0D%0Alf/?a=b")},
        {get_request("/files/list/q%3Fd"), moved("text/plain", "q%3Fd/")},
        {get_request("/files/list/h%23d"), moved("text/plain", "h%23d/")},
        {get_request("/files/list/p%2541d"), moved("text/plain", "p%2541d/")},
        // ... and a colon cannot end a scheme.
        {get_request("/files/list/c:d"), moved("text/plain", "./c:d/")},
        {get_request("/files/list/c:d?x=1"), moved("text/plain", "./c:d/?x=1")},
        // A link to a directory is a directory once opened.
        {get_request("/files/list/link"), moved("text/plain", "link/")},
    });
}

TEST_F(file_handler, crlf_in_directory_name_never_splits_a_header) {
    std::string raw = get("/files/cr%0D%0Alf");
    std::string head = raw.substr(0, raw.find("\r\n\r\n") + 2);
    EXPECT_NE(head.find("\r\nLocation: cr%0D%0Alf/\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("\r\nlf"), std::string::npos) << head;
    EXPECT_EQ(head.find('\n'), head.find("\r\n") + 1) << head;  // no bare line feed
}

TEST_F(file_handler, index_page_is_typed_by_the_directory_path) {
    check({
        {get_request("/files/docs/"), file("text/plain", "<h1>docs</h1>")},
        {get_request("/files/docs/?q=1"), file("text/plain", "<h1>docs</h1>")},
    });
}

TEST_F(file_handler, index_html_that_is_a_directory_is_listed_in_its_parents_place) {
    check({{get_request("/files/idxdir/"), listing("<pre>\n<a href=\"inner.txt\">inner.txt</a>\n</pre>\n")}});
}

TEST_F(file_handler, listing_bytes) {
    check({
        {get_request("/files/empty/"), listing("<pre>\n</pre>\n")},
        {get_request("/files/list/"),
         listing("<pre>\n"
                 "<a href=\"./$&amp;+,:;=@-_\">$&amp;+,:;=@-_</a>\n"
                 "<a href=\"%25p\">%p</a>\n"
                 "<a href=\"*\">*</a>\n"
                 "<a href=\".hidden\">.hidden</a>\n"
                 "<a href=\"%3Ct%3E\">&lt;t&gt;</a>\n"
                 "<a href=\"B\">B</a>\n"
                 "<a href=\"Z.txt\">Z.txt</a>\n"
                 "<a href=\"a%20b&amp;c.txt\">a b&amp;c.txt</a>\n"
                 "<a href=\"a.txt\">a.txt</a>\n"
                 "<a href=\"./a:b.txt\">a:b.txt</a>\n"
                 "<a href=\"amp&amp;amp.txt\">amp&amp;amp.txt</a>\n"
                 "<a href=\"b\">b</a>\n"
                 "<a href=\"./c:d/\">c:d/</a>\n"
                 "<a href=\"h%23d/\">h#d/</a>\n"
                 "<a href=\"img/\">img/</a>\n"
                 "<a href=\"./javascript:alert%281%29\">javascript:alert(1)</a>\n"
                 "<a href=\"link\">link</a>\n"
                 "<a href=\"p%2541d/\">p%41d/</a>\n"
                 "<a href=\"q%22t%27\">q&#34;t&#39;</a>\n"
                 "<a href=\"q%3Fd/\">q?d/</a>\n"
                 "<a href=\"x&amp;lt;y.txt\">x&amp;lt;y.txt</a>\n"
                 "<a href=\"~x\">~x</a>\n"
                 "<a href=\"%C3%84.txt\">\xC3\x84.txt</a>\n"
                 "<a href=\"%C3%A9.txt\">\xC3\xA9.txt</a>\n"
                 "</pre>\n")},
        // Only a name that is exactly "*" escapes encoding; a directory named "*" shows as "*/".
        {get_request("/files/stardir/"), listing("<pre>\n<a href=\"%2A/\">*/</a>\n</pre>\n")},
    });
}

// What a browser makes of a link's href attribute or its text: character references decoded, those
// the listing writes and the legacy ones that a name may hold, which HTML decodes even without
// their semicolon unless a letter, a digit or "=" follows (WHATWG HTML 13.2.5.72).
std::string html_decode(std::string_view in) {
    static constexpr std::pair<std::string_view, char> named[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}};
    std::string out;
    for (std::size_t i = 0; i < in.size();) {
        if (in[i] != '&') {
            out += in[i++];
            continue;
        }
        std::string_view rest = in.substr(i + 1);
        if (rest.starts_with('#') && rest.size() > 1 && std::isdigit(static_cast<unsigned char>(rest[1]))) {
            std::size_t digits = rest.find_first_not_of("0123456789", 1);
            out += char(std::stoi(std::string(rest.substr(1, digits - 1))));  // the listing writes ASCII ones only
            i += 1 + digits + (digits < rest.size() && rest[digits] == ';');
            continue;
        }
        bool decoded = false;
        for (const auto& [name, c] : named) {
            if (!rest.starts_with(name)) continue;
            std::size_t end = name.size();
            bool semicolon = end < rest.size() && rest[end] == ';';
            if (!semicolon && end < rest.size() &&
                (std::isalnum(static_cast<unsigned char>(rest[end])) || rest[end] == '='))
                break;  // left as written
            out += c;
            i += 1 + end + semicolon;
            decoded = true;
            break;
        }
        if (!decoded) out += in[i++];
    }
    return out;
}

// RFC 3986 5.2.4.
std::string remove_dot_segments(std::string in) {
    std::string out;
    auto drop_last_segment = [&] {
        std::size_t slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.erase(0, 3);
        } else if (in.starts_with("./") || in.starts_with("/./")) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            in.erase(0, 3);
            drop_last_segment();
        } else if (in == "/..") {
            in = "/";
            drop_last_segment();
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            std::size_t next = std::min(in.find('/', 1), in.size());
            out += in.substr(0, next);
            in.erase(0, next);
        }
    }
    return out;
}

// The reference `ref` resolved against the URL `base` (a path and perhaps a query) as RFC 3986 5.2
// does, without the fragment, which a client never sends; "" when `ref` has a scheme or a host of
// its own (RFC 3986 appendix B), and so leads away from this server.
std::string resolve(std::string_view base, std::string_view ref) {
    ref = ref.substr(0, ref.find('#'));
    std::size_t delimiter = ref.find_first_of(":/?");
    if ((delimiter != 0 && delimiter != std::string_view::npos && ref[delimiter] == ':') || ref.starts_with("//"))
        return {};
    std::string_view path = ref.substr(0, ref.find('?'));
    std::string_view query = ref.substr(path.size());
    std::string_view base_path = base.substr(0, base.find('?'));
    std::string merged;
    if (path.empty()) {
        merged = base_path;
        if (query.empty()) query = base.substr(base_path.size());
    } else if (path.starts_with('/')) {
        merged = path;
    } else {
        merged = std::string(base_path.substr(0, base_path.rfind('/') + 1)) + std::string(path);
    }
    return remove_dot_segments(merged) + std::string(query);
}

// The links of a listing as a browser reads them: each href and link text, decoded.
std::vector<std::pair<std::string, std::string>> links_of(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> links;
    static constexpr std::string_view open = "<a href=\"";
    for (std::size_t at = body.find(open); at != std::string::npos; at = body.find(open, at)) {
        at += open.size();
        std::size_t quote = body.find('"', at), text_end = body.find("</a>", quote);
        links.emplace_back(html_decode(body.substr(at, quote - at)),
                           html_decode(body.substr(quote + 2, text_end - quote - 2)));
    }
    return links;
}

// GET `url` and then each redirect's Location, resolved against the URL it answered, as a client
// does: the last answer and the URL it came from.
std::pair<response, std::string> follow(std::string url) {
    for (int redirects = 0;; ++redirects) {
        response r = parse(get(url));
        if (r.status != 301 || redirects == 3) return {r, url};
        std::string next = resolve(url, r["Location"]);
        if (next.empty()) {
            ADD_FAILURE() << "the redirect from " << url << " to " << r["Location"] << " leads away";
            return {r, url};
        }
        url = next;
    }
}

// Every link of a listing, followed as a browser does, reaches its entry; so does a directory's
// link without its final slash, through the redirect. A directory's listing is followed to its file
// "inside".
TEST_F(file_handler, every_listed_link_leads_to_its_entry) {
    const std::string page = "/files/list/";
    auto links = links_of(parse(get(page)).body);
    for (const auto& [href, text] : links) {
        SCOPED_TRACE(href);
        std::string url = resolve(page, href);
        if (url.empty()) {
            ADD_FAILURE() << "the link leads away";
            continue;
        }
        std::vector<std::string> urls = {url};
        if (url.ends_with('/')) urls.push_back(url.substr(0, url.size() - 1));
        // What the entry holds: its own name, or for a directory (a link to one too) its real name.
        std::string want = text == "link" ? "img" : text.substr(0, text.find_last_not_of('/') + 1);
        for (const std::string& start : urls) {
            SCOPED_TRACE(start);
            auto [r, at] = follow(start);
            if (r.status == 200 && r["Content-Type"] == "text/html; charset=utf-8") {
                auto inner = links_of(r.body);
                EXPECT_EQ(inner.size(), 1u) << r.body;
                if (!inner.empty()) std::tie(r, at) = follow(resolve(at, inner[0].first));
            }
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, want);
        }
    }
    EXPECT_EQ(links.size(), 24u);
}

TEST_F(file_handler, content_type_by_extension) {
    struct type_row {
        std::string path, type;
    };
    const std::vector<type_row> rows = {
        {"PHOTO.JPG", "image/jpeg"},
        {"a.Jpeg", "image/jpeg"},
        {"b.jpe", "image/jpeg"},
        {"page.htm", "text/plain"},
        {"page.html", "text/html"},
        // Without a dot anywhere in the path, the whole path is the extension.
        {"css", "text/css"},
        {"JS", "application/javascript"},
        {"sub/css", "text/plain"},
        {"README", "text/plain"},
        // The last dot may lie in a directory name.
        {"img.old/logo", "text/plain"},
        {"img.old/app.js", "application/javascript"},
        {"name.", "text/plain"},
        {".css", "text/css"},
        // U+0130 lower-cases to the ASCII "i"; U+0131 does not.
        {"a.G\xC4\xB0" "F", "image/gif"},
        {"a.g\xC4\xB1" "f", "text/plain"},
        {"a.gif", "image/gif"},
        {"a.PNG", "image/png"},
        {"a.swf", "application/x-shockwave-flash"},
        {"a.XmL", "text/xml"},
        {"a.json", "text/plain"},
        {"a.svg", "text/plain"},
        {"a.ico", "text/plain"},
    };
    std::vector<row> checks;
    for (const type_row& t : rows) {
        std::string target = "/files/";
        for (unsigned char c : t.path) {
            static constexpr char hex[] = "0123456789ABCDEF";
            if (c < 0x80) target += char(c);
            else target += std::string("%") + hex[c >> 4] + hex[c & 15];
        }
        checks.push_back({get_request(target), file(t.type, t.path)});
    }
    check(checks);
}

TEST_F(file_handler, content_type_never_comes_from_the_bytes) {
    check({
        {get_request("/files/markup.txt"), file("text/plain", "<!DOCTYPE html><html><body>not html</body></html>")},
        {get_request("/files/noext"), file("text/plain", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16))},
        {get_request("/files/empty.css"), file("text/css", "")},
    });
}

TEST_F(file_handler, files_and_links) {
    check({
        {get_request("/files/site.css"), file("text/css", "body{}\n")},
        // A trailing slash on a regular file: served, typed by the extension "css/".
        {get_request("/files/site.css/"), file("text/plain", "body{}\n")},
        // Hidden files are served like all others.
        {get_request("/files/.secret"), file("text/plain", "hidden")},
        // A link delivers its target's bytes, typed by the link's own name.
        {get_request("/files/alias.css"), file("text/css", "plain text\n")},
        {get_request("/files/alias.txt"), file("text/plain", "body{}\n")},
        {get_request("/files/dangling"), not_found},
        {get_request("/files/missing.css"), not_found},
        {get_request("/files/docs/missing"), not_found},
    });
}

TEST_F(file_handler, open_failures_keep_the_caching_headers) {
    check({
        // Not a directory.
        {get_request("/files/site.css/x"), internal_error},
        // Too many levels of symbolic links.
        {get_request("/files/loop"), internal_error},
        // A NUL byte never reaches the file system.
        {get_request("/files/a%00b"), internal_error},
        {get_request("/files/site.css%00"), internal_error},
    });
}

TEST_F(file_handler, path_guard_refuses_backslash_parent_segments) {
    // A file named "..\notes" exists in the tree; the guard answers before any lookup.
    check({
        {get_request("/files/..\\notes"), invalid_path},
        {get_request("/files/..%5Cnotes"), invalid_path},
        {get_request("/files/docs\\..\\site.css"), invalid_path},
        {get_request("/files/docs\\.."), invalid_path},
        {request("POST", "/files/..\\notes"), invalid_path},
        // Two dots inside a segment are no parent segment.
        {get_request("/files/x..\\y"), not_found},
    });
}

TEST_F(file_handler, other_methods_answer_as_get) {
    for (const char* target : {"/files/site.css", "/files/docs", "/files/docs/", "/files/empty/",
                               "/files/index.html?x=1", "/files/missing", "/files/site.css/x"}) {
        response want = parse(get(target));
        for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
            SCOPED_TRACE(std::string(method) + " " + target);
            response r = parse(wire::exchange(std::string(method) + " " + target +
                                              " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
            EXPECT_EQ(r.status_line, want.status_line);
            EXPECT_EQ(fields(r), fields(want));
            EXPECT_EQ(r.body, want.body);
        }
    }
}

TEST_F(file_handler, request_body_is_not_taken_for_the_next_request) {
    client c;
    c.send("POST /files/site.css HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" + get_request("/files/plain.txt"));
    EXPECT_EQ(parse(c.read_response()).body, "body{}\n");
    EXPECT_EQ(parse(c.read_response()).body, "plain text\n");
}

TEST_F(file_handler, head_has_the_headers_of_get_and_no_body) {
    for (const char* target : {"/files/site.css", "/files/large.bin", "/files/docs", "/files/docs/", "/files/empty/",
                               "/files/index.html", "/files/missing", "/files/site.css/x", "/files/..\\notes"}) {
        SCOPED_TRACE(target);
        response want = parse(get(target));
        // Pipelined: the answer to the GET must follow the head of the HEAD answer directly.
        client c;
        c.send(request("HEAD", target) + get_request("/files/plain.txt"));
        response head = parse(c.read_response(true));
        EXPECT_EQ(head.status_line, want.status_line);
        EXPECT_EQ(unframed_fields(head), unframed_fields(want));
        response next = parse(c.read_response());
        EXPECT_EQ(next.status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(next.body, "plain text\n");
    }
    // For a file, the length is announced.
    response head = parse(wire::exchange(request("HEAD", "/files/large.bin"), true));
    EXPECT_EQ(head["Content-Length"], std::to_string(large_size));
}

TEST_F(file_handler, large_file_arrives_byte_identical) {
    client c;
    c.send(get_request("/files/large.bin"));
    std::string raw = c.read_response(false, 30000);
    response r = parse(raw);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r["Content-Length"], std::to_string(large_size));
    EXPECT_EQ(r["Content-Type"], "text/plain");
    ASSERT_EQ(r.body.size(), large_size);
    EXPECT_TRUE(r.body == random_bytes(large_size, 1)) << "the body differs from the file";
    // The connection stays usable.
    c.send(get_request("/files/site.css"));
    EXPECT_EQ(parse(c.read_response()).body, "body{}\n");
}

// Large bodies go out a share at a time, connection after connection; each still arrives whole, and
// what was pipelined behind it follows.
TEST_F(file_handler, large_files_fetched_together_arrive_byte_identical) {
    const std::string expected = random_bytes(large_size, 1);
    std::vector<std::unique_ptr<client>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<client>());
        clients.back()->send(get_request("/files/large.bin") + get_request("/files/site.css"));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        response r = parse(clients[i]->read_response(false, 30000));
        ASSERT_EQ(r.body.size(), large_size) << "client " << i;
        EXPECT_TRUE(r.body == expected) << "client " << i << ": the body differs from the file";
        EXPECT_EQ(parse(clients[i]->read_response()).body, "body{}\n") << "client " << i;
    }
}

// Requests of many connections that arrive together are answered from the file as it is when they
// arrive: whatever became of the file between rounds (replaced, rewritten shorter, removed, made a
// directory, created again), no round is answered as an earlier one was.
TEST(file_changes, requests_arriving_together_see_each_change) {
    server_process server;
    const fs::path file = server.tree() / "changing.txt";
    write_file(file, "first version");
    server.start();
    std::vector<std::unique_ptr<client>> clients;
    for (int i = 0; i < 16; ++i) clients.push_back(std::make_unique<client>());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t descriptors = server.open_fds();
    auto round = [&](int status, const std::string& body) {
        for (auto& c : clients) c->send(get_request("/files/changing.txt"));
        for (std::size_t i = 0; i < clients.size(); ++i) {
            response r = parse(clients[i]->read_response());
            EXPECT_EQ(r.status, status) << "client " << i;
            if (status == 200) {
                EXPECT_EQ(r.body, body) << "client " << i;
            }
        }
    };
    for (int i = 0; i < 3; ++i) round(200, "first version");
    write_file(server.tree() / "new.txt", "second, a longer version");
    fs::rename(server.tree() / "new.txt", file);
    round(200, "second, a longer version");
    write_file(file, "3rd");
    round(200, "3rd");
    fs::remove(file);
    round(404, "");
    fs::create_directory(file);
    round(301, "");
    fs::remove(file);
    write_file(file, "back again");
    round(200, "back again");
    // Nothing opened for these rounds stays open once they are over.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.open_fds(), descriptors);
}

// Many connections asking for one listing together each get all of it.
TEST(file_changes, a_listing_asked_for_together_is_whole_for_each) {
    server_process server;
    fs::create_directory(server.tree() / "dir");
    for (int i = 0; i < 50; ++i) write_file(server.tree() / "dir" / ("entry-" + std::to_string(i)), "x");
    server.start();
    std::vector<std::unique_ptr<client>> clients;
    for (int i = 0; i < 16; ++i) clients.push_back(std::make_unique<client>());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string first;
    for (int round = 0; round < 3; ++round) {
        for (auto& c : clients) c->send(get_request("/files/dir/"));
        for (std::size_t i = 0; i < clients.size(); ++i) {
            response r = parse(clients[i]->read_response());
            EXPECT_EQ(r.status, 200) << "client " << i;
            if (first.empty()) first = r.body;
            EXPECT_EQ(r.body, first) << "client " << i;
        }
    }
    EXPECT_NE(first.find("entry-49"), std::string::npos);
}

TEST_F(file_handler, long_listing_is_chunked_over_http_1_1) {
    ASSERT_GT(many_listing().size(), 2048u);
    client c;
    c.send(get_request("/files/many/"));
    std::string raw = c.read_response();
    response r = parse(raw);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(fields(r), (std::multiset<std::string>{cache_control, "Content-Type: text/html; charset=utf-8",
                                                      "Date: <date>", expires, "Last-Modified: <date>", pragma,
                                                      "Transfer-Encoding: chunked"}));
    EXPECT_EQ(r.body, many_listing());
    // Chunk sizes in lower-case hexadecimal; the last chunk is empty.
    std::string chunked = raw.substr(raw.find("\r\n\r\n") + 4);
    std::size_t size_end = chunked.find("\r\n");
    EXPECT_TRUE(size_end > 0 && size_end != std::string::npos &&
                chunked.find_first_not_of("0123456789abcdef") == size_end && chunked.substr(size_end + 2).starts_with("<pre>"))
        << chunked.substr(0, 20);
    EXPECT_TRUE(chunked.ends_with("</pre>\n\r\n0\r\n\r\n"));
    // The connection stays open.
    c.send(get_request("/files/site.css"));
    EXPECT_EQ(parse(c.read_response()).body, "body{}\n");
}

TEST_F(file_handler, long_listing_is_close_delimited_over_http_1_0) {
    client c;
    c.send("GET /files/many/ HTTP/1.0\r\n\r\n");
    bool closed = false;
    response r = parse(c.read_all(5000, &closed));
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.has("Content-Length"));
    EXPECT_FALSE(r.has("Transfer-Encoding"));
    EXPECT_EQ(r["Content-Type"], "text/html; charset=utf-8");
    EXPECT_EQ(r.body, many_listing());
    EXPECT_TRUE(closed);
}

// A path in setpriv's usual places, or empty.
std::string find_setpriv() {
    for (const char* p : {"/usr/bin/setpriv", "/bin/setpriv"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// Permissions: the server must run under an unprivileged user, since root reads everything. Under
// root it is started through setpriv as the user nobody (65534), over a tree that user can read.
class file_permissions : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::vector<std::string> command;
        if (::geteuid() == 0) {
            std::string setpriv = find_setpriv();
            if (setpriv.empty()) {
                skip_reason_ = "running as root, where permissions are not enforced, and setpriv is missing";
                return;
            }
            command = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
        }
        for (auto& word : server_command({"files"})) command.push_back(std::move(word));
        std::vector<char*> argv = exec_argv(command);

        tree_ = new server_process("files");  // only for its temporary tree
        const fs::path& t = tree_->tree();
        write_file(t / "open.txt", "open");
        write_file(t / "secret.txt", "secret");
        write_file(t / "locked" / "f.txt", "f");
        write_file(t / "noread" / "f.txt", "f");
        write_file(t / "closed" / "index.html", "<p>index</p>");
        write_file(t / "closed" / "open.txt", "open");
        fs::permissions(tree_->root(), fs::perms(0755));
        fs::permissions(t, fs::perms(0755));
        fs::permissions(t / "secret.txt", fs::perms::none);
        fs::permissions(t / "closed" / "index.html", fs::perms::none);
        fs::permissions(t / "locked", fs::perms(0644));  // readable, not searchable
        fs::permissions(t / "noread", fs::perms(0311));  // searchable, not readable

        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(t.c_str()) != 0) ::_exit(127);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        for (int i = 0; i < 500; ++i) {
            int fd = server_process::try_connect();
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // setpriv itself may be refused the change of user, as in some containers.
                pid_ = -1;
                skip_reason_ = "could not start the server as an unprivileged user; wait status " + std::to_string(status);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    static void TearDownTestSuite() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (tree_) {
            // Without root the directories must be searchable again to be removed.
            std::error_code ec;
            for (const char* dir : {"locked", "noread"}) fs::permissions(tree_->tree() / dir, fs::perms(0755), ec);
        }
        delete tree_;
        tree_ = nullptr;
    }
    void SetUp() override {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        ASSERT_GT(pid_, 0) << "the server did not start as an unprivileged user";
    }
    static server_process* tree_;
    static pid_t pid_;
    static std::string skip_reason_;
};
server_process* file_permissions::tree_ = nullptr;
pid_t file_permissions::pid_ = -1;
std::string file_permissions::skip_reason_;

TEST_F(file_permissions, unreadable_file_and_unsearchable_directory_are_forbidden) {
    check({
        {get_request("/files/open.txt"), file("text/plain", "open")},
        {get_request("/files/secret.txt"), forbidden},
        {get_request("/files/locked/f.txt"), forbidden},
        {get_request("/files/noread/"), forbidden},
        // Searchable without being readable: what lies inside can still be reached.
        {get_request("/files/noread/f.txt"), file("text/plain", "f")},
    });
}

// An index page the server may not read is one it cannot use, as a missing one: the directory is
// listed. Only a failure that says nothing of the page (descriptors short, say) is an error.
TEST_F(file_permissions, unreadable_index_page_leaves_the_directory_listed) {
    check({{get_request("/files/closed/"),
            listing("<pre>\n<a href=\"index.html\">index.html</a>\n<a href=\"open.txt\">open.txt</a>\n</pre>\n")}});
}

}  // namespace
}  // namespace wire
