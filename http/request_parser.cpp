// Incremental request-head parser: finds the end of a head in arriving bytes, then parses it.
#include "http/request_parser.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "core/text.hpp"
#include "http/token.hpp"
#include "http/url.hpp"

namespace http {

std::string_view request::header(std::string_view name, bool* found) const {
    for (const auto& [n, v] : headers) {
        if (core::equal_fold(n, name)) {
            if (found) *found = true;
            return v;
        }
    }
    if (found) *found = false;
    return {};
}

head_status head_scanner::scan(std::string_view buffered, std::size_t& length) {
    // A head ends with an empty line: LF followed by CR LF or by a bare LF.
    const char* data = buffered.data();
    std::size_t size = buffered.size();
    while (scanned_ < size) {
        const void* lf = std::memchr(data + scanned_, '\n', size - scanned_);
        if (!lf) {
            scanned_ = size;
            break;
        }
        std::size_t i = static_cast<const char*>(lf) - data;
        if (i + 1 >= size || (data[i + 1] == '\r' && i + 2 >= size)) {
            scanned_ = i;  // wait for the bytes that decide it
            break;
        }
        if (data[i + 1] == '\n' || (data[i + 1] == '\r' && data[i + 2] == '\n')) {
            length = i + (data[i + 1] == '\n' ? 2 : 3);
            bool too_large = skipped_ + length > max_head_length;
            scanned_ = skipped_ = 0;
            return too_large ? head_status::too_large : head_status::complete;
        }
        scanned_ = i + 1;
    }
    return skipped_ + size > max_head_length ? head_status::too_large : head_status::incomplete;
}

std::string_view whole_head_target(std::string_view data) {
    std::size_t start = leading_empty_lines(data), length = 0;
    if (head_scanner().scan(data.substr(start), length) != head_status::complete) return {};
    std::string_view line = data.substr(start, data.find('\n', start) - start);
    std::size_t method_end = line.find(' ');
    if (method_end == std::string_view::npos) return {};
    std::size_t target_end = line.find(' ', method_end + 1);
    if (target_end == std::string_view::npos) return {};
    return line.substr(method_end + 1, target_end - method_end - 1);
}

std::size_t leading_empty_lines(std::string_view data) {
    std::size_t i = 0;
    while (true) {
        if (i < data.size() && data[i] == '\n') {
            i += 1;
        } else if (i + 1 < data.size() && data[i] == '\r' && data[i + 1] == '\n') {
            i += 2;
        } else {
            return i;
        }
    }
}

namespace {

constexpr const char* bare = "";

// Takes the next line off `rest`, without its LF and an optional CR before it.
std::string_view next_line(std::string_view& rest) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool parse_version(std::string_view v, int& major, int& minor) {
    if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
    if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
    major = v[5] - '0';
    minor = v[7] - '0';
    return true;
}

// Bytes 0 to 31 and 127, horizontal tab included or not.
constexpr auto control_bytes(bool with_tab) {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = true;
    table[0x7f] = true;
    table['\t'] = with_tab;
    return table;
}
constexpr auto control_with_tab = control_bytes(true);
constexpr auto control_but_tab = control_bytes(false);

bool has_control_byte(std::string_view s, bool allow_tab) {
    // Eight bytes at a time first: a byte below 32 or equal to 127 in a word shows in one test, and
    // most targets and values hold none. Only a word that shows one is looked at byte by byte.
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    std::uint64_t marks = 0;
    auto word = [&](const char* at) {
        std::uint64_t w;
        std::memcpy(&w, at, 8);
        std::uint64_t del = w ^ (ones * 0x7f);
        marks |= ((w - ones * 0x20) & ~w & highs) | ((del - ones) & ~del & highs);
    };
    const auto& table = allow_tab ? control_but_tab : control_with_tab;
    if (s.size() >= 8) {
        std::size_t i = 0;
        for (; i + 8 <= s.size(); i += 8) word(s.data() + i);
        if (i < s.size()) word(s.data() + s.size() - 8);  // the last eight bytes, overlapping
        if (!marks) return false;
    }
    bool found = false;
    for (char c : s) found |= table[static_cast<unsigned char>(c)];
    return found;
}

constexpr auto host_chars = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 32] = true;
    for (unsigned char c : std::string_view("!$%&'()*+,-.:;=[]_~")) table[c] = true;
    return table;
}();

bool valid_host(std::string_view s) {
    bool valid = true;
    for (char c : s) valid &= host_chars[static_cast<unsigned char>(c)];
    return valid;
}

// Splits the target into scheme, host, path and query; false when it is not a request target.
bool parse_target(request& r) {
    std::string_view rest = r.target;
    if (rest.empty() || has_control_byte(rest, false)) return false;
    if (rest == "*") return true;
    if (r.method == "CONNECT" && rest[0] != '/') {
        r.host = rest;  // authority form: no path
        return valid_host(rest);
    }
    if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
        r.raw_query = rest.substr(q + 1);
        r.force_query = r.raw_query.empty();
        rest = rest.substr(0, q);
    }
    if (rest.empty() || rest[0] != '/') {
        std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos || !core::is_scheme(rest.substr(0, colon))) return false;
        r.scheme = rest.substr(0, colon);
        rest.remove_prefix(colon + 1);
        if (rest.substr(0, 2) == "//") {
            rest.remove_prefix(2);
            std::size_t slash = rest.find('/');
            r.host = rest.substr(0, slash);
            rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
            if (!valid_host(r.host)) return false;
        } else if (rest.empty() || rest[0] != '/') {
            return false;  // an opaque URI names no path on this server
        }
    }
    return percent_decode(rest, r.path);
}

// The header fields that parse_head acts on or records.
enum class field_name { other, host, content_length, transfer_encoding, connection, expect, if_modified_since, if_range, range };

field_name recognize(std::string_view name) {
    // The length picks the one or two candidates; only they are compared, as sent first (clients
    // mostly write the canonical form), then with case folded.
    auto is = [&](std::string_view canonical) { return name == canonical || core::equal_fold(name, canonical); };
    switch (name.size()) {
    case 4: return is("Host") ? field_name::host : field_name::other;
    case 5: return is("Range") ? field_name::range : field_name::other;
    case 6: return is("Expect") ? field_name::expect : field_name::other;
    case 8: return is("If-Range") ? field_name::if_range : field_name::other;
    case 10: return is("Connection") ? field_name::connection : field_name::other;
    case 14: return is("Content-Length") ? field_name::content_length : field_name::other;
    case 17:
        if (is("If-Modified-Since")) return field_name::if_modified_since;
        return is("Transfer-Encoding") ? field_name::transfer_encoding : field_name::other;
    default: return field_name::other;
    }
}

}  // namespace

const char* parse_head(std::string_view head, request& r) {
    r.clear();
    std::string_view rest = head;
    std::string_view line = next_line(rest);

    std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return bare;
    std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return bare;
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (!is_token(r.method)) return bare;
    if (!parse_version(line.substr(sp2 + 1), r.major, r.minor)) return bare;
    if (!parse_target(r)) return bare;

    const char* name_fault = nullptr;
    const char* value_fault = nullptr;
    int hosts = 0;
    std::string_view host_value;
    bool has_length = false, has_encoding = false;
    // Which of the fields read by their first value have been seen.
    bool has_if_modified_since = false, has_if_range = false, has_range = false;
    // What the Expect list holds: any non-empty field is an expectation, even one of commas alone,
    // and only a list of 100-continue and nothing else can be met.
    bool expects = false, expects_continue = false, expects_other = false;
    while (true) {
        line = next_line(rest);
        if (line.empty()) break;
        // Folded lines (obs-fold) are refused, as RFC 7230 3.2.4 allows.
        if (line[0] == ' ' || line[0] == '\t') return bare;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return bare;
        std::string_view name = line.substr(0, colon);
        std::string_view value = core::trim(line.substr(colon + 1));
        if (!name_fault && !is_token(name)) name_fault = "invalid header name";
        if (!value_fault && has_control_byte(value, true)) value_fault = "invalid header value";
        r.headers.emplace_back(name, value);

        switch (recognize(name)) {
        case field_name::host:
            ++hosts;
            host_value = value;
            break;
        case field_name::content_length: {
            std::optional<std::int64_t> length = core::parse_decimal(value);
            if (!length) return bare;
            // Differing lengths would let two readers frame the body differently (RFC 7230 3.3.3).
            if (has_length && *length != r.content_length) return bare;
            has_length = true;
            r.content_length = *length;
            break;
        }
        case field_name::transfer_encoding:
            // Not joined into one list as Connection and Expect are: a second field is refused, since
            // a front end that reads one of them only would frame the body otherwise.
            if (has_encoding || !core::equal_fold(value, "chunked")) return bare;
            has_encoding = true;
            r.chunked = true;
            break;
        case field_name::connection:
            r.connection_close |= has_token(value, "close");
            r.connection_keep_alive |= has_token(value, "keep-alive");
            break;
        case field_name::expect:
            expects |= !value.empty();
            expects_continue |= has_token(value, "100-continue");
            expects_other |= has_token_other_than(value, "100-continue");
            break;
        case field_name::if_modified_since:
            if (!std::exchange(has_if_modified_since, true)) r.if_modified_since = value;
            break;
        case field_name::if_range:
            if (!std::exchange(has_if_range, true)) r.if_range = value;
            break;
        case field_name::range:
            if (!std::exchange(has_range, true)) r.range = value;
            break;
        case field_name::other:
            break;
        }
    }
    if (expects) {
        r.expect = expects_continue && !expects_other ? request::expectation::continue_100
                                                      : request::expectation::unknown;
    }
    // A length beside a transfer coding is the classic request-smuggling shape: refuse it.
    if (has_length && has_encoding) return bare;

    bool preface = r.method == "PRI" && r.target == "*" && r.major == 2 && r.minor == 0;
    if (r.major != 1 && !preface) return "unsupported protocol version";
    if (hosts == 0 && r.at_least_11() && !preface) return "missing required Host header";
    if (hosts > 1) return "too many Host headers";
    if (hosts == 1 && !valid_host(host_value)) return "malformed Host header";
    if (name_fault) return name_fault;
    if (value_fault) return value_fault;
    return nullptr;
}

}  // namespace http

namespace http {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Bytes allowed in a field value, a quoted string and after a backslash in one: all but the
// control bytes other than horizontal tab (obs-text included).
bool is_text(char c) { return !control_but_tab[static_cast<unsigned char>(c)]; }

}  // namespace

chunked_skipper::result chunked_skipper::feed(std::string_view data, std::size_t& used) {
    std::size_t i = 0;
    while (i < data.size() && state_ != state::done && state_ != state::failed) {
        if (state_ != state::data) {
            // A byte that would bring the body to its limit fails it, as a malformed one does.
            if (taken_ + 1 >= limit_ || !step(data[i])) {
                state_ = state::failed;
                break;
            }
            ++i;
            ++taken_;
            continue;
        }
        if (left_ >= limit_ - taken_) {
            state_ = state::failed;
            break;
        }
        std::size_t take = std::size_t(std::min<std::uint64_t>(left_, data.size() - i));
        i += take;
        left_ -= take;
        taken_ += take;
        if (left_ == 0) state_ = state::data_end;
    }
    used = i;
    return state_ == state::done ? result::done : state_ == state::failed ? result::failed : result::more;
}

void chunked_skipper::end_size_line() {
    state_ = left_ == 0 ? state::trailer_start : state::data;
    digits_ = false;
}

bool chunked_skipper::after_item(char c) {
    if (is_space(c)) {
        state_ = state::ext_gap;
    } else if (c == ';') {
        state_ = state::ext_name_start;
    } else if (c == '\r') {
        state_ = state::size_lf;
    } else if (c == '\n') {
        end_size_line();
    } else {
        return false;
    }
    return true;
}

bool chunked_skipper::step(char c) {
    switch (state_) {
    case state::size:
        if (int v = core::hex_digit_value(c); v >= 0) {
            if (left_ > (limit_ >> 4)) return false;
            left_ = left_ * 16 + unsigned(v);
            digits_ = true;
            return true;
        }
        return digits_ && after_item(c);
    case state::ext_gap:
        if (c == ';') state_ = state::ext_name_start;
        return c == ';' || is_space(c);
    case state::ext_name_start:
        if (is_token_char(c)) state_ = state::ext_name;
        return is_token_char(c) || is_space(c);
    case state::ext_name:
        if (is_space(c)) {
            state_ = state::ext_name_gap;
            return true;
        }
        if (c == '=') {
            state_ = state::ext_value_start;
            return true;
        }
        return is_token_char(c) || after_item(c);
    case state::ext_name_gap:
        if (c == '=') state_ = state::ext_value_start;
        if (c == ';') state_ = state::ext_name_start;
        return c == '=' || c == ';' || is_space(c);
    case state::ext_value_start:
        if (c == '"') state_ = state::ext_quoted;
        if (is_token_char(c)) state_ = state::ext_token;
        return c == '"' || is_token_char(c) || is_space(c);
    case state::ext_token:
        return is_token_char(c) || after_item(c);
    case state::ext_quoted:
        if (c == '"') state_ = state::ext_quoted_end;
        if (c == '\\') state_ = state::ext_quoted_pair;
        return is_text(c);
    case state::ext_quoted_pair:
        state_ = state::ext_quoted;
        return is_text(c);
    case state::ext_quoted_end:
        return after_item(c);
    case state::size_lf:
        end_size_line();
        return c == '\n';
    case state::data_end:
        state_ = c == '\r' ? state::data_lf : state::size;
        return c == '\r' || c == '\n';
    case state::data_lf:
        state_ = state::size;
        return c == '\n';
    case state::trailer_start:
        if (c == '\r') state_ = state::end_lf;
        if (c == '\n') state_ = state::done;
        if (is_token_char(c)) state_ = state::trailer_name;
        return c == '\r' || c == '\n' || is_token_char(c);
    case state::trailer_name:
        if (c == ':') state_ = state::trailer_value;
        return c == ':' || is_token_char(c);
    case state::trailer_value:
        if (c == '\r') state_ = state::trailer_lf;
        if (c == '\n') state_ = state::trailer_start;
        return c == '\r' || c == '\n' || is_text(c);
    case state::trailer_lf:
        state_ = state::trailer_start;
        return c == '\n';
    case state::end_lf:
        state_ = state::done;
        return c == '\n';
    case state::data:
    case state::done:
    case state::failed:
        break;
    }
    return false;
}

std::optional<std::size_t> chunked_body_size(std::string_view data, std::size_t limit) {
    chunked_skipper skipper(limit);
    std::size_t used = 0;
    if (skipper.feed(data, used) != chunked_skipper::result::done) return std::nullopt;
    return used;
}

}  // namespace http
