// Frames a recorded response: status line, header fields, and how its body goes onto the wire.
#include "http/serializer.hpp"

#include <unistd.h>

#include <charconv>
#include <cstring>
#include <optional>

#include "http/sniff.hpp"
#include "core/text.hpp"
#include "http/token.hpp"

namespace http {

std::string_view status_text(int status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "";
    }
}

namespace {

// A header value never carries CR, LF or NUL onto the wire: each becomes a space, so no value can
// end the header block or start a field of its own.
void append_field(std::string& out, const header_map::field& field) {
    std::size_t start = out.size() + field.name.size() + 2;
    out.append(field.line);
    if (field.has_line_break)
        for (std::size_t i = start; i < start + field.value.size(); ++i)
            if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
}

// The first bytes of the body, for sniffing; file segments are read without moving any position.
std::string_view body_prefix(const response_writer& w, char* buf) {
    std::size_t filled = 0;
    for (const body_segment& s : w.segments()) {
        if (filled == sniff_length) break;
        std::size_t want = std::min<std::size_t>(sniff_length - filled, std::size_t(s.length));
        if (s.kind == body_segment::bytes) {
            w.bytes(s).copy(buf + filled, want);
            filled += want;
        } else if (s.kind == body_segment::file) {
            ssize_t n = ::pread(s.fd, buf + filled, want, s.offset);
            if (n <= 0) break;
            filled += std::size_t(n);
            if (std::size_t(n) < want) break;
        } else {
            break;  // a generated body exists only as it is sent; its producer sets its Content-Type
        }
    }
    return {buf, filled};
}

bool body_allowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }


// Writes into room reserved beforehand, without a capacity check per piece.
struct cursor {
    char* p;
    void put(std::string_view s) {
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    }
    void put_decimal(std::int64_t n) {
        char buf[core::max_decimal_length];
        put(core::format_decimal(n, buf));
    }
};

// The status line of the usual statuses, whole.
std::string_view known_status_line(int status) {
    switch (status) {
    case 200: return "HTTP/1.1 200 OK\r\n";
    case 206: return "HTTP/1.1 206 Partial Content\r\n";
    case 301: return "HTTP/1.1 301 Moved Permanently\r\n";
    case 304: return "HTTP/1.1 304 Not Modified\r\n";
    case 404: return "HTTP/1.1 404 Not Found\r\n";
    default: return {};
    }
}

// What the head adds after the handler's fields, at most: Content-Length, Content-Type, Connection,
// Transfer-Encoding, the empty line and a chunk-size line, beside the Date line.
constexpr std::size_t added_fields_room = 256;

}  // namespace

framing serialize_head(const response_writer& w, const exchange& x, std::string_view date, std::string& out) {
    framing f;
    int status = w.status() ? w.status() : 200;
    const header_map& h = w.header();
    bool allowed = body_allowed(status);
    f.send_body = allowed && !x.head;
    std::int64_t body = w.body_length();

    std::optional<std::int64_t> typed_length = w.content_length();
    bool handler_length = typed_length.has_value();
    bool has_date = h.has(known_field::date);
    bool has_type = h.has(known_field::content_type);
    std::optional<std::string_view> connection;
    // The usual head: the handler's fields go out as they are, all at once. Otherwise each is looked
    // at: framing fields are this layer's, and values must not break their lines.
    bool verbatim = !h.any_line_break() && !h.has(known_field::content_length) &&
                    !h.has(known_field::transfer_encoding) && !h.has(known_field::connection) &&
                    !(status == 304 && has_type);

    std::string_view status_line = known_status_line(status);
    if (status_line.empty()) {
        out += "HTTP/1.1 ";
        core::append_decimal(out, status);
        out += ' ';
        out += status_text(status);
        out += "\r\n";
    } else {
        out += status_line;
    }
    if (verbatim) {
        out += h.lines();
    } else {
        has_type = false;
        for (std::size_t i = 0; i < h.size(); ++i) {
            header_map::field field = h[i];
            std::string_view name = field.name;
            if (name == "Content-Length") {
                // The first one set as text goes out as it is; a typed length replaces them all.
                if (!allowed || handler_length) continue;
                handler_length = true;
                f.announced = core::parse_decimal(field.value).value_or(-1);
            } else if (name == "Content-Type") {
                if (status == 304) continue;
                has_type = true;
            } else if (name == "Transfer-Encoding") {
                continue;  // framing is this layer's decision
            } else if (name == "Connection") {
                if (!connection) connection = field.value;
            }
            append_field(out, field);
        }
    }

    std::size_t at = out.size();
    out.resize(at + added_fields_room + date.size());
    cursor c{out.data() + at};
    // A typed length follows the handler's own fields, before the ones this layer adds.
    if (allowed && typed_length) {
        c.put("Content-Length: ");
        c.put_decimal(*typed_length);
        c.put("\r\n");
        f.announced = *typed_length;
    }
    if (!has_date) {
        c.put("Date: ");
        c.put(date);
        c.put("\r\n");
    }
    if (allowed && !has_type) {
        char prefix[sniff_length];
        c.put("Content-Type: ");
        c.put(sniff_content_type(body_prefix(w, prefix)));
        c.put("\r\n");
    }

    f.close = x.must_close || !x.keep_alive || (connection && has_token(*connection, "close"));
    if (allowed && !handler_length) {
        if (body <= response_buffer_size && (body > 0 || !x.head)) {
            c.put("Content-Length: ");
            c.put_decimal(body);
            c.put("\r\n");
            f.announced = body;
        } else if (body > response_buffer_size && !x.head) {
            if (x.http11) {
                f.chunked = true;
            } else {
                f.close = true;  // HTTP/1.0: the end of the body is the end of the connection
            }
        }
    }
    // A body that disagrees with its announced length leaves the stream unframed: end it there.
    if (f.send_body && f.announced >= 0 && f.announced != body) f.close = true;
    if (!connection) {
        if (f.close && (x.http11 || x.announce_close)) {
            c.put("Connection: close\r\n");
        } else if (!f.close && !x.http11) {
            c.put("Connection: keep-alive\r\n");
        }
    }
    if (f.chunked) c.put("Transfer-Encoding: chunked\r\n");
    c.put("\r\n");
    if (f.chunked) {
        c.p = std::to_chars(c.p, c.p + 16, std::uint64_t(body), 16).ptr;
        c.put("\r\n");
    }
    out.resize(std::size_t(c.p - out.data()));
    return f;
}

}  // namespace http
