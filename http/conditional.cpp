// Conditional and range rules: Last-Modified and 304, If-Range, and the 206, 416 and 200 answers.
#include "http/conditional.hpp"

#include <sys/random.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "http/byte_ranges.hpp"
#include "http/http_date.hpp"
#include "http/scratch.hpp"
#include "http/text.hpp"

namespace http {

namespace {

// 0001-01-01 00:00:00 UTC, the zero time, which no file system gives but some archives record.
constexpr std::int64_t zero_time = -62135596800;

bool is_zero_time(const timespec& t) { return t.tv_sec == zero_time && t.tv_nsec == 0; }
bool is_absent(const timespec& t) { return (t.tv_sec == 0 && t.tv_nsec == 0) || is_zero_time(t); }

// 30 bytes from the kernel's cryptographically secure source as 60 lower-case hex digits.
std::string new_boundary() {
    unsigned char raw[30];
    std::size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "getrandom");
        got += std::size_t(n);
    }
    std::string boundary;
    boundary.reserve(2 * sizeof raw);
    append_hex_bytes(boundary, raw);
    return boundary;
}

// If-Range (RFC 7233 3.2): the ranges count only when it names the modification time's second.
// No entity tag is ever sent, so one given here never matches.
bool if_range_allows(const request& r, const timespec& modified) {
    if (r.if_range.empty()) return true;
    auto date = parse_http_date(r.if_range);
    return date && *date == modified.tv_sec && !is_zero_time(modified);
}

}  // namespace

bool answer_not_modified(response_writer& w, const request& r, const timespec& modified) {
    if (is_absent(modified)) return false;
    std::string_view date = w.scratch().last_modified.format(modified.tv_sec);
    // Not modified when the modification time, cut to whole seconds, is not after the date. A
    // client usually sends back the very Last-Modified it was given: that needs no parsing (unless
    // the date was clamped to the last one that can be written).
    std::string_view since = r.if_modified_since;
    bool not_modified = since == date && modified.tv_sec <= latest_http_date;
    if (!not_modified && !since.empty()) {
        auto parsed = parse_imf_fixdate(since);
        not_modified = parsed && modified.tv_sec <= *parsed;
    }
    if (not_modified) {
        w.header().del("Content-Type");
        w.header().del("Content-Length");
        w.write_header(304);
        return true;
    }
    w.header().set("Last-Modified", date);
    return false;
}

void serve_content(response_writer& w, const request& r, int fd, std::int64_t size, const timespec& modified) {
    std::vector<byte_range>& ranges = w.scratch().ranges;
    ranges.clear();
    if (if_range_allows(r, modified) && !parse_range(r.range, size, ranges)) {
        send_error(w, 416, "invalid range");
        return;
    }
    // Asking for more bytes than the file holds (overlapping ranges) earns the whole file instead.
    std::int64_t asked = 0;
    for (const byte_range& range : ranges) {
        if (range.length > size - asked) {
            ranges.clear();
            break;
        }
        asked += range.length;
    }
    std::string boundary, content_type;
    std::int64_t multipart_size = 0;
    if (ranges.size() > 1) {
        if (auto type = w.header().get("Content-Type")) content_type = *type;
        boundary = new_boundary();
        multipart_size = multipart_length(ranges, boundary, size, content_type);
        if (multipart_size < 0) ranges.clear();  // its length cannot even be written: send the file whole
    }
    bool head = r.method == "HEAD";
    w.header().set("Accept-Ranges", "bytes");
    if (ranges.size() == 1) {
        const byte_range& range = ranges.front();
        std::string value;
        append_content_range(value, range, size);
        w.header().set("Content-Range", value);
        w.set_content_length(range.length);
        w.write_header(206);
        if (!head) w.write_file(fd, range.first, range.length);
    } else if (ranges.size() > 1) {
        w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
        w.set_content_length(multipart_size);
        w.write_header(206);
        if (!head) {
            multipart_body& body = w.write_multipart();
            body.fd = fd;
            body.size = size;
            body.ranges = ranges;
            body.boundary = std::move(boundary);
            body.content_type = std::move(content_type);
        }
    } else {
        w.set_content_length(size);
        w.write_header(200);
        if (!head) w.write_file(fd, 0, size);
    }
}

}  // namespace http
