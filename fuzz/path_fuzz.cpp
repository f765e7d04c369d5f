// Fuzzes percent-decoding, path cleaning and the handler's path guard: nothing may lead out of the served tree.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "files/file_server.hpp"
#include "http/url.hpp"

using namespace http;
using namespace files;

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

bool is_safe(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.~$&+,/:;=@").find(char(c)) != std::string_view::npos;
}

std::vector<std::string_view> split(std::string_view s, std::string_view separators) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || separators.find(s[i]) != std::string_view::npos) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// Path cleaning as a stack of segments: the model the cleaner must agree with.
std::string model_clean(std::string_view in, bool rooted) {
    std::vector<std::string_view> kept;
    for (std::string_view seg : split(in, "/")) {
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!rooted) {
                kept.push_back(seg);
            }
            continue;
        }
        kept.push_back(seg);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) out.append(i ? "/" : "").append(kept[i]);
    return out.empty() ? "." : out;
}

std::string clean(std::string_view in) {
    std::string out;
    clean_path(in, out);
    return out;
}

std::string clean_url(std::string_view in) {
    std::string out;
    clean_url_path(in, out);
    return out;
}

void check_decoding(std::string_view raw) {
    // Valid exactly when every % starts an escape of two hex digits.
    bool valid = true;
    std::size_t escapes = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') continue;
        if (i + 2 >= raw.size() || !is_hex(raw[i + 1]) || !is_hex(raw[i + 2])) {
            valid = false;
            break;
        }
        ++escapes;
        i += 2;
    }
    std::string decoded;
    CHECK(percent_decode(raw, decoded) == valid);
    if (valid) CHECK(decoded.size() == raw.size() - 2 * escapes);

    // Encoding leaves only URL-path bytes and upper-case escapes, and decoding undoes it.
    std::string encoded, back;
    append_path_escaped(encoded, raw);
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%') {
            CHECK(i + 2 < encoded.size() && is_upper_hex(encoded[i + 1]) && is_upper_hex(encoded[i + 2]));
            i += 2;
        } else {
            CHECK(is_safe(encoded[i]));
        }
    }
    CHECK(percent_decode(encoded, back) && back == raw);
}

void check_cleaning(std::string_view in) {
    const bool rooted = in.starts_with('/');
    const std::string c = clean(in);
    CHECK(c == model_clean(in, rooted));
    CHECK(clean(c) == c);
    CHECK(c.find("//") == std::string::npos && c.find("/./") == std::string::npos);
    CHECK(!c.ends_with("/.") && c != "/..");
    if (rooted) {
        CHECK(c.starts_with('/') && c.find("/../") == std::string::npos && !c.ends_with("/.."));
        CHECK(c == "/" || !c.ends_with('/'));
    } else {
        CHECK(!c.starts_with('/') && !c.ends_with('/') && !c.empty());
        // ".." survives only as a run at the front of a relative path.
        bool leading = true;
        for (std::string_view seg : c == "." ? std::vector<std::string_view>{} : split(c, "/")) {
            if (seg != "..") leading = false;
            CHECK(!seg.empty() && seg != "." && (leading || seg != ".."));
        }
    }

    const std::string u = clean_url(in);
    const std::string base = model_clean(in, true);
    CHECK(u == (in.ends_with('/') && base != "/" ? base + "/" : base));
    CHECK(u.starts_with('/') && clean_url(u) == u);
    if (rooted) CHECK(u == (in.ends_with('/') && c != "/" ? c + "/" : c));
}

bool model_dot_dot(std::string_view path) {
    for (std::string_view seg : split(path, "/\\"))
        if (seg == "..") return true;
    return false;
}

// The handler's derivation (server.cpp `hello`): drop the first route pattern from the URL path,
// refuse a ".." segment or an absolute remainder, then open the remainder in clean form.
void check_guard(std::string_view prefix, std::string_view url_path) {
    const std::string pattern = "/" + std::string(prefix) + "/";
    std::string relative(url_path);
    if (std::size_t at = relative.find(pattern); at != std::string::npos) relative.erase(at, pattern.size());
    CHECK(has_dot_dot_segment(url_path) == model_dot_dot(url_path));
    if (has_dot_dot_segment(url_path) || relative.starts_with('/')) return;

    const std::string name = clean(relative);
    CHECK(!name.starts_with('/') && name != ".." && !name.starts_with("../"));
    for (std::string_view seg : split(name, "/")) CHECK(seg != "..");
}

// The router calls the handler only for paths below the route pattern: cleaned ones, or for
// CONNECT the path as received.
void check_routes(std::string_view prefix, std::string_view tail) {
    const std::string pattern = "/" + std::string(prefix) + "/";
    const std::string sent = pattern + std::string(tail);
    check_guard(prefix, sent);
    const std::string cleaned = clean_url(sent);
    if (cleaned.starts_with(pattern)) check_guard(prefix, cleaned);
}

}  // namespace

// Input: the URL prefix, a line feed, then the path of a request target as sent. Without a line
// feed the prefix is "files".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);
    const std::size_t lf = data.find('\n');
    const std::string_view prefix = lf == std::string_view::npos ? "files" : data.substr(0, lf);
    const std::string_view raw = lf == std::string_view::npos ? data : data.substr(lf + 1);

    check_decoding(raw);
    check_cleaning(raw);
    check_routes(prefix, raw);
    std::string decoded;
    if (percent_decode(raw, decoded)) {
        check_cleaning(decoded);
        check_routes(prefix, decoded);
    }
    return 0;
}
