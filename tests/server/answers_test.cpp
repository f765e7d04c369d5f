// Every kind of answer the server gives, byte for byte: requests fed to connections in memory, the
// answers compared with bytes recorded once (the Date value and a multipart boundary masked).
#include "server/server.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/retired_files.hpp"
#include "http/connection.hpp"
#include "http/request_parser.hpp"
#include "../http/memory_transport.hpp"
#include "../support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// 2024-01-02 03:04:05 UTC: every file and directory of the tree carries it.
constexpr std::int64_t tree_time = 1704164645;
// The same instant as tree_time in the form HTTP uses: 1704164645 is 97445 seconds, one day and
// 3:04:05, after the start of 2024. The two must be changed together, along with the Last-Modified
// lines in the table, which spell the date out instead of using this constant.
constexpr std::string_view tree_date = "Tue, 02 Jan 2024 03:04:05 GMT";

// One row of the table, filled by position, so the order of the fields matters to each initialiser
// there.
struct answer_case {
    // Given to SCOPED_TRACE, so a failure names the row it came from.
    std::string name;
    // Handed to the connection in a single call, even when it holds two requests or only part of a
    // head.
    std::string input;     // what the client sends: one request or several
    // Compared with the output after masked() has run on it, so the placeholders have to be
    // written exactly as that function puts them in.
    std::string expected;  // what the server writes, "Date: <date>" and "<boundary>" standing in
    // Read after the input is processed but before the client's end of input is signalled. An
    // answer that comes only at that end therefore has false here, as in "head cut off", even
    // though its text says "Connection: close".
    bool closes;           // the server ends the connection after it
};

// The Date value replaced by "<date>" once its form is checked, and a multipart boundary by
// "<boundary>" wherever it occurs: all else is compared as sent.
std::string masked(std::string out) {
    // The leading CRLF ties the match to the start of a header line, so "Date: " inside another
    // field or a body line does not match by itself.
    constexpr std::string_view date_field = "\r\nDate: ";
    // Goes on past the first match because a pipelined input produces several answers, each with a
    // Date of its own. Searching from at + 1 steps over the CRLF just matched.
    for (std::size_t at = out.find(date_field); at != std::string::npos; at = out.find(date_field, at + 1)) {
        // First character of the date itself, after the CRLF, the field name and the space.
        std::size_t value = at + date_field.size();
        // Takes two characters more than the date so that the CRLF is checked too: a longer or
        // shorter value fails here instead of being masked away. It is EXPECT because a function
        // that returns a value cannot use gtest's ASSERT macros.
        EXPECT_TRUE(support::has_shape(out.substr(value, http::http_date_length + 2),
                                       "???, 00 ??? 0000 00:00:00 GMT\r\n"))
            << out.substr(value, http::http_date_length);
        // The text shrinks only after the position the search resumes from, so the next Date is
        // still found.
        out.replace(value, http::http_date_length, "<date>");
    }
    // Only the first boundary parameter is looked up, so an input whose answers hold two multipart
    // responses would have just one of the boundaries masked.
    constexpr std::string_view boundary_param = "boundary=";
    // Answers without a multipart body skip this block and are compared with nothing but their
    // dates masked.
    if (std::size_t at = out.find(boundary_param); at != std::string::npos) {
        std::string boundary = out.substr(at + boundary_param.size(), 60);
        // A boundary shorter than 60 would bring the CR after it into the substring and fail here.
        // A longer one would leave its tail behind the placeholder and fail the comparison with
        // the expected text.
        EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
        // Replaces the value in the header and in each delimiter line, which also proves that they
        // agree: a delimiter that differed would stay unmasked. The search resumes at the replaced
        // spot, and the ten-character placeholder is too short to contain a 60-character boundary.
        for (std::size_t b = out.find(boundary); b != std::string::npos; b = out.find(boundary, b))
            out.replace(b, boundary.size(), "<boundary>");
    }
    return out;
}

// Control bytes shown as escapes, so that a failure shows where two answers part.
std::string escaped(std::string_view s) {
    // Used for failure messages only; the comparison itself runs on the unescaped text.
    std::string out;
    for (char c : s) {
        // Only CR and LF are escaped; other control bytes go through unchanged.
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            // Writes the escape and then a real line break, so "a\r\n" prints as a\r\n and ends
            // its line, and the two answers can be read side by side.
            out += "\\n\n";
        } else {
            // Backslashes are not doubled, so a literal backslash followed by r looks the same as
            // an escaped CR in the message.
            out += c;
        }
    }
    return out;
}

// Builds a request head with a Host field always in it. Whatever is passed in fields must end each
// line with its own CRLF, because only the blank line is added after it. For example,
// get("/other") gives "GET /other HTTP/1.1\r\nHost: x\r\n\r\n". A body is appended by the caller,
// and cases that need no Host or a malformed head write their input by hand.
std::string get(std::string_view path, std::string_view fields = "", std::string_view version = "HTTP/1.1",
                std::string_view method = "GET") {
    // The path goes in as given, without cleaning or percent-encoding, so that the server sees
    // forms like "a/../site.css" or a backslash exactly as the row has them.
    return std::string(method) + " " + std::string(path) + " " + std::string(version) + "\r\nHost: x\r\n" +
           std::string(fields) + "\r\n";
}

// Gives a path the fixed time that the table's Last-Modified lines and the conditional requests
// rely on.
void set_tree_time(const fs::path& p) {
    // The first entry is the access time and the second the modification time. The nanoseconds are
    // zero because HTTP dates carry whole seconds, so the file's time and the date in a request
    // can be exactly equal.
    timespec times[2] = {{tree_time, 0}, {tree_time, 0}};
    // A failure here returns from this helper only; the calling SetUp goes on with its next step.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Builds a small file tree in a temporary directory and makes it the working directory for the
// test. The working directory belongs to the whole process, so tests using this fixture cannot run
// in parallel threads of one process.
class answers : public ::testing::Test {
protected:
    // Each size and name created here also appears as a literal in the table, in Content-Length,
    // Content-Range or a listing. A change to the tree therefore needs the matching change there.
    void SetUp() override {
        // The starting directory is recorded before anything else, since TearDown needs it to get
        // back.
        char cwd[PATH_MAX];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        // Copied into a path member because the buffer ends with this function.
        home = cwd;
        // A writable array, not a string literal: mkdtemp overwrites the X characters in place
        // with the name it chose.
        char tmpl[] = "/tmp/answers-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        // Taken only after mkdtemp has succeeded, so root holds the final name and not the
        // template.
        root = tmpl;

        // 20 bytes with the newline, which is the Content-Length of the whole-file rows and of the
        // HEAD row.
        support::write_file(root / "site.css", "body { color: red }\n");
        // A 20-character pattern five times, so that a range shows which bytes it took: 10-19 is
        // "abcdefghij", and the last five, 95-99, are "fghij". The row asking for 0-99 twice wants
        // 200 bytes of a 100-byte file and is expected to get the whole file with 200 instead of
        // parts.
        support::write_file(root / "hundred.txt", "0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij"
                                                  "0123456789abcdefghij0123456789abcdefghij");
        // Checks that an empty file is still a 200 with "Content-Length: 0", not an error or an
        // answer without a length.
        support::write_file(root / "empty.txt", "");
        // A name with no extension, for which the table expects text/plain. Its 8 bytes make it
        // the usual target of the rows about connection handling, where the content does not
        // matter.
        support::write_file(root / "README", "read me\n");
        // Serves three rows: the directory's index page, the redirect from index.html to "./", and
        // the redirect that adds a missing slash. The table expects text/plain for /files/docs/
        // although the file behind it is HTML.
        support::write_file(root / "docs/index.html", "<p>docs</p>\n");
        // The space and the ampersand test both kinds of escaping in a listing: the link has
        // "a%20b&amp;c.txt", the visible text "a b&amp;c.txt". With the img/ line and the pre
        // tags, the listing comes to 6 + 44 + 24 + 7 = 81 bytes.
        support::write_file(root / "short/a b&c.txt", "abc");
        // Left empty; it is there so that a listing holds a subdirectory, which is shown with a
        // slash after its name.
        fs::create_directories(root / "short/img");
        // Long enough that its listing exceeds the response buffer and goes chunked.
        for (int i = 10; i < 40; ++i)
            support::write_file(root / "long" / ("entry-with-a-rather-long-name-" + std::to_string(i) + ".txt"), "x");
        // Children before their directories, which the writing of each child touched.
        for (const auto& e : fs::recursive_directory_iterator(root)) set_tree_time(e.path());
        // Directories need the fixed time as much as files do: a listing's Last-Modified is
        // expected to be the directory's own time, and the short listing must answer 304 to it.
        // The root itself is not stamped, so a new row that lists /files/ would meet a different
        // time on each run.
        for (const char* dir : {"docs", "short/img", "short", "long"}) set_tree_time(root / dir);

        // The root path is not passed to the router or to a connection; the working directory is
        // what leads the handler to this tree.
        ASSERT_EQ(::chdir(root.c_str()), 0);
        // Not a member of the fixture, so the value stays set after the test. It is the route's
        // prefix without its slashes and is in place before the first request.
        url_ts = "files";
        // The pattern ends in a slash, which three kinds of row depend on: paths below it reach
        // the handler, plain "/files" is redirected to "/files/", and "/other" is a 404.
        routes.handle("/files/", hello);
    }
    // Leaves the tree before deleting it, so that the process does not stay in a directory that no
    // longer exists.
    void TearDown() override {
        // EXPECT and not ASSERT, so the temporary tree is removed even if the way back fails.
        EXPECT_EQ(::chdir(home.c_str()), 0);
        // With an error code, remove_all reports a failure without throwing out of the cleanup.
        // The code is not looked at, so leftovers in /tmp do not fail the test.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // The directory to go back to, and the temporary tree; both are absolute paths and stay valid
    // across the change of directory.
    fs::path home, root;
    // A member, like retired, while the connection context is local to the test body, so both
    // outlive the context and the connections that use them.
    http::router routes;
    // Starts empty for each test and is given to the context next to the routes.
    core::retired_files retired;
};

// One test runs the whole table, since building the tree and the context once is enough for all
// rows. Rows are independent in their input and output but share the context.
TEST_F(answers, every_kind_byte_for_byte) {
    // Ends in CRLF as get() requires. It equals the files' time exactly, which must count as not
    // modified; the row dated one second earlier, 03:04:04, must get the full file.
    const std::string since = "If-Modified-Since: "s + std::string(tree_date) + "\r\n";
    // Its entries, each line as the short listing shows them, run past the response buffer.
    const std::string long_listing = [] {
        // Written out here instead of taken from the server, so that the listing is checked
        // against something independent of it.
        std::string body = "<pre>\n";
        // The same range as in SetUp. All numbers have two digits, so counting order is also the
        // alphabetical order of the names.
        for (int i = 10; i < 40; ++i) {
            // 36 characters, none of which needs escaping, so the name can stand unchanged in both
            // the link and its text.
            std::string name = "entry-with-a-rather-long-name-" + std::to_string(i) + ".txt";
            // Each line is 88 bytes: 16 of markup and the 36-character name twice.
            body += "<a href=\"" + name + "\">" + name + "</a>\n";
        }
        // Thirty lines of 88 bytes and 13 bytes of pre tags make 2653, which is a5d in
        // hexadecimal, the chunk size in the chunked row. More entries or longer names would
        // change that number. The HTTP/1.0 row expects the same body without chunk framing, ended
        // by the close.
        return body + "</pre>\n";
    }();
    // The field's value alone is as long as the longest head allowed, so the request is over the
    // limit whatever the rest adds.
    const std::string too_long_head = get("/files/site.css", "X-Long: " + std::string(http::max_head_length, 'a') + "\r\n");

    // Header order is part of what is compared, and it differs between kinds of answer: errors
    // have Date before Content-Length, files after it. The HEAD rows repeat the headers of their
    // GET and stop at the blank line. Two rows announce a body that is not sent, of 5 and of
    // 300000 bytes; each is answered from its head alone and then closed, while the POST row,
    // whose 3 bytes do arrive, stays open.
    const answer_case cases[] = {
        {"whole file", get("/files/site.css"),
             "HTTP/1.1 200 OK\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Content-Type: text/css\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Accept-Ranges: bytes\r\n"
             "Content-Length: 20\r\n"
             "Date: <date>\r\n"
             "\r\n"
             "body { color: red }\n",
         false},
        {"HEAD of a file", get("/files/site.css", "", "HTTP/1.1", "HEAD"),
             "HTTP/1.1 200 OK\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Content-Type: text/css\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Accept-Ranges: bytes\r\n"
             "Content-Length: 20\r\n"
             "Date: <date>\r\n"
             "\r\n",
         false},
        {"POST answers as GET", get("/files/README", "Content-Length: 3\r\n") + "abc",
             "HTTP/1.1 200 OK\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Content-Type: text/plain\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Accept-Ranges: bytes\r\n"
             "Content-Length: 8\r\n"
             "Date: <date>\r\n"
             "\r\n"
             "read me\n",
         false},
        {"empty file", get("/files/empty.txt"),
             "HTTP/1.1 200 OK\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Content-Type: text/plain\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Accept-Ranges: bytes\r\n"
             "Content-Length: 0\r\n"
             "Date: <date>\r\n"
             "\r\n",
         false},
        {"not modified", get("/files/site.css", since),
             "HTTP/1.1 304 Not Modified\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Date: <date>\r\n"
             "\r\n",
         false},
        {"modified since", get("/files/site.css", "If-Modified-Since: Tue, 02 Jan 2024 03:04:04 GMT\r\n"),
             "HTTP/1.1 200 OK\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Content-Type: text/css\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Accept-Ranges: bytes\r\n"
             "Content-Length: 20\r\n"
             "Date: <date>\r\n"
             "\r\n"
             "body { color: red }\n",
         false},
        {"RFC 850 date is no date", get("/files/site.css", "If-Modified-Since: Tuesday, 02-Jan-24 03:04:05 GMT\r\n"),
             "HTTP/1.1 200 OK\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Content-Type: text/css\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Accept-Ranges: bytes\r\n"
             "Content-Length: 20\r\n"
             "Date: <date>\r\n"
             "\r\n"
             "body { color: red }\n",
         false},
        {"one range", get("/files/hundred.txt", "Range: bytes=10-19\r\n"),
             "HTTP/1.1 206 Partial Content\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Content-Type: text/plain\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Accept-Ranges: bytes\r\n"
             "Content-Range: bytes 10-19/100\r\n"
             "Content-Length: 10\r\n"
             "Date: <date>\r\n"
             "\r\n"
             "abcdefghij",
         false},
        {"suffix range", get("/files/hundred.txt", "Range: bytes=-5\r\n"),
             "HTTP/1.1 206 Partial Content\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Content-Type: text/plain\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Accept-Ranges: bytes\r\n"
             "Content-Range: bytes 95-99/100\r\n"
             "Content-Length: 5\r\n"
             "Date: <date>\r\n"
             "\r\n"
             "fghij",
         false},
        {"ranges", get("/files/hundred.txt", "Range: bytes=2-3,0-0\r\n"),
             "HTTP/1.1 206 Partial Content\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Accept-Ranges: bytes\r\n"
             "Content-Type: multipart/byteranges; boundary=<boundary>\r\n"
             "Content-Length: 317\r\n"
             "Date: <date>\r\n"
             "\r\n"
             "--<boundary>\r\n"
             "Content-Range: bytes 2-3/100\r\n"
             "Content-Type: text/plain\r\n"
             "\r\n"
             "23\r\n"
             "--<boundary>\r\n"
             "Content-Range: bytes 0-0/100\r\n"
             "Content-Type: text/plain\r\n"
             "\r\n"
             "0\r\n"
             "--<boundary>--\r\n",
         false},
        {"HEAD of ranges", get("/files/hundred.txt", "Range: bytes=2-3,0-0\r\n", "HTTP/1.1", "HEAD"),
             "HTTP/1.1 206 Partial Content\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Accept-Ranges: bytes\r\n"
             "Content-Type: multipart/byteranges; boundary=<boundary>\r\n"
             "Content-Length: 317\r\n"
             "Date: <date>\r\n"
             "\r\n",
         false},
        {"ranges beyond the file", get("/files/hundred.txt", "Range: bytes=0-99,0-99\r\n"),
             "HTTP/1.1 200 OK\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Content-Type: text/plain\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Accept-Ranges: bytes\r\n"
             "Content-Length: 100\r\n"
             "Date: <date>\r\n"
             "\r\n"
             "0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij",
         false},
        {"invalid range", get("/files/hundred.txt", "Range: bytes=100-\r\n"),
             "HTTP/1.1 416 Range Not Satisfiable\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n"
             "X-Content-Type-Options: nosniff\r\n"
             "Date: <date>\r\n"
             "Content-Length: 14\r\n"
             "\r\n"
             "invalid range\n",
         false},
        {"If-Range of the file's time", get("/files/hundred.txt", "Range: bytes=0-0\r\nIf-Range: " + std::string(tree_date) + "\r\n"),
             "HTTP/1.1 206 Partial Content\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Content-Type: text/plain\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Accept-Ranges: bytes\r\n"
             "Content-Range: bytes 0-0/100\r\n"
             "Content-Length: 1\r\n"
             "Date: <date>\r\n"
             "\r\n"
             "0",
         false},
        {"If-Range of an entity tag", get("/files/hundred.txt", "Range: bytes=0-0\r\nIf-Range: \"x\"\r\n"),
             "HTTP/1.1 200 OK\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Content-Type: text/plain\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Accept-Ranges: bytes\r\n"
             "Content-Length: 100\r\n"
             "Date: <date>\r\n"
             "\r\n"
             "0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij",
         false},
        {"short listing", get("/files/short/"),
             "HTTP/1.1 200 OK\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Content-Type: text/html; charset=utf-8\r\n"
             "Date: <date>\r\n"
             "Content-Length: 81\r\n"
             "\r\n"
             "<pre>\n"
             "<a href=\"a%20b&amp;c.txt\">a b&amp;c.txt</a>\n"
             "<a href=\"img/\">img/</a>\n"
             "</pre>\n",
         false},
        {"long listing, chunked", get("/files/long/"),
             "HTTP/1.1 200 OK\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Content-Type: text/html; charset=utf-8\r\n"
             "Date: <date>\r\n"
             "Transfer-Encoding: chunked\r\n"
             "\r\n"
             "a5d\r\n" +
             long_listing + "\r\n0\r\n\r\n",
         false},
        {"long listing on HTTP/1.0, to the close", get("/files/long/", "", "HTTP/1.0"),
             "HTTP/1.1 200 OK\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Content-Type: text/html; charset=utf-8\r\n"
             "Date: <date>\r\n"
             "\r\n" +
             long_listing,
         true},
        {"HEAD of a long listing", get("/files/long/", "", "HTTP/1.1", "HEAD"),
             "HTTP/1.1 200 OK\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Content-Type: text/html; charset=utf-8\r\n"
             "Date: <date>\r\n"
             "\r\n",
         false},
        {"listing not modified", get("/files/short/", since),
             "HTTP/1.1 304 Not Modified\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Date: <date>\r\n"
             "\r\n",
         false},
        {"index page", get("/files/docs/"),
             "HTTP/1.1 200 OK\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Content-Type: text/plain\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Accept-Ranges: bytes\r\n"
             "Content-Length: 12\r\n"
             "Date: <date>\r\n"
             "\r\n"
             "<p>docs</p>\n",
         false},
        {"index redirect", get("/files/docs/index.html?lang=en"),
             "HTTP/1.1 301 Moved Permanently\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Content-Type: text/html\r\n"
             "Location: ./?lang=en\r\n"
             "Date: <date>\r\n"
             "Content-Length: 0\r\n"
             "\r\n",
         false},
        {"directory redirect", get("/files/docs?q=1"),
             "HTTP/1.1 301 Moved Permanently\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Content-Type: text/plain\r\n"
             "Location: docs/?q=1\r\n"
             "Date: <date>\r\n"
             "Content-Length: 0\r\n"
             "\r\n",
         false},
        {"cleaning redirect", get("/files/a/../site.css"),
             "HTTP/1.1 301 Moved Permanently\r\n"
             "Location: /files/site.css\r\n"
             "Date: <date>\r\n"
             "Content-Type: text/html; charset=utf-8\r\n"
             "Content-Length: 50\r\n"
             "\r\n"
             "<a href=\"/files/site.css\">Moved Permanently</a>.\n"
             "\n",
         false},
        {"route pattern redirect", get("/files"),
             "HTTP/1.1 301 Moved Permanently\r\n"
             "Location: /files/\r\n"
             "Date: <date>\r\n"
             "Content-Type: text/html; charset=utf-8\r\n"
             "Content-Length: 42\r\n"
             "\r\n"
             "<a href=\"/files/\">Moved Permanently</a>.\n"
             "\n",
         false},
        {"outside the route", get("/other"),
             "HTTP/1.1 404 Not Found\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n"
             "X-Content-Type-Options: nosniff\r\n"
             "Date: <date>\r\n"
             "Content-Length: 19\r\n"
             "\r\n"
             "404 page not found\n",
         false},
        {"missing file", get("/files/nope.css"),
             "HTTP/1.1 404 Not Found\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n"
             "X-Content-Type-Options: nosniff\r\n"
             "Date: <date>\r\n"
             "Content-Length: 19\r\n"
             "\r\n"
             "404 page not found\n",
         false},
        {"path leaving the tree", get("/files/..\\site.css"),
             "HTTP/1.1 400 Bad Request\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n"
             "X-Content-Type-Options: nosniff\r\n"
             "Date: <date>\r\n"
             "Content-Length: 17\r\n"
             "\r\n"
             "invalid URL path\n",
         false},
        {"path through a file", get("/files/site.css/x"),
             "HTTP/1.1 500 Internal Server Error\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n"
             "X-Content-Type-Options: nosniff\r\n"
             "Date: <date>\r\n"
             "Content-Length: 26\r\n"
             "\r\n"
             "500 Internal Server Error\n",
         false},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
             "HTTP/1.1 200 OK\r\n"
             "Content-Length: 0\r\n"
             "Date: <date>\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n"
             "\r\n",
         false},
        {"HTTP/1.0", get("/files/README", "", "HTTP/1.0"),
             "HTTP/1.1 200 OK\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Content-Type: text/plain\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Accept-Ranges: bytes\r\n"
             "Content-Length: 8\r\n"
             "Date: <date>\r\n"
             "\r\n"
             "read me\n",
         true},
        {"HTTP/1.0 keep-alive", get("/files/README", "Connection: keep-alive\r\n", "HTTP/1.0"),
             "HTTP/1.1 200 OK\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Content-Type: text/plain\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Accept-Ranges: bytes\r\n"
             "Content-Length: 8\r\n"
             "Date: <date>\r\n"
             "Connection: keep-alive\r\n"
             "\r\n"
             "read me\n",
         false},
        {"HTTP/1.1 close", get("/files/README", "Connection: close\r\n"),
             "HTTP/1.1 200 OK\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Content-Type: text/plain\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Accept-Ranges: bytes\r\n"
             "Content-Length: 8\r\n"
             "Date: <date>\r\n"
             "Connection: close\r\n"
             "\r\n"
             "read me\n",
         true},
        {"pipelined", get("/files/README", since) + get("/files/README", "", "HTTP/1.1", "HEAD"),
             "HTTP/1.1 304 Not Modified\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Date: <date>\r\n"
             "\r\n"
             "HTTP/1.1 200 OK\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Content-Type: text/plain\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Accept-Ranges: bytes\r\n"
             "Content-Length: 8\r\n"
             "Date: <date>\r\n"
             "\r\n",
         false},
        {"100-continue never asked for", get("/files/README", "Expect: 100-continue\r\nContent-Length: 5\r\n"),
             "HTTP/1.1 200 OK\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Content-Type: text/plain\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Accept-Ranges: bytes\r\n"
             "Content-Length: 8\r\n"
             "Date: <date>\r\n"
             "Connection: close\r\n"
             "\r\n"
             "read me\n",
         true},
        {"body over the allowance", get("/files/README", "Content-Length: 300000\r\n", "HTTP/1.1", "POST"),
             "HTTP/1.1 200 OK\r\n"
             "Cache-Control: no-cache, no-store, must-revalidate\r\n"
             "Pragma: no-cache\r\n"
             "Expires: Sat, 01 Jan 1994 00:10:20 GMT\r\n"
             "Content-Type: text/plain\r\n"
             "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
             "Accept-Ranges: bytes\r\n"
             "Content-Length: 8\r\n"
             "Date: <date>\r\n"
             "Connection: close\r\n"
             "\r\n"
             "read me\n",
         true},
        {"unknown expectation", get("/files/README", "Expect: something\r\n"),
             "HTTP/1.1 417 Expectation Failed\r\n"
             "Connection: close\r\n"
             "Date: <date>\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n"
             "Content-Length: 0\r\n"
             "\r\n",
         true},
        {"no Host on HTTP/1.1", "GET /files/README HTTP/1.1\r\n\r\n",
             "HTTP/1.1 400 Bad Request\r\n"
             "Content-Type: text/plain\r\n"
             "Connection: close\r\n"
             "\r\n"
             "400 Bad Request: missing required Host header",
         true},
        {"bad request line", "GET /files/README\r\n\r\n",
             "HTTP/1.1 400 Bad Request\r\n"
             "Content-Type: text/plain\r\n"
             "Connection: close\r\n"
             "\r\n"
             "400 Bad Request",
         true},
        {"head cut off", "GET /files/README HTTP/1.1\r\nHo",
             "HTTP/1.1 400 Bad Request\r\n"
             "Content-Type: text/plain\r\n"
             "Connection: close\r\n"
             "\r\n"
             "400 Bad Request",
         false},
        {"head too long", too_long_head,
             "HTTP/1.1 431 Request Header Fields Too Large\r\n"
             "Content-Type: text/plain\r\n"
             "Connection: close\r\n"
             "\r\n"
             "431 Request Header Fields Too Large",
         true},
    };

    // Made once for all rows, after SetUp has registered the route. The buffers' ownership passes
    // to the context, so state kept there carries over from one row to the next.
    http::connection_context ctx(routes, retired, std::make_unique<hello_buffers>());
    // Each row gets a new transport and a new connection, so a close in one row has no effect on
    // the next.
    for (const answer_case& c : cases) {
        // Lasts until the end of the iteration, so it also covers the comparison after the
        // connection is gone.
        SCOPED_TRACE(c.name);
        // Declared outside the block below, so it outlives the connection that writes to it and
        // still holds the bytes for the comparison.
        support::memory_transport out;
        {
            // The inner block destroys the connection before the output is read, so anything
            // written up to its very end is compared too.
            http::connection conn(out, ctx);
            // All input arrives at once. For the pipelined row both answers must come from this
            // one call's data, in the order of the requests: the 304 and then the HEAD's headers.
            conn.on_input(c.input);
            // Either sign counts as a close: the transport was shut or the connection reports that
            // it has ended. This must come before the next call, which stands for the client's
            // side ending and would blur who closed.
            EXPECT_EQ(out.shut || conn.ended(), c.closes);
            // Signalled in every row, including those already closed, which must add nothing to
            // their output. For the cut-off head this is the point at which it is known that the
            // rest will not come.
            conn.on_end_of_input();
        }
        // Masked once and kept, so that the comparison and the message show the same text.
        std::string got = masked(out.written);
        // EXPECT lets the remaining rows run after a mismatch, and both sides are printed with
        // their line ends visible.
        EXPECT_EQ(got, c.expected) << "got:\n" << escaped(got) << "\nexpected:\n" << escaped(c.expected);
    }
}

}  // namespace
