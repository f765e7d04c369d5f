// Conditional and range rules: Last-Modified and 304, If-Range, and the 206, 416 and 200 answers.
#include "files/conditional.hpp"

#include <sys/random.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "files/byte_ranges.hpp"
#include "http/http_date.hpp"
#include "files/multipart_source.hpp"
#include "http/scratch.hpp"
#include "core/text.hpp"

namespace files {

namespace {

// 0001-01-01 00:00:00 UTC, the zero time, which no file system gives but some archives record.
constexpr std::int64_t zero_time = -62135596800;

bool is_zero_time(const timespec& t) { return t.tv_sec == zero_time && t.tv_nsec == 0; }
bool is_absent(const timespec& t) { return (t.tv_sec == 0 && t.tv_nsec == 0) || is_zero_time(t); }

constexpr std::size_t boundary_random_bytes = 30;
constexpr std::size_t boundary_length = 2 * boundary_random_bytes;

// 30 bytes from the kernel's cryptographically secure source as 60 lower-case hex digits.
std::string new_boundary() {
    unsigned char raw[boundary_random_bytes];
    std::size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "getrandom");
        got += std::size_t(n);
    }
    std::string boundary;
    boundary.reserve(2 * sizeof raw);
    core::append_hex_bytes(boundary, raw);
    return boundary;
}

// What answering a Range value needs before any part is produced, from one walk over its ranges.
struct ranges_summary {
    bool invalid = false;
    std::size_t count = 0;
    byte_range first{};           // the first range, where there is one
    bool more_than_file = false;  // the lengths add up to more than the file holds
    multipart_length_sum multipart_length;
};

ranges_summary summarize(std::string_view range_value, std::int64_t size) {
    ranges_summary summary{.multipart_length = multipart_length_sum(boundary_length, size)};
    std::int64_t asked = 0;
    range_cursor cursor(range_value, size);
    byte_range range;
    while (cursor.next(range)) {
        if (summary.count++ == 0) summary.first = range;
        if (range.length > size - asked) summary.more_than_file = true;
        if (!summary.more_than_file) asked += range.length;
        summary.multipart_length.add(range);
    }
    summary.invalid = cursor.invalid();
    return summary;
}

// If-Range (RFC 7233 3.2): the ranges count only when it names the modification time's second.
// No entity tag is ever sent, so one given here never matches.
bool if_range_allows(const http::request& r, const timespec& modified) {
    if (r.if_range.empty()) return true;
    auto date = http::parse_http_date(r.if_range);
    return date && *date == modified.tv_sec && !is_zero_time(modified);
}

}  // namespace

bool answer_not_modified(http::response_writer& w, const http::request& r, const timespec& modified) {
    if (is_absent(modified)) return false;
    std::string_view date = w.scratch().last_modified.format(modified.tv_sec);
    // Not modified when the modification time, cut to whole seconds, is not after the date. A
    // client usually sends back the very Last-Modified it was given: that needs no parsing (unless
    // the date was clamped to the last one that can be written).
    std::string_view since = r.if_modified_since;
    bool not_modified = since == date && modified.tv_sec <= http::latest_http_date;
    if (!not_modified && !since.empty()) {
        auto parsed = http::parse_imf_fixdate(since);
        not_modified = parsed && modified.tv_sec <= *parsed;
    }
    if (not_modified) {
        w.header().del(http::known_field::content_type);
        w.header().del(http::known_field::content_length);
        w.write_header(304);
        return true;
    }
    w.header().set(http::known_field::last_modified, date);
    return false;
}

void serve_content(http::response_writer& w, const http::request& r, int fd, std::int64_t size, const timespec& modified) {
    std::string_view range_value = if_range_allows(r, modified) ? r.range : std::string_view();
    const ranges_summary ranges = summarize(range_value, size);
    if (ranges.invalid) {
        send_error(w, 416, "invalid range");
        return;
    }
    // Asking for more bytes than the file holds (overlapping ranges) earns the whole file instead.
    std::size_t count = ranges.more_than_file ? 0 : ranges.count;
    // The parts keep the content's type, copied before the field is replaced.
    std::string content_type;
    std::int64_t multipart_length = 0;
    if (count > 1) {
        content_type = w.header().get(http::known_field::content_type).value_or("");
        multipart_length = ranges.multipart_length.total(content_type);
        if (multipart_length < 0) count = 0;  // its length cannot even be written: send the file whole
    }
    bool head = r.method == "HEAD";
    w.header().set(http::known_field::accept_ranges, "bytes");
    if (count == 1) {
        char value[content_range_length];
        w.header().set(http::known_field::content_range, format_content_range(ranges.first, size, value));
        w.set_content_length(ranges.first.length);
        w.write_header(206);
        if (!head) w.write_file(fd, ranges.first.first, ranges.first.length);
    } else if (count > 1) {
        std::string boundary = new_boundary();
        w.header().set(http::known_field::content_type, "multipart/byteranges; boundary=" + boundary);
        w.set_content_length(multipart_length);
        w.write_header(206);
        if (!head)
            w.write_generated(std::make_unique<multipart_source>(fd, size, range_value, std::move(boundary),
                                                                 std::move(content_type), multipart_length));
    } else {
        w.set_content_length(size);
        w.write_header(200);
        if (!head) w.write_file(fd, 0, size);
    }
}

}  // namespace files
