// Incremental request-head parser: finds the end of a head in arriving bytes, then parses it.
#pragma once
#include "http/layer.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/request.hpp"

namespace http {

// The request line and all header lines together may not exceed this (1 MiB of headers plus
// room for the request line); a longer head is answered 431.
inline constexpr std::size_t max_head_length = 1048576 + 4096;

enum class head_status { incomplete, complete, too_large };

// Locates the end of one request head in bytes that arrive piece by piece. It resumes where the
// previous call stopped, so a head that arrives a byte at a time is scanned once.
class head_scanner {
public:
    // `buffered` holds the head from its first byte. On complete, `length` is the head's size
    // including the empty line that ends it.
    head_status scan(std::string_view buffered, std::size_t& length);
    void reset() { scanned_ = skipped_ = 0; }
    // Empty lines skipped before the head count toward its limit: a client that streams them
    // would otherwise be read forever.
    void skip_empty_lines(std::size_t count) {
        scanned_ = 0;
        skipped_ += count;
    }
    bool over_limit() const { return skipped_ > max_head_length; }

private:
    std::size_t scanned_ = 0;
    std::size_t skipped_ = 0;  // bytes of empty lines since the previous head
};

// Number of empty lines (CR LF or LF) before a request line; RFC 7230 3.5 lets a server skip them.
std::size_t leading_empty_lines(std::string_view data);

// The target of the request whose head `data` begins with, when the head is there whole; otherwise
// empty. Only a whole head may have work done for it ahead: one still arriving may be completed
// after a file it names has changed, and must see the file as it is then.
std::string_view whole_head_target(std::string_view data);

// Parses a complete head into `out`. Returns null when the request is acceptable, otherwise the
// reason for the raw 400 answer: an empty string for the bare answer, or the text appended to it.
const char* parse_head(std::string_view head, request& out);

}  // namespace http

namespace http {

// Reads past a chunked request body (RFC 9112 7.1) as its bytes arrive, without keeping any of
// them: chunk sizes, extensions, data, the last chunk and the trailer fields. The framing is read
// strictly, since a body that two parties would delimit differently can hide a request: an
// extension starts only at ';' and has token names and token or quoted-string values, a CR
// must be followed by LF, and trailer fields are checked like header fields.
class chunked_skipper {
public:
    enum class result { more, done, failed };

    // `limit` bounds the body's size on the wire: every byte of it counts, framing as much as data,
    // so that endless sizes, extensions or trailers end as surely as endless data. A body of that
    // size or more fails, as a malformed one does.
    explicit chunked_skipper(std::size_t limit = 0) : limit_(limit) {}
    // Consumes bytes of `data` (`used` tells how many) until the body ends, fails or `data` runs out.
    result feed(std::string_view data, std::size_t& used);

private:
    enum class state : std::uint8_t {
        size,             // hex digits of a chunk-size line
        ext_gap,          // white space after a size or an extension value: only ';' may follow
        ext_name_start,   // after ';'
        ext_name,
        ext_name_gap,     // white space after an extension name: '=' or ';' follows
        ext_value_start,  // after '='
        ext_token,
        ext_quoted,
        ext_quoted_pair,  // after a backslash inside the quotes
        ext_quoted_end,
        size_lf,          // a chunk-size line's CR, which LF must follow
        data,
        data_end,         // the line end after chunk data
        data_lf,
        trailer_start,    // a trailer field line, or the empty line that ends the body
        trailer_name,
        trailer_value,
        trailer_lf,
        end_lf,           // the CR of the last, empty line
        done,
        failed,
    };
    // Takes one byte outside chunk data; false when it breaks the framing.
    bool step(char c);
    // White space, ';' or the line end after a size, an extension name or an extension value.
    bool after_item(char c);
    void end_size_line();

    state state_ = state::size;
    bool digits_ = false;  // the size line has a digit
    std::uint64_t left_ = 0;
    std::size_t taken_ = 0;  // bytes of the body consumed so far, always below limit_
    std::size_t limit_;
};

// The size on the wire of a complete chunked body at the start of `data`, trailer included,
// provided it is smaller than `limit` bytes. Nothing when the body is not all there yet, is
// malformed, or is too large.
std::optional<std::size_t> chunked_body_size(std::string_view data, std::size_t limit);

}  // namespace http
