// Conditional and range requests on the wire: Last-Modified and 304, Range, If-Range, multipart bodies.
#include "harness.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <random>

namespace wire {
namespace {

// Files carry a modification time with a fraction, so that a comparison to the nanosecond
// instead of to the second shows up as a wrong 200.
constexpr timespec file_time{1700000000, 750000000};
// The whole second of file_time, 1700000000, with its .75 dropped; rounding up instead would give
// 22:13:21, which is file_date_late.
constexpr const char* file_date = "Tue, 14 Nov 2023 22:13:20 GMT";
constexpr const char* file_date_early = "Tue, 14 Nov 2023 22:13:19 GMT";
constexpr const char* file_date_late = "Tue, 14 Nov 2023 22:13:21 GMT";
// The same second as file_date in the two older HTTP date forms. If-Modified-Since must ignore
// them, while If-Range must accept them.
constexpr const char* file_date_850 = "Tuesday, 14-Nov-23 22:13:20 GMT";
constexpr const char* file_date_asc = "Tue Nov 14 22:13:20 2023";
// The fraction is half a second here too, so a server that rounds up names 12:26:41 instead of
// dir_date.
constexpr timespec dir_time{1600000000, 500000000};
constexpr const char* dir_date = "Sun, 13 Sep 2020 12:26:40 GMT";
constexpr const char* dir_date_early = "Sun, 13 Sep 2020 12:26:39 GMT";
constexpr const char* epoch_date = "Thu, 01 Jan 1970 00:00:00 GMT";
constexpr const char* future_date = "Fri, 01 Jan 2100 00:00:00 GMT";
// A file dated 2069, named with a two-digit year: within 50 years of now, so 69 means 2069.
constexpr timespec time_2069{3138523200, 0};
constexpr const char* date_2069_850 = "Saturday, 15-Jun-69 12:00:00 GMT";

// Must stay above 9,996,993, the last offset many_ranges asks for (999 * 10007), and above the
// 9,000,000 that large_file reads up to.
constexpr std::size_t big_size = 10 * 1024 * 1024;
// Also the limit on the bytes one request in many_small_ranges may ask for in total: above it the
// answer is the whole file with 200, not a multipart 206. Its rows ask for 262,000 and 299,700
// bytes and for a random mix capped at this size.
constexpr std::size_t small_size = 300000;

// Sets the access time to the same value. A failed assertion leaves only this function, so the
// caller carries on with the failure recorded.
void set_mtime(const fs::path& p, timespec t) {
    timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Takes a length where the header names the last position, so (10, 10, 100) gives "bytes
// 10-19/100". The length must be at least 1. Three 64-bit numbers of up to 20 characters and the
// fixed text come to 68 characters, which fit the buffer.
std::string content_range(std::int64_t first, std::int64_t length, std::int64_t size) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "bytes %" PRId64 "-%" PRId64 "/%" PRId64, first, first + length - 1, size);
    return buf;
}

bool is_boundary(const std::string& b) {
    return b.size() == 60 && b.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// One part of a multipart/byteranges body.
struct part {
    // range is the Content-Range value without the field name, and data is exactly as many bytes
    // as that range spans.
    std::string range, type, data;
};

// Splits a multipart/byteranges body, insisting on the exact framing: delimiters, the two part
// headers in order, each part's length taken from its Content-Range, and the closing delimiter
// as the very last bytes.
std::vector<part> parts_of(const response& r) {
    // The parts read so far are returned on a failure as well. The function returns a value, so it
    // can't use the ASSERT macros; it records the failure and returns by hand, and callers compare
    // the number of parts.
    std::vector<part> out;
    const std::string lead = "multipart/byteranges; boundary=";
    const std::string ct = r["Content-Type"];
    if (!ct.starts_with(lead)) {
        ADD_FAILURE() << "Content-Type: " << ct;
        return out;
    }
    const std::string b = ct.substr(lead.size());
    EXPECT_TRUE(is_boundary(b)) << b;
    // A view that is moved forward over r.body as pieces are consumed, so a thousand parts don't
    // copy the remaining body a thousand times. What a part keeps is copied out of it.
    std::string_view body = r.body;
    // The line break before a later delimiter belongs to the delimiter and not to the part's data.
    // The first delimiter has none, as it opens the body.
    const std::string first = "--" + b + "\r\n", next = "\r\n--" + b + "\r\n", last = "\r\n--" + b + "--\r\n";
    if (!body.starts_with(first)) {
        ADD_FAILURE() << "body does not open with the boundary";
        return out;
    }
    body.remove_prefix(first.size());
    while (true) {
        part p;
        const std::string_view range_name = "Content-Range: ", type_name = "Content-Type: ";
        std::size_t eol = body.find("\r\n");
        if (!body.starts_with(range_name) || eol == std::string_view::npos) {
            ADD_FAILURE() << "part " << out.size() << " lacks Content-Range first";
            return out;
        }
        p.range = std::string(body.substr(range_name.size(), eol - range_name.size()));
        body.remove_prefix(eol + 2);
        eol = body.find("\r\n");
        if (!body.starts_with(type_name) || eol == std::string_view::npos) {
            ADD_FAILURE() << "part " << out.size() << " lacks Content-Type second";
            return out;
        }
        p.type = std::string(body.substr(type_name.size(), eol - type_name.size()));
        body.remove_prefix(eol + 2);
        // The blank line must follow at once, so a third part header is reported here and not
        // taken for data.
        if (!body.starts_with("\r\n")) {
            ADD_FAILURE() << "part " << out.size() << " has more headers";
            return out;
        }
        body.remove_prefix(2);
        std::int64_t a = 0, z = 0, size = 0;
        // The length comes from the range and not from a search for the next delimiter, because
        // the random file contents may hold line breaks and dashes of their own. The tests run
        // left to right: the subtraction is reached only with three numbers read, and a span
        // longer than the rest of the body is refused before it is cut out.
        if (std::sscanf(p.range.c_str(), "bytes %" SCNd64 "-%" SCNd64 "/%" SCNd64, &a, &z, &size) != 3 || z < a ||
            std::size_t(z - a + 1) > body.size()) {
            ADD_FAILURE() << "part " << out.size() << " Content-Range " << p.range;
            return out;
        }
        p.data = std::string(body.substr(0, std::size_t(z - a + 1)));
        // Must come before the move below, which leaves p.data without a dependable size.
        body.remove_prefix(p.data.size());
        out.push_back(std::move(p));
        if (body.starts_with(next)) {
            body.remove_prefix(next.size());
            continue;
        }
        // Compares the entire rest of the body, so a missing delimiter and stray bytes after the
        // closing one both fail. At least one part has been stored by now, so size() - 1 is the
        // index of the last one.
        EXPECT_EQ(body, last) << "after part " << out.size() - 1;
        return out;
    }
}

// The fixture shares one server and one tree among its tests. That works because the tests only
// read: a test that changed a file or its time would upset the others, whatever their order.
class ranges : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new server_process("files");
        const fs::path& t = server_->tree();
        // Random contents make a range cut at a wrong offset very likely to differ from the
        // expected bytes. The same map later serves as the reference for the bodies, so what is on
        // disk and what is expected can't drift apart.
        files_ = new std::map<std::string, std::string>{
            {"hundred.css", random_bytes(100, 1)},
            {"empty.txt", ""},
            {"epoch.txt", "at the epoch\n"},
            {"2069.txt", "modified in 2069\n"},
            {"big.bin", random_bytes(big_size, 2)},
            {"small.bin", random_bytes(small_size, 3)},
        };
        for (auto& [name, content] : *files_) write_file(t / name, content);
        write_file(t / "dir" / "a.txt", "a");
        write_file(t / "dir" / "b.txt", "b");
        // Gives the listed files the common time first; the calls below then replace it for the
        // two that need another.
        for (auto& [name, content] : *files_) set_mtime(t / name, file_time);
        set_mtime(t / "epoch.txt", timespec{0, 0});
        set_mtime(t / "2069.txt", time_2069);
        // Has to follow the writing of a.txt and b.txt, since creating an entry in a directory
        // updates the directory's own modification time.
        set_mtime(t / "dir", dir_time);
        server_->start();
    }
    static void TearDownTestSuite() {
        // The destructor kills the server process and then removes its temporary tree.
        delete server_;
        server_ = nullptr;
        delete files_;
        files_ = nullptr;
    }

    // Takes the name without the "/files/" prefix. An unknown name throws from at(), which fails
    // the test, where operator[] would quietly add an empty file.
    static const std::string& file(const std::string& name) { return files_->at(name); }

    // One request with "Connection: close", read until the server closes, so that every byte
    // sent is seen: a body must match its Content-Length exactly, and HEAD and 304 send none.
    static response fetch(const std::string& target, const std::string& headers = "",
                          const std::string& method = "GET") {
        client c;
        // headers is pasted in as it is, so it must be empty or consist of complete lines, the
        // last one ending in its own line break; otherwise "Connection: close" would run into its
        // value.
        c.send(method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "Connection: close\r\n\r\n");
        bool closed = false;
        std::string raw = c.read_all(30000, &closed);
        // Without the close, the length checks below would say nothing about surplus bytes that
        // are still to come.
        EXPECT_TRUE(closed) << method << " " << target << " " << headers;
        const std::size_t end = raw.find("\r\n\r\n");
        if (end == std::string::npos) {
            ADD_FAILURE() << "no response head for " << method << " " << target << " " << headers;
            // The empty response has status 0, so the caller's own check of the status fails too.
            return {};
        }
        response r = parse(raw);
        if (method == "HEAD" || r.status == 304) {
            // Looks at the raw bytes and not at r.body, because parse() drops whatever follows the
            // last chunk of a chunked body and could hide a stray byte.
            EXPECT_EQ(raw.substr(end + 4), "") << method << " " << target << " " << headers;
        } else if (r.has("Content-Length")) {
            EXPECT_EQ(std::to_string(r.body.size()), r["Content-Length"]) << target << " " << headers;
        }
        return r;
    }

    static void expect_caching(const response& r, const std::string& what) {
        EXPECT_EQ(r["Cache-Control"], "no-cache, no-store, must-revalidate") << what;
        EXPECT_EQ(r["Pragma"], "no-cache") << what;
        EXPECT_EQ(r["Expires"], "Sat, 01 Jan 1994 00:10:20 GMT") << what;
    }

    static void expect_invalid_range(const response& r, const std::string& what) {
        EXPECT_EQ(r.status, 416) << what;
        EXPECT_EQ(r.body, "invalid range\n") << what;
        EXPECT_EQ(r["Content-Type"], "text/plain; charset=utf-8") << what;
        // operator[] returns a single value even where a field is repeated, so the count is what
        // catches a second Content-Type left over from the file's own headers.
        EXPECT_EQ(r.headers.count("Content-Type"), 1u) << what;
        EXPECT_EQ(r["X-Content-Type-Options"], "nosniff") << what;
        EXPECT_FALSE(r.has("Content-Range")) << what;
        expect_caching(r, what);
    }

    static server_process* server_;
    static std::map<std::string, std::string>* files_;
};
server_process* ranges::server_ = nullptr;
std::map<std::string, std::string>* ranges::files_ = nullptr;

TEST_F(ranges, modification_time) {
    struct row {
        const char* target;
        std::string headers;
        const char* method;
        int status;
        const char* last_modified;  // empty when the header must be absent
    };
    // Builds a complete header line, as fetch() needs it, so that a Range line can be appended
    // directly.
    auto ims = [](const char* date) { return std::string("If-Modified-Since: ") + date + "\r\n"; };
    const row rows[] = {
        {"/files/hundred.css", "", "GET", 200, file_date},
        // The date names the second the fractional time is cut to.
        {"/files/hundred.css", ims(file_date), "GET", 304, ""},
        {"/files/hundred.css", ims(file_date_early), "GET", 200, file_date},
        {"/files/hundred.css", ims(file_date_late), "GET", 304, ""},
        {"/files/hundred.css", ims(future_date), "GET", 304, ""},
        {"/files/hundred.css", ims(file_date), "HEAD", 304, ""},
        {"/files/hundred.css", ims(file_date) + "Range: bytes=0-0\r\n", "GET", 304, ""},
        // Only the IMF-fixdate form counts; the older forms and junk are no condition at all.
        {"/files/hundred.css", ims(file_date_850), "GET", 200, file_date},
        {"/files/hundred.css", ims("Friday, 01-Jan-99 00:00:00 GMT"), "GET", 200, file_date},
        {"/files/hundred.css", ims(file_date_asc), "GET", 200, file_date},
        {"/files/hundred.css", ims("yesterday"), "GET", 200, file_date},
        // A time exactly at the epoch counts as unknown.
        {"/files/epoch.txt", "", "GET", 200, ""},
        {"/files/epoch.txt", ims(epoch_date), "GET", 200, ""},
        {"/files/epoch.txt", ims(future_date), "GET", 200, ""},
        {"/files/dir/", "", "GET", 200, dir_date},
        {"/files/dir/", ims(dir_date), "GET", 304, ""},
        {"/files/dir/", ims(future_date), "GET", 304, ""},
        {"/files/dir/", ims(dir_date_early), "GET", 200, dir_date},
    };
    for (const row& c : rows) {
        const std::string what = std::string(c.method) + " " + c.target + " " + c.headers;
        response r = fetch(c.target, c.headers, c.method);
        // Ends the test at the first wrong status, since the expectations below depend on which
        // kind of answer came back.
        ASSERT_EQ(r.status, c.status) << what;
        expect_caching(r, what);
        // Compares the exact count, so a Last-Modified sent twice fails as well as one that is
        // missing.
        EXPECT_EQ(r.headers.count("Last-Modified"), *c.last_modified ? 1u : 0u) << what;
        if (*c.last_modified) {
            EXPECT_EQ(r["Last-Modified"], c.last_modified) << what;
        }
        if (c.status == 304) {
            EXPECT_FALSE(r.has("Content-Type")) << what;
            EXPECT_FALSE(r.has("Content-Length")) << what;
            EXPECT_FALSE(r.has("Transfer-Encoding")) << what;
        } else if (std::string(c.target).ends_with('/')) {
            EXPECT_EQ(r.body, "<pre>\n<a href=\"a.txt\">a.txt</a>\n<a href=\"b.txt\">b.txt</a>\n</pre>\n") << what;
        } else {
            // Cuts off the 7 characters of "/files/": "/files/hundred.css" becomes the key
            // "hundred.css".
            EXPECT_EQ(r.body, file(std::string(c.target).substr(7))) << what;
        }
    }
}

TEST_F(ranges, range_values) {
    struct row {
        std::string range;
        int status;  // 200: whole file; 206: the spans below; 416: invalid range
        std::vector<std::pair<std::int64_t, std::int64_t>> spans;  // first position, length
    };
    // The file has 100 bytes, and spans hold the resolved positions: "-1" is {99, 1} and "5-" is
    // {5, 95}. An end past the file is clipped, but one bad or unsatisfiable range spoils the
    // whole value, as in "0-1,100-". The largest signed 64-bit number still parses and one more is
    // invalid. The total counts overlaps: "0-50,50-99" asks for 51 + 50 = 101 bytes and gets the
    // whole file, "0-49,50-99" asks for exactly 100 and gets parts.
    const row rows[] = {
        {"bytes=0-0", 206, {{0, 1}}},
        {"bytes=-1", 206, {{99, 1}}},
        {"bytes=5-", 206, {{5, 95}}},
        {"bytes=0-999999", 206, {{0, 100}}},
        {"bytes=-200", 206, {{0, 100}}},
        {"bytes=99-99", 206, {{99, 1}}},
        {"bytes= 10 - 19 ", 206, {{10, 10}}},
        {"bytes=+3-+4", 206, {{3, 2}}},
        {"bytes=,0-1,", 206, {{0, 2}}},
        {"bytes=0-9223372036854775807", 206, {{0, 100}}},
        {"bytes=-9223372036854775807", 206, {{0, 100}}},
        {"bytes=100-", 416, {}},
        {"bytes=3-2", 416, {}},
        {"bytes=--5", 416, {}},
        {"bytes=0--1", 416, {}},
        {"Bytes=0-1", 416, {}},
        {"items=0-1", 416, {}},
        {"bytes=-0", 416, {}},
        {"bytes=5", 416, {}},
        {"bytes=0-1,x", 416, {}},
        {"bytes=0-1,100-", 416, {}},
        {"bytes=9223372036854775808-", 416, {}},
        {"bytes=0-9223372036854775808", 416, {}},
        {"bytes=-9223372036854775808", 416, {}},
        {"bytes=99999999999999999999999999-", 416, {}},
        {"bytes=", 200, {}},
        {"bytes= , ", 200, {}},
        // More bytes asked than the file holds: the whole file instead.
        {"bytes=0-99,0-99", 200, {}},
        {"bytes=0-50,50-99", 200, {}},
        {"bytes=0-49,50-99", 206, {{0, 50}, {50, 50}}},
        {"bytes=2-3,0-0", 206, {{2, 2}, {0, 1}}},
        {"bytes=0-9,5-14", 206, {{0, 10}, {5, 10}}},
        {"bytes=-1,0-0,50-", 206, {{99, 1}, {0, 1}, {50, 50}}},
    };
    const std::string& data = file("hundred.css");
    for (const row& c : rows) {
        const std::string what = "Range: " + c.range;
        response r = fetch("/files/hundred.css", "Range: " + c.range + "\r\n");
        ASSERT_EQ(r.status, c.status) << what;
        expect_caching(r, what);
        // Expected on a 416 too, hence placed before the branch that leaves the loop body early.
        EXPECT_EQ(r["Last-Modified"], file_date) << what;
        if (c.status == 416) {
            expect_invalid_range(r, what);
            continue;
        }
        EXPECT_EQ(r["Accept-Ranges"], "bytes") << what;
        if (c.status == 200) {
            EXPECT_EQ(r["Content-Type"], "text/css") << what;
            EXPECT_EQ(r.body, data) << what;
            EXPECT_FALSE(r.has("Content-Range")) << what;
        } else if (c.spans.size() == 1) {
            // One range is sent as a plain body under the file's own type, with the range in the
            // response head.
            auto [first, length] = c.spans[0];
            EXPECT_EQ(r["Content-Type"], "text/css") << what;
            EXPECT_EQ(r["Content-Range"], content_range(first, length, 100)) << what;
            EXPECT_EQ(r.body, data.substr(std::size_t(first), std::size_t(length))) << what;
        } else {
            // With several ranges each part states its own range, so the response head must not
            // name one.
            EXPECT_FALSE(r.has("Content-Range")) << what;
            std::vector<part> parts = parts_of(r);
            // Stops here on a mismatch, because the loop runs over parts and would index past the
            // end of c.spans if there were too many.
            ASSERT_EQ(parts.size(), c.spans.size()) << what;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                auto [first, length] = c.spans[i];
                EXPECT_EQ(parts[i].range, content_range(first, length, 100)) << what << " part " << i;
                EXPECT_EQ(parts[i].type, "text/css") << what << " part " << i;
                EXPECT_EQ(parts[i].data, data.substr(std::size_t(first), std::size_t(length)))
                    << what << " part " << i;
            }
        }
    }
}

TEST_F(ranges, empty_file) {
    response whole = fetch("/files/empty.txt");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole["Content-Length"], "0");
    EXPECT_EQ(whole["Accept-Ranges"], "bytes");
    EXPECT_EQ(whole.body, "");
    // An empty file has no byte at position 0, so even the open "bytes=0-" can't be satisfied and
    // gets a 416; only the request without a Range gets a 200.
    for (const char* range : {"bytes=0-", "bytes=0-0", "bytes=0-99", "bytes=0-0,1-1"}) {
        response r = fetch("/files/empty.txt", std::string("Range: ") + range + "\r\n");
        expect_invalid_range(r, range);
        EXPECT_EQ(r["Last-Modified"], file_date) << range;
    }
}

TEST_F(ranges, boundaries_are_fresh) {
    const std::string range = "Range: bytes=2-3,0-0\r\n";
    response a = fetch("/files/hundred.css", range), b = fetch("/files/hundred.css", range);
    ASSERT_EQ(a.status, 206);
    ASSERT_EQ(b.status, 206);
    EXPECT_EQ(parts_of(a).size(), 2u);
    EXPECT_EQ(parts_of(b).size(), 2u);
    // Both requests are identical, so the boundary is the part of this header that can differ.
    // parts_of() has already checked that each of the two fits its own body.
    EXPECT_NE(a["Content-Type"], b["Content-Type"]);
}

TEST_F(ranges, if_range) {
    struct row {
        std::string if_range;
        std::string range;
        const char* target;
        int status;
    };
    // If-Range demands the same second, not "no newer than": file_date_late gives a 200 here,
    // while the same date in If-Modified-Since gives a 304. An entity tag, strong or weak, doesn't
    // match either, and any mismatch means the whole file.
    const row rows[] = {
        {file_date, "bytes=0-9", "/files/hundred.css", 206},
        {file_date_850, "bytes=0-9", "/files/hundred.css", 206},
        {file_date_asc, "bytes=0-9", "/files/hundred.css", 206},
        {file_date_late, "bytes=0-9", "/files/hundred.css", 200},
        {file_date_early, "bytes=0-9", "/files/hundred.css", 200},
        {"\"x\"", "bytes=0-9", "/files/hundred.css", 200},
        {"W/\"x\"", "bytes=0-9", "/files/hundred.css", 200},
        {"garbage", "bytes=0-9", "/files/hundred.css", 200},
        // A matching If-Range lets an invalid Range through to its 416; a stale one sets it aside.
        {file_date, "bytes=3-2", "/files/hundred.css", 416},
        {"\"x\"", "bytes=3-2", "/files/hundred.css", 200},
        // The epoch is a time like any other here.
        {epoch_date, "bytes=0-1", "/files/epoch.txt", 206},
        {date_2069_850, "bytes=0-1", "/files/2069.txt", 206},
    };
    for (const row& c : rows) {
        const std::string what = "If-Range: " + c.if_range + " Range: " + c.range + " " + c.target;
        response r = fetch(c.target, "If-Range: " + c.if_range + "\r\nRange: " + c.range + "\r\n");
        ASSERT_EQ(r.status, c.status) << what;
        const std::string& data = file(std::string(c.target).substr(7));
        if (c.status == 206) {
            // The rows that expect a 206 ask for either 0-9 or 0-1, hence the lengths 10 and 2; a
            // new row with another range needs more than this choice. For the 13 bytes of
            // epoch.txt the result is "bytes 0-1/13".
            EXPECT_EQ(r["Content-Range"], content_range(0, c.range == "bytes=0-9" ? 10 : 2, std::int64_t(data.size())))
                << what;
            EXPECT_EQ(r.body, data.substr(0, c.range == "bytes=0-9" ? 10 : 2)) << what;
        } else if (c.status == 200) {
            EXPECT_EQ(r.body, data) << what;
            EXPECT_FALSE(r.has("Content-Range")) << what;
        } else {
            expect_invalid_range(r, what);
        }
    }
}

TEST_F(ranges, head) {
    // The GET of the same ranges tells the length the HEAD must announce.
    response get2 = fetch("/files/hundred.css", "Range: bytes=2-3,0-0\r\n");
    ASSERT_EQ(get2.status, 206);
    // An assertion because the HEAD below is measured against this header: if it were missing
    // here, two missing headers would compare equal.
    ASSERT_EQ(get2["Content-Length"], std::to_string(get2.body.size()));

    // fetch() has already checked that no body came, so what remains to check is the head a GET of
    // this range would get.
    response one = fetch("/files/hundred.css", "Range: bytes=10-19\r\n", "HEAD");
    EXPECT_EQ(one.status, 206);
    EXPECT_EQ(one["Content-Range"], "bytes 10-19/100");
    EXPECT_EQ(one["Content-Length"], "10");
    EXPECT_EQ(one["Content-Type"], "text/css");
    EXPECT_EQ(one["Accept-Ranges"], "bytes");

    response whole = fetch("/files/hundred.css", "", "HEAD");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole["Content-Length"], "100");

    // Two ranges, then a pipelined GET on the same connection: a leaked multipart byte would
    // land in front of the second status line.
    client c;
    // Neither request asks for the connection to be closed, so the server has to answer both on
    // it, in order.
    c.send("HEAD /files/hundred.css HTTP/1.1\r\nHost: x\r\nRange: bytes=2-3,0-0\r\n\r\n"
           "GET /files/hundred.css HTTP/1.1\r\nHost: x\r\nRange: bytes=0-4\r\n\r\n");
    response two = parse(c.read_response(true));
    EXPECT_EQ(two.status, 206);
    EXPECT_TRUE(two["Content-Type"].starts_with("multipart/byteranges; boundary=")) << two["Content-Type"];
    // The boundaries of the two responses differ but have the same 60 characters in length, so the
    // announced lengths must agree.
    EXPECT_EQ(two["Content-Length"], get2["Content-Length"]);
    EXPECT_EQ(two.body, "");
    std::string raw = c.read_response();
    // Checked on the raw text because parse() takes the status from a fixed offset and doesn't
    // look at the bytes before it.
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 206 ")) << raw.substr(0, 64);
    response next = parse(raw);
    EXPECT_EQ(next["Content-Range"], "bytes 0-4/100");
    EXPECT_EQ(next.body, file("hundred.css").substr(0, 5));
    // The connection must still be open after both answers: a HEAD for several ranges is no reason
    // to drop it.
    EXPECT_FALSE(c.closed_by_peer(200));
}

TEST_F(ranges, listing_ignores_range) {
    response plain = fetch("/files/dir/");
    ASSERT_EQ(plain.status, 200);
    // The last two values earn a 416 on a file. On a listing the header isn't even judged, so they
    // get the same 200 as the valid ones.
    for (const char* range : {"bytes=0-0", "bytes=2-3,0-0", "items=0-1", "bytes=3-2"}) {
        response r = fetch("/files/dir/", std::string("Range: ") + range + "\r\n");
        EXPECT_EQ(r.status, 200) << range;
        EXPECT_EQ(r.body, plain.body) << range;
        EXPECT_EQ(r["Content-Type"], "text/html; charset=utf-8") << range;
        EXPECT_FALSE(r.has("Content-Range")) << range;
        EXPECT_FALSE(r.has("Accept-Ranges")) << range;
    }
}

TEST_F(ranges, large_file) {
    const std::string& data = file("big.bin");
    response whole = fetch("/files/big.bin");
    EXPECT_EQ(whole.status, 200);
    // Compares inside EXPECT_TRUE because EXPECT_EQ would print both 10 MB strings on a failure.
    EXPECT_TRUE(whole.body == data) << "whole file differs, " << whole.body.size() << " bytes";

    response middle = fetch("/files/big.bin", "Range: bytes=1000001-9000000\r\n");
    EXPECT_EQ(middle.status, 206);
    EXPECT_EQ(middle["Content-Range"], "bytes 1000001-9000000/" + std::to_string(big_size));
    // Both ends of the range count: 9000000 - 1000001 + 1 = 8000000 bytes.
    EXPECT_TRUE(middle.body == data.substr(1000001, 8000000)) << "range differs, " << middle.body.size() << " bytes";

    // Both positions still fit a signed 64-bit integer, so the value parses and is refused for its
    // start. Adding one to the last position to get a length would overflow.
    response tail = fetch("/files/big.bin", "Range: bytes=9223372036854775806-9223372036854775807\r\n");
    expect_invalid_range(tail, "offset beyond the file");
}

TEST_F(ranges, many_ranges) {
    const std::string& data = file("big.bin");
    // Single bytes 10007 apart spread the reads over nearly the whole file, while the 1000 bytes
    // asked for stay far below its size.
    constexpr std::size_t count = 1000, step = 10007;
    std::string value = "bytes=";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) value += ',';
        value += std::to_string(i * step) + "-" + std::to_string(i * step);
    }
    response r = fetch("/files/big.bin", "Range: " + value + "\r\n");
    ASSERT_EQ(r.status, 206);
    std::vector<part> parts = parts_of(r);
    ASSERT_EQ(parts.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(parts[i].range, content_range(std::int64_t(i * step), 1, big_size)) << i;
        EXPECT_EQ(parts[i].type, "text/plain") << i;
        EXPECT_EQ(parts[i].data, data.substr(i * step, 1)) << i;
    }
}

// Values of many small ranges, the first nearly as long as a request head may be: every byte of the
// multipart body, drawn here from the file's content and the boundary the response names.
TEST_F(ranges, many_small_ranges) {
    using spans = std::vector<std::pair<std::int64_t, std::int64_t>>;  // first and last positions
    spans mixed;
    // A fixed seed and a generator whose output the C++ standard prescribes give the same sequence
    // in each run, so a failing part can be found again.
    std::mt19937 gen(5);
    for (std::int64_t asked = 0, i = 0; i < 60000; ++i) {
        // Scattered bytes, runs of neighbours that may reach back into the part before, bytes near the
        // start, and now and then a part too large to be copied from memory.
        const std::int64_t previous_end = mixed.empty() ? 0 : mixed.back().second + 1;
        std::int64_t first = 0, length = 1;
        switch (gen() % 4) {
        case 0: first = gen() % small_size; break;
        case 1:
            // Steps back up to 19 bytes from the previous end: with an end of 5 and a draw of 12
            // the result is -7, which max() turns into 0. The clamp must come before the
            // remainder, which is taken in unsigned arithmetic and would turn a negative number
            // into an unrelated offset.
            first = std::max<std::int64_t>(0, previous_end - gen() % 20) % small_size;
            length = 1 + gen() % 100;
            break;
        case 2: first = gen() % 5000; break;
        case 3: first = gen() % small_size; length = gen() % 64 == 0 ? 40000 : 1 + gen() % 20; break;
        }
        // Cuts the part at the end of the file: first 299990 with length 20 leaves 10. As first is
        // below small_size, at least one byte remains.
        length = std::min<std::int64_t>(length, small_size - first);
        // Skips the part and goes on, since a shorter one drawn later may still fit. Going over
        // the file size would turn the expected 206 into a 200.
        if (asked + length > std::int64_t(small_size)) continue;
        asked += length;
        mixed.push_back({first, first + length - 1});
    }
    spans overlapping;  // each part starts inside the one before and ends past it
    // Parts are 0-299, 250-549 and so on, each sharing 50 bytes with the next. The bound of 250000
    // gives 999 parts of 300 bytes, 299,700 in all, just under small_size.
    for (std::int64_t first = 0; first + 300 <= 250000; first += 250) overlapping.push_back({first, first + 299});
    // In the first row each "0-0," takes 4 characters, so 262,000 of them make 1,048,000, a little
    // below head_limit; more repetitions would soon be refused as too large a head.
    const struct {
        const char* what;
        spans parts;
    } rows[] = {
        {"the first byte 262,000 times", spans(262000, {0, 0})},
        {"overlapping neighbours", overlapping},
        {"a mix of small and large parts", mixed},
    };
    const std::string_view data = file("small.bin");
    for (const auto& row : rows) {
        // The loop leaves a comma after the last range; the server skips empty elements, as the
        // row "bytes=,0-1," in range_values expects.
        std::string value = "bytes=";
        for (const auto& [first, last] : row.parts)
            value += std::to_string(first) + "-" + std::to_string(last) + ",";
        // Read raw and compared in place: the body is tens of megabytes.
        client c;
        c.send("GET /files/small.bin HTTP/1.1\r\nHost: x\r\nRange: " + value + "\r\nConnection: close\r\n\r\n");
        bool closed = false;
        const std::string raw = c.read_all(30000, &closed);
        EXPECT_TRUE(closed) << row.what;
        const std::size_t head_end = raw.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << row.what;
        // Hands over the head with its blank line, without which parse() returns an empty
        // response, and leaves out the body, which it would copy.
        const response head = parse(raw.substr(0, head_end + 4));
        ASSERT_EQ(head.status, 206) << row.what;
        const std::string lead = "multipart/byteranges; boundary=";
        ASSERT_TRUE(head["Content-Type"].starts_with(lead)) << row.what << ": " << head["Content-Type"];
        const std::string boundary = head["Content-Type"].substr(lead.size());
        EXPECT_TRUE(is_boundary(boundary)) << boundary;
        // Points into raw, which therefore has to stay alive and unchanged until the last check of
        // this row.
        std::string_view body = std::string_view(raw).substr(head_end + 4);
        EXPECT_EQ(head["Content-Length"], std::to_string(body.size())) << row.what;
        for (std::size_t i = 0; i < row.parts.size(); ++i) {
            const auto [first, last] = row.parts[i];
            // Rebuilds the text that must precede the part's data; the first part has no line
            // break before its delimiter.
            const std::string part_head = (i ? "\r\n--" : "--") + boundary + "\r\nContent-Range: " +
                                          content_range(first, last - first + 1, small_size) +
                                          "\r\nContent-Type: text/plain\r\n\r\n";
            const std::string_view bytes = data.substr(std::size_t(first), std::size_t(last - first + 1));
            // The prefix test must come first: it ensures that body is at least as long as
            // part_head, and substr() throws when its start lies past the end.
            if (!body.starts_with(part_head) || body.substr(part_head.size(), bytes.size()) != bytes) {
                ADD_FAILURE() << row.what << ": part " << i << " of " << row.parts.size() << " differs";
                // After one wrong part the position in the body is lost and the later ones would
                // fail as well, so one report is enough. The check after the loop then fails too,
                // and its byte count shows how much was left.
                break;
            }
            body.remove_prefix(part_head.size() + bytes.size());
        }
        EXPECT_TRUE(body == "\r\n--" + boundary + "--\r\n")
            << row.what << ": " << body.size() << " bytes after the parts";
    }
}

}  // namespace
}  // namespace wire
