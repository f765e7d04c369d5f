// The file request handler called directly, in a temporary working directory, with the prefix "files".
#include "server/server.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_server.hpp"
#include "http/scratch.hpp"
#include "../http/recorded_response.hpp"
#include "../support.hpp"

namespace {

namespace fs = std::filesystem;
using support::write_file;
using namespace std::string_literals;

constexpr std::string_view cache_control = "no-cache, no-store, must-revalidate";
constexpr std::string_view expires = "Sat, 01 Jan 1994 00:10:20 GMT";

// The handler's answer to one request.
struct answer {
    http::request r;
    hello_buffers scratch;
    http::response_writer w{scratch};

    std::string get(std::string_view name) const { return recorded::field(w, name); }
    bool has(std::string_view name) const { return recorded::has_field(w, name); }
    std::string body() const { return recorded::body(w); }
    // The bytes a file segment stands for, read without moving the descriptor.
    std::string file_bytes(const http::body_segment& s) const {
        std::string out(std::size_t(s.length), '\0');
        EXPECT_EQ(::pread(s.fd, out.data(), out.size(), s.offset), ssize_t(out.size()));
        return out;
    }
};

class hello_tree : public ::testing::Test {
protected:
    void SetUp() override {
        char cwd[PATH_MAX];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        home = cwd;
        char tmpl[] = "/tmp/hello-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;

        write_file(root / "index.html", "<html>root</html>");
        write_file(root / "site.css", "body { color: red }\n");
        write_file(root / "css", "p{}");
        write_file(root / ".css", "hidden{}");
        write_file(root / "PHOTO.JPG", "\xFF\xD8\xFF\xE0 jpeg");
        write_file(root / "img.old/app.js", "let a = 1;\n");
        write_file(root / "img.old/logo", "logo");
        write_file(root / "empty.txt", "");
        write_file(root / "..x", "dots");
        write_file(root / "..\\notes", "outside?");
        write_file(root / "docs/index.html", "<p>docs</p>\n");
        write_file(root / "list/a b&c.txt", "abc");
        write_file(root / "list/img/logo.png", "png");
        write_file(root / "idx/index.html/inner.txt", "inner");
        for (const char* name : {"q?d", "h#d", "p%41d", "c:d", "a b"}) fs::create_directories(root / "odd" / name);
        fs::create_directories(root / "x.css");
        fs::create_symlink("site.css", root / "link.gif");
        fs::create_symlink("missing", root / "dangling");

        ASSERT_EQ(::chdir(root.c_str()), 0);
        url_ts = "files";
    }
    void TearDown() override {
        EXPECT_EQ(::chdir(home.c_str()), 0);
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Calls `hello` as the router would, with the URL path already decoded.
    void call(answer& a, std::string_view method, std::string path, std::string_view query = "") {
        a.r.method = method;
        a.r.path = std::move(path);
        a.r.raw_query = query;
        hello(a.w, a.r);
    }

    std::string content(const fs::path& relative) { return support::read_file(root / relative); }

    fs::path home, root;
};

// An error reply, with or without the three caching headers; never the handler's content type.
void expect_error(const answer& a, int status, std::string_view message, bool caching_headers) {
    EXPECT_EQ(a.w.status(), status);
    EXPECT_EQ(a.body(), std::string(message) + "\n");
    EXPECT_EQ(a.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.get("X-Content-Type-Options"), "nosniff");
    if (caching_headers) {
        EXPECT_EQ(a.get("Cache-Control"), cache_control);
        EXPECT_EQ(a.get("Pragma"), "no-cache");
        EXPECT_EQ(a.get("Expires"), expires);
    } else {
        EXPECT_FALSE(a.has("Cache-Control"));
        EXPECT_FALSE(a.has("Pragma"));
        EXPECT_FALSE(a.has("Expires"));
    }
    EXPECT_FALSE(a.has("Location"));
}

void expect_handler_headers(const answer& a, std::string_view type) {
    EXPECT_EQ(a.get("Cache-Control"), cache_control);
    EXPECT_EQ(a.get("Pragma"), "no-cache");
    EXPECT_EQ(a.get("Expires"), expires);
    EXPECT_EQ(a.get("Content-Type"), type);
}

TEST_F(hello_tree, route_root_is_never_served) {
    // The working directory holds an index.html, and still neither it nor a listing is sent.
    answer a;
    call(a, "GET", "/files/");
    expect_error(a, 404, "404 page not found", false);
}

TEST_F(hello_tree, missing_paths) {
    for (std::string path : {"/files/nope.css", "/files/dangling", "/files/docs/nope/", "/files/nope/index.html",
                             "/files/..notes"}) {
        SCOPED_TRACE(path);
        answer a;
        call(a, "GET", path);
        expect_error(a, 404, "404 page not found", false);
    }
}

struct file_case {
    std::string_view method;
    std::string_view path;
    std::string_view type;
    std::string_view file;  // what is delivered, relative to the working directory
};

const file_case file_cases[] = {
    {"GET", "/files/site.css", "text/css", "site.css"},
    {"POST", "/files/site.css", "text/css", "site.css"},
    {"DELETE", "/files/site.css", "text/css", "site.css"},
    {"GET", "/files/css", "text/css", "css"},
    {"GET", "/files/.css", "text/css", ".css"},
    {"GET", "/files/PHOTO.JPG", "image/jpeg", "PHOTO.JPG"},
    {"GET", "/files/img.old/app.js", "application/javascript", "img.old/app.js"},
    {"GET", "/files/img.old/logo", "text/plain", "img.old/logo"},
    {"GET", "/files/..x", "text/plain", "..x"},
    // A regular file named with a trailing slash: no redirect, typed by extension "css/".
    {"GET", "/files/site.css/", "text/plain", "site.css"},
    // A link delivers its target's bytes, typed by the link's own name.
    {"GET", "/files/link.gif", "image/gif", "site.css"},
    // An index page takes its directory's place, typed by the directory's path.
    {"GET", "/files/docs/", "text/plain", "docs/index.html"},
};

TEST_F(hello_tree, whole_files) {
    for (const file_case& c : file_cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
        answer a;
        call(a, c.method, std::string(c.path));
        EXPECT_EQ(a.w.status(), 200);
        expect_handler_headers(a, c.type);
        std::string want = content(c.file);
        EXPECT_EQ(a.get("Content-Length"), std::to_string(want.size()));
        EXPECT_EQ(a.get("Accept-Ranges"), "bytes");
        EXPECT_TRUE(a.has("Last-Modified"));
        EXPECT_FALSE(a.has("Location"));
        ASSERT_EQ(a.w.segments().size(), 1u);
        const http::body_segment& s = a.w.segments()[0];
        EXPECT_EQ(s.kind, http::body_segment::file);
        EXPECT_EQ(s.offset, 0);
        EXPECT_EQ(s.length, std::int64_t(want.size()));
        EXPECT_EQ(a.file_bytes(s), want);
    }
}

TEST_F(hello_tree, handler_headers_in_order) {
    answer a;
    call(a, "GET", "/files/site.css");
    const http::header_map& fields = a.w.header();
    ASSERT_GE(fields.size(), 4u);
    EXPECT_EQ(fields[0].name, "Cache-Control");
    EXPECT_EQ(fields[1].name, "Pragma");
    EXPECT_EQ(fields[2].name, "Expires");
    EXPECT_EQ(fields[3].name, "Content-Type");
}

TEST_F(hello_tree, empty_file_and_head) {
    answer empty;
    call(empty, "GET", "/files/empty.txt");
    EXPECT_EQ(empty.w.status(), 200);
    EXPECT_EQ(empty.get("Content-Length"), "0");
    EXPECT_EQ(empty.w.body_length(), 0);

    answer head;
    call(head, "HEAD", "/files/site.css");
    EXPECT_EQ(head.w.status(), 200);
    expect_handler_headers(head, "text/css");
    EXPECT_EQ(head.get("Content-Length"), std::to_string(content("site.css").size()));
    EXPECT_EQ(head.w.body_length(), 0);
}

struct redirect_case {
    std::string_view path;
    std::string_view query;
    std::string_view location;
    std::string_view type;
};

const redirect_case redirect_cases[] = {
    // A directory without its final slash.
    {"/files/docs", "", "docs/", "text/plain"},
    {"/files/docs", "q=1", "docs/?q=1", "text/plain"},
    {"/files/x.css", "", "x.css/", "text/css"},
    {"/files/list/img", "", "img/", "text/plain"},
    // The last segment is percent-encoded as a listing's link to it is, and a colon in it would end
    // a scheme: neither a query, a fragment, an escape nor a scheme is made of a name.
    {"/files/odd/q?d", "", "q%3Fd/", "text/plain"},
    {"/files/odd/h#d", "x=1", "h%23d/?x=1", "text/plain"},
    {"/files/odd/p%41d", "", "p%2541d/", "text/plain"},
    {"/files/odd/a b", "", "a%20b/", "text/plain"},
    {"/files/odd/c:d", "", "./c:d/", "text/plain"},
    {"/files/odd/c:d", "x=1", "./c:d/?x=1", "text/plain"},
    // A URL path ending in /index.html.
    {"/files/index.html", "", "./", "text/html"},
    {"/files/docs/index.html", "", "./", "text/html"},
    {"/files/docs/index.html", "lang=en", "./?lang=en", "text/html"},
};

TEST_F(hello_tree, redirects) {
    for (const redirect_case& c : redirect_cases) {
        SCOPED_TRACE(std::string(c.path) + "?" + std::string(c.query));
        answer a;
        call(a, "GET", std::string(c.path), c.query);
        EXPECT_EQ(a.w.status(), 301);
        EXPECT_EQ(a.get("Location"), c.location);
        expect_handler_headers(a, c.type);
        EXPECT_EQ(a.w.body_length(), 0);
    }
}

TEST_F(hello_tree, listings) {
    answer a;
    call(a, "GET", "/files/list/");
    EXPECT_EQ(a.w.status(), 200);
    EXPECT_EQ(a.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.get("Cache-Control"), cache_control);
    EXPECT_EQ(a.get("Pragma"), "no-cache");
    EXPECT_EQ(a.get("Expires"), expires);
    EXPECT_TRUE(a.has("Last-Modified"));
    EXPECT_FALSE(a.has("Content-Length"));
    EXPECT_FALSE(a.has("Accept-Ranges"));
    const std::string want = "<pre>\n<a href=\"a%20b&amp;c.txt\">a b&amp;c.txt</a>\n<a href=\"img/\">img/</a>\n</pre>\n";
    EXPECT_EQ(a.body(), want);

    // A Range header has no effect on a listing.
    answer ranged;
    ranged.r.range = "bytes=0-1";
    call(ranged, "GET", "/files/list/");
    EXPECT_EQ(ranged.w.status(), 200);
    EXPECT_FALSE(ranged.has("Content-Range"));
    EXPECT_EQ(ranged.body(), want);

    // A directory named index.html takes its parent's place, and its own entries are listed.
    answer inner;
    call(inner, "GET", "/files/idx/");
    EXPECT_EQ(inner.w.status(), 200);
    EXPECT_EQ(inner.body(), "<pre>\n<a href=\"inner.txt\">inner.txt</a>\n</pre>\n");
}

// An index page that is missing or cannot be one leaves its directory listed.
TEST_F(hello_tree, unusable_index_pages_leave_the_directory_listed) {
    const std::pair<std::string_view, std::string_view> pages[] = {
        {"no-page", "missing"},        // ENOENT
        {"looped", "index.html"},      // ELOOP
        {"through", "../site.css/x"},  // ENOTDIR
    };
    for (const auto& [dir, link_target] : pages) {
        SCOPED_TRACE(dir);
        fs::create_directory(root / dir);
        fs::create_symlink(link_target, root / dir / "index.html");
        answer a;
        call(a, "GET", "/files/" + std::string(dir) + "/");
        EXPECT_EQ(a.w.status(), 200);
        EXPECT_EQ(a.get("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(a.body(), "<pre>\n<a href=\"index.html\">index.html</a>\n</pre>\n");
    }
}

// The process runs out of descriptors after opening the directory: that says nothing of its index
// page, and a listing would show what the page hides.
TEST_F(hello_tree, index_page_short_of_descriptors_is_an_error) {
    // Every descriptor under a low limit is taken but one; both are given back at the end.
    struct descriptors_taken {
        rlimit saved{};
        std::vector<int> fds;
        ~descriptors_taken() {
            for (int fd : fds) ::close(fd);
            ::setrlimit(RLIMIT_NOFILE, &saved);
        }
    } taken;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &taken.saved), 0);
    rlimit low = taken.saved;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.fds.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    ASSERT_FALSE(taken.fds.empty());
    ::close(taken.fds.back());
    taken.fds.pop_back();

    answer a;
    call(a, "GET", "/files/docs/");
    expect_error(a, 500, "500 Internal Server Error", true);
}

TEST_F(hello_tree, paths_leaving_the_tree) {
    // Such paths reach the handler through a backslash, or unclean through CONNECT.
    for (std::string path : {"/files/..\\notes", "/files/a\\..\\site.css", "/files/..", "/files/a/../site.css",
                             "/files/../files/site.css", "/files//etc/hosts", "/files//site.css"}) {
        SCOPED_TRACE(path);
        answer a;
        call(a, "CONNECT", path);
        expect_error(a, 400, "invalid URL path", false);
    }
    answer get;
    call(get, "GET", "/files/..\\notes");
    expect_error(get, 400, "invalid URL path", false);
}

TEST(has_dot_dot_segment, table) {
    const std::pair<std::string_view, bool> cases[] = {
        {"..", true},          {"/..", true},         {"../a", true},         {"/a/../b", true},
        {"/a/..", true},       {"/a\\..\\b", true},  {"\\..", true},         {"/a/..\\", true},
        {"", false},           {"/", false},          {".", false},           {"...", false},
        {"/a/...", false},     {"/a/..b", false},     {"/a/b..", false},      {"/a/.../b", false},
        {"/a.../..b/", false}, {"/a/./b", false},     {"/a/.. /b", false},    {"x..y", false},
    };
    for (const auto& [path, want] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(files::has_dot_dot_segment(path), want);
    }
}

TEST_F(hello_tree, unopenable_paths) {
    // A NUL byte never reaches the file system; a path through a regular file is not a directory.
    for (std::string path : {"/files/a\0b"s, "/files/site.css\0"s, "/files/site.css/x"s}) {
        SCOPED_TRACE(testing::PrintToString(path));
        answer a;
        call(a, "GET", path);
        expect_error(a, 500, "500 Internal Server Error", true);
    }
}

}  // namespace
