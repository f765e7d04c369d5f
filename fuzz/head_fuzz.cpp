// Fuzzes the request-head scanner and parser and the chunked-body sizing, fed in pieces as a connection feeds them.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "core/text.hpp"
#include "http/header_map.hpp"
#include "http/request_parser.hpp"
#include "http/token.hpp"
#include "http/url.hpp"

using namespace http;
using core::equal_fold;

namespace {

// A connection discards at most this much of a request body (connection.cpp keeps the same number).
constexpr std::size_t allowance = 262144;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::uint64_t hash(std::string_view s) {
    std::uint64_t h = 14695981039346656037u;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211u;
    return h;
}

bool has_control(std::string_view s, bool allow_tab) {
    for (unsigned char c : s)
        if ((c < 0x20 && !(allow_tab && c == '\t')) || c == 0x7f) return true;
    return false;
}

// Where the first head in `d` ends: just past an LF that follows an LF, with at most one CR between.
std::optional<std::size_t> head_end(std::string_view d) {
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (d[i] != '\n') continue;
        if (i + 1 < d.size() && d[i + 1] == '\n') return i + 2;
        if (i + 2 < d.size() && d[i + 1] == '\r' && d[i + 2] == '\n') return i + 3;
    }
    return std::nullopt;
}

struct outcome {
    head_status status;
    std::size_t length;  // meaningful for complete only
};

// What scanning the first `k` bytes must give, whatever pieces they came in, after `skipped` bytes
// of empty lines (which count toward the limit).
outcome expected(std::optional<std::size_t> end, std::size_t k, std::size_t skipped = 0) {
    if (end && *end <= k)
        return {skipped + *end > max_head_length ? head_status::too_large : head_status::complete, *end};
    return {skipped + k > max_head_length ? head_status::too_large : head_status::incomplete, 0};
}

void check_scan(head_scanner& s, std::string_view prefix, const outcome& want) {
    std::size_t length = 0;
    head_status got = s.scan(prefix, length);
    CHECK(got == want.status);
    if (got == head_status::complete) CHECK(length == want.length);
}

// The same bytes give the same answer whole, a byte at a time, and in two pieces.
void check_scanner(std::string_view d, head_scanner& reused, std::size_t skipped) {
    const auto end = head_end(d);
    head_scanner whole;
    check_scan(whole, d, expected(end, d.size()));

    // A connection's scanner lives on across requests, so the byte-at-a-time run uses it.
    for (std::size_t k = 1; k <= d.size(); ++k) {
        const outcome want = expected(end, k, skipped);
        check_scan(reused, d.substr(0, k), want);
        if (want.status != head_status::incomplete) break;
    }

    auto split = [&](std::size_t k) {
        head_scanner s;
        const outcome first = expected(end, k);
        check_scan(s, d.substr(0, k), first);
        if (first.status == head_status::incomplete) check_scan(s, d, expected(end, d.size()));
    };
    if (d.size() <= 256) {
        for (std::size_t k = 1; k < d.size(); ++k) split(k);
    } else {
        std::uint64_t h = hash(d);
        for (int i = 0; i < 8; ++i, h = h * 6364136223846793005u + 1442695040888963407u)
            split(1 + (h >> 33) % (d.size() - 1));
    }
}

// Near the head limit: a header line long enough that `d` carries the head across max_head_length.
void check_limit(std::string_view d) {
    static const std::string pad = [] {
        std::string p = "GET / HTTP/1.1\r\nX-Pad: ";
        p.append(max_head_length - 2048 - p.size(), 'a');
        return p;
    }();
    static std::string big = pad;
    big.resize(pad.size());
    big.append(d);
    // The pad holds no LF after its first line and ends in a letter, so only `d` can end the head.
    const auto inner = head_end(d);
    const std::optional<std::size_t> end = inner ? std::optional(*inner + pad.size()) : std::nullopt;
    // Scanning the pad once and copying the scanner keeps each run from paying for a megabyte.
    static const head_scanner after_pad = [] {
        head_scanner s;
        check_scan(s, pad, expected(std::nullopt, pad.size()));
        return s;
    }();
    head_scanner resumed = after_pad;
    check_scan(resumed, big, expected(end, big.size()));
    if (hash(d) % 16 == 0) {
        head_scanner whole;
        check_scan(whole, big, expected(end, big.size()));
    }
}

void check_blank(std::string_view d, std::size_t n) {
    CHECK(n <= d.size());
    for (std::size_t i = 0; i < n;) {
        if (d[i] == '\n') {
            ++i;
        } else {
            CHECK(d[i] == '\r' && i + 1 < n && d[i + 1] == '\n');
            i += 2;
        }
    }
    const std::string_view rest = d.substr(n);
    CHECK(!rest.starts_with('\n') && !rest.starts_with("\r\n"));
}

// Whether `line`, a chunk-size line without its line end, is hex digits and then extensions:
// each white space, ';', white space, a token name, and optionally white space, '=', white space
// and a token or quoted-string value.
bool size_line_ok(std::string_view line, std::size_t& size) {
    std::size_t at = 0;
    size = 0;
    for (; at < line.size() && hex(line[at]) >= 0; ++at) {
        if (size > (SIZE_MAX >> 4)) return false;
        size = size * 16 + std::size_t(hex(line[at]));
    }
    if (at == 0) return false;
    auto skip_space = [&] {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    };
    auto token = [&] {
        const std::size_t from = at;
        while (at < line.size() && is_token(line.substr(at, 1))) ++at;
        return at > from;
    };
    auto quoted = [&] {
        if (at >= line.size() || line[at] != '"') return false;
        for (++at; at < line.size(); ++at) {
            if (line[at] == '"') {
                ++at;
                return true;
            }
            if (has_control(line.substr(at, 1), true)) return false;
            if (line[at] == '\\' && (++at == line.size() || has_control(line.substr(at, 1), true))) return false;
        }
        return false;
    };
    while (at < line.size()) {
        skip_space();
        if (at == line.size() || line[at++] != ';') return false;
        skip_space();
        if (!token()) return false;
        const std::size_t after_name = at;
        skip_space();
        if (at < line.size() && line[at] == '=') {
            ++at;
            skip_space();
            if (!token() && !quoted()) return false;
        } else {
            at = after_name;
        }
    }
    return true;
}

// An independent reading of a chunked body: where it ends, or nothing. Lines end in LF, with an
// optional CR before it; a CR anywhere else breaks the framing. The whole body, framing and data
// alike, must be smaller than `limit`.
std::optional<std::size_t> chunked_end(std::string_view d, std::size_t limit) {
    std::size_t pos = 0;
    auto take_line = [&](std::string_view& line) {
        const std::size_t lf = d.find('\n', pos);
        if (lf == std::string_view::npos) return false;
        line = d.substr(pos, lf - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        pos = lf + 1;
        return true;
    };
    std::string_view line;
    while (true) {
        std::size_t size = 0;
        if (!take_line(line) || !size_line_ok(line, size)) return std::nullopt;
        if (size == 0) break;
        if (d.size() - pos < size) return std::nullopt;
        pos += size;
        if (d.substr(pos).starts_with("\r\n")) {
            pos += 2;
        } else if (d.substr(pos).starts_with('\n')) {
            pos += 1;
        } else {
            return std::nullopt;
        }
    }
    // Trailer fields, checked as header fields are, up to the empty line.
    while (true) {
        if (!take_line(line)) return std::nullopt;
        if (line.empty()) return pos < limit ? std::optional(pos) : std::nullopt;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon)) ||
            has_control(line.substr(colon + 1), true))
            return std::nullopt;
    }
}

std::optional<std::size_t> check_chunked(std::string_view d) {
    for (std::size_t limit : {std::size_t(1), std::size_t(16), std::size_t(4096), allowance}) {
        const auto got = chunked_body_size(d, limit);
        CHECK(got == chunked_end(d, limit));
        if (!got) continue;
        CHECK(*got <= d.size() && d[*got - 1] == '\n');
        // A body is complete only once all of it is there, and what follows it changes nothing.
        CHECK(chunked_body_size(d.substr(0, *got), limit) == got);
        CHECK(chunked_body_size(d, SIZE_MAX) == got);
        const std::size_t step = *got <= 512 ? 1 : *got / 97;
        for (std::size_t k = 0; k < *got; k += step) CHECK(!chunked_body_size(d.substr(0, k), limit));
    }
    return chunked_body_size(d, allowance);
}

bool inside(std::string_view v, std::string_view buffer) {
    auto p = reinterpret_cast<std::uintptr_t>(v.data()), b = reinterpret_cast<std::uintptr_t>(buffer.data());
    return v.empty() || (p >= b && p + v.size() <= b + buffer.size());
}

void check_views(const request& r, std::string_view buffer) {
    CHECK(inside(r.method, buffer) && inside(r.target, buffer) && inside(r.scheme, buffer));
    CHECK(inside(r.host, buffer) && inside(r.raw_query, buffer));
    CHECK(inside(r.if_modified_since, buffer) && inside(r.if_range, buffer) && inside(r.range, buffer));
    for (const auto& [name, value] : r.headers) CHECK(inside(name, buffer) && inside(value, buffer));
}

bool known_fault(std::string_view f) {
    for (std::string_view k : {"", "unsupported protocol version", "missing required Host header",
                               "too many Host headers", "malformed Host header", "invalid header name",
                               "invalid header value"})
        if (f == k) return true;
    return false;
}

bool same(const request& a, const request& b) {
    return a.method == b.method && a.target == b.target && a.scheme == b.scheme && a.host == b.host &&
           a.path == b.path && a.raw_query == b.raw_query && a.force_query == b.force_query &&
           a.major == b.major && a.minor == b.minor && a.headers == b.headers &&
           a.content_length == b.content_length && a.chunked == b.chunked &&
           a.if_modified_since == b.if_modified_since && a.if_range == b.if_range && a.range == b.range &&
           a.connection_close == b.connection_close && a.connection_keep_alive == b.connection_keep_alive &&
           a.expect == b.expect;
}

// The members of a comma-separated list, trimmed, the empty ones left out.
std::vector<std::string_view> list_members(std::string_view list) {
    std::vector<std::string_view> members;
    std::size_t from = 0;
    while (from <= list.size()) {
        const std::size_t comma = std::min(list.find(',', from), list.size());
        const std::string_view member = trim(list.substr(from, comma - from));
        if (!member.empty()) members.push_back(member);
        from = comma + 1;
    }
    return members;
}

// The values of every field named `name`, joined into one list as RFC 7230 3.2.2 joins them;
// empty only when every one of them is.
std::string joined_values(const request& r, std::string_view name) {
    std::string list;
    for (const auto& [n, v] : r.headers)
        if (equal_fold(n, name)) list.append(list.empty() ? "" : ", ").append(v);
    return list;
}

std::string_view take_line(std::string_view& rest) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// What an accepted head must look like, read back from its bytes.
void check_accepted(const request& r, std::string_view head) {
    std::string_view rest = head;
    std::string line(r.method);
    line.append(" ").append(r.target).append(" HTTP/");
    line.append(1, char('0' + r.major)).append(".").append(1, char('0' + r.minor));
    CHECK(take_line(rest) == line);
    CHECK(is_token(r.method));
    const bool preface = r.method == "PRI" && r.target == "*" && r.major == 2 && r.minor == 0;
    CHECK(r.major == 1 || preface);

    // Every line up to the empty one is one field, in order, its value trimmed and free of controls.
    int hosts = 0, encodings = 0;
    bool has_length = false;
    std::size_t i = 0;
    for (std::string_view l = take_line(rest); !l.empty(); l = take_line(rest), ++i) {
        CHECK(i < r.headers.size());
        const auto& [name, value] = r.headers[i];
        CHECK(is_token(name) && l.starts_with(name) && l[name.size()] == ':');
        CHECK(trim(l.substr(name.size() + 1)) == value);
        CHECK(!has_control(value, true));
        if (equal_fold(name, "Host")) ++hosts;
        if (equal_fold(name, "Transfer-Encoding")) {
            ++encodings;
            CHECK(equal_fold(value, "chunked"));
        }
        if (equal_fold(name, "Content-Length")) {
            has_length = true;
            std::int64_t n = 0;
            CHECK(!value.empty());
            for (char c : value) {
                CHECK(c >= '0' && c <= '9' && n <= (INT64_MAX - (c - '0')) / 10);
                n = n * 10 + (c - '0');
            }
            CHECK(n == r.content_length);
        }
    }
    CHECK(rest.empty() && i == r.headers.size());
    CHECK(hosts <= 1 && (preface || !r.at_least_11() || hosts == 1));
    CHECK(r.chunked == (encodings == 1) && encodings <= 1 && !(r.chunked && has_length));
    CHECK(has_length || r.content_length == 0);
    CHECK(r.content_length >= 0);
    if (!r.headers.empty()) CHECK(r.header(r.headers.front().first) == r.headers.front().second);
    // The fields recognised while parsing: one that holds a single value says what the first field
    // of its name says; the Connection fields and the Expect fields are read as one list each.
    CHECK(r.if_modified_since == r.header("If-Modified-Since"));
    CHECK(r.if_range == r.header("If-Range"));
    CHECK(r.range == r.header("Range"));
    auto holds = [](const std::vector<std::string_view>& members, std::string_view token) {
        return std::any_of(members.begin(), members.end(), [&](std::string_view m) { return equal_fold(m, token); });
    };
    const std::string connection = joined_values(r, "Connection");
    const auto options = list_members(connection);
    CHECK(r.connection_close == holds(options, "close"));
    CHECK(r.connection_keep_alive == holds(options, "keep-alive"));
    // Any non-empty Expect field is an expectation; only 100-continue and nothing else can be met.
    const std::string expect = joined_values(r, "Expect");
    const auto expected = list_members(expect);
    const bool only_continue = !expected.empty() && std::all_of(expected.begin(), expected.end(), [](std::string_view m) {
        return equal_fold(m, "100-continue");
    });
    CHECK(r.expect == (expect.empty()   ? request::expectation::none
                       : only_continue ? request::expectation::continue_100
                                       : request::expectation::unknown));

    CHECK(!r.target.empty() && !has_control(r.target, false));
    if (r.target == "*") {
        CHECK(r.path.empty() && r.raw_query.empty() && r.host.empty());
        return;
    }
    if (r.method == "CONNECT" && r.target[0] != '/') {
        CHECK(r.host == r.target && r.path.empty());
        return;
    }
    const std::size_t q = r.target.find('?');
    CHECK(r.raw_query == (q == std::string_view::npos ? std::string_view() : r.target.substr(q + 1)));
    CHECK(r.force_query == (q != std::string_view::npos && r.raw_query.empty()));
    CHECK(r.path.empty() || r.path[0] == '/');
    const std::string_view path_part = r.target.substr(0, q);
    if (path_part.starts_with('/')) {
        std::string decoded;
        CHECK(percent_decode(path_part, decoded) && decoded == r.path);
        CHECK(r.scheme.empty() && r.host.empty());
    } else {
        CHECK(!r.scheme.empty() && path_part.starts_with(r.scheme) && path_part[r.scheme.size()] == ':');
    }
}

// How the body that follows an accepted head is framed.
struct framing {
    bool chunked;
    std::int64_t length;
};

// Parses a head from a buffer of exactly its size, so that a read past it is caught.
std::optional<framing> check_parse(std::string_view bytes, bool complete) {
    static request reused;
    std::unique_ptr<char[]> copy(new char[bytes.size()]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    const std::string_view head(copy.get(), bytes.size());

    request fresh;
    const char* fault = parse_head(head, fresh);
    check_views(fresh, head);
    CHECK(!fault || known_fault(fault));
    // A thread's connections parse into one request object again and again; nothing may carry over.
    const char* again = parse_head(head, reused);
    CHECK((fault == nullptr) == (again == nullptr) && (!fault || std::string_view(fault) == again));
    CHECK(same(fresh, reused));
    if (fault) return std::nullopt;
    if (complete) check_accepted(fresh, head);
    return framing{fresh.chunked, fresh.content_length};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);
    static head_scanner scanner;
    scanner.reset();

    check_limit(data);
    check_chunked(data);
    if (size > 0) check_parse(data, false);

    // The connection's loop: skip empty lines, find a head, parse it, step over its body.
    std::size_t pos = 0;
    std::size_t skipped = 0;  // empty lines since the previous head
    while (true) {
        std::string_view rest = data.substr(pos);
        const std::size_t blank = leading_empty_lines(rest);
        check_blank(rest, blank);
        if (blank > 0) scanner.skip_empty_lines(blank);
        skipped += blank;
        CHECK(scanner.over_limit() == (skipped > max_head_length));
        pos += blank;
        rest = data.substr(pos);
        if (rest.empty()) break;
        check_scanner(rest, scanner, skipped);
        const auto end = head_end(rest);
        if (!end || skipped + *end > max_head_length) break;
        skipped = 0;
        const auto body = check_parse(rest.substr(0, *end), true);
        if (!body) break;
        pos += *end;
        if (body->chunked) {
            const auto length = check_chunked(data.substr(pos));
            if (!length) break;
            pos += *length;
        } else if (body->length > 0) {
            if (std::size_t(body->length) >= allowance) break;
            pos += std::min(std::size_t(body->length), size - pos);
        }
    }
    return 0;
}
