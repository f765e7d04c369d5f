// URL paths: percent-decoding and -encoding, lexical cleaning, and HTML escaping of link text.
#include "http/url.hpp"

#include <array>

#include "core/text.hpp"

namespace http {

namespace {

// The bytes a path keeps as they are: ASCII letters and digits and - _ . ~ $ & + , / : ; = @.
constexpr auto path_safe = [] {
    std::array<bool, 256> table{};
    for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 32] = true;
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (unsigned char c : std::string_view("-_.~$&+,/:;=@")) table[c] = true;
    return table;
}();

bool is_path_safe(unsigned char c) { return path_safe[c]; }

// The bytes HTML text escapes: & < > " '.
constexpr auto html_special = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : std::string_view("&<>\"'")) table[c] = true;
    return table;
}();

// Path-safe bytes other than "&" (which HTML escapes) and ":" (which can make a scheme).
constexpr auto plain_name_byte = [] {
    std::array<bool, 256> table = path_safe;
    table['&'] = table[':'] = false;
    return table;
}();

}  // namespace

bool is_plain_name(std::string_view name) {
    bool plain = true;
    for (char c : name) plain &= plain_name_byte[static_cast<unsigned char>(c)];
    return plain;
}

bool percent_decode(std::string_view in, std::string& out) {
    out.clear();
    while (true) {
        std::size_t percent = in.find('%');
        out.append(in.substr(0, percent));  // the run before the next escape, whole
        if (percent == std::string_view::npos) return true;
        if (percent + 2 >= in.size()) return false;
        int hi = core::hex_digit_value(in[percent + 1]), lo = core::hex_digit_value(in[percent + 2]);
        if (hi < 0 || lo < 0) return false;
        out += char(hi * 16 + lo);
        in.remove_prefix(percent + 3);
    }
}

void append_path_escaped(std::string& out, std::string_view in) {
    // Runs of bytes that need no escape are appended whole; most names are one such run.
    std::size_t run = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        unsigned char c = in[i];
        if (is_path_safe(c)) continue;
        out.append(in.data() + run, i - run);
        core::append_percent_encoded(out, c);
        run = i + 1;
    }
    out.append(in.data() + run, in.size() - run);
}

void append_relative_reference(std::string& out, std::string_view path) {
    if (path.substr(0, path.find('/')).find(':') != std::string_view::npos) out += "./";
    append_path_escaped(out, path);
}

void append_html_escaped(std::string& out, std::string_view in) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (!html_special[static_cast<unsigned char>(in[i])]) continue;
        std::string_view reference;
        switch (in[i]) {
        case '&': reference = "&amp;"; break;
        case '<': reference = "&lt;"; break;
        case '>': reference = "&gt;"; break;
        case '"': reference = "&#34;"; break;
        default: reference = "&#39;"; break;
        }
        out.append(in.data() + run, i - run);
        out.append(reference);
        run = i + 1;
    }
    out.append(in.data() + run, in.size() - run);
}

namespace {

// Whether every slash-separated segment of `in` is a name: not empty, not "." and not "..".
// Such a path is already clean, as almost every requested path is.
bool only_names(std::string_view in) {
    std::size_t start = 0;
    while (true) {
        std::size_t slash = in.find('/', start);
        std::size_t end = slash == std::string_view::npos ? in.size() : slash;
        std::size_t length = end - start;
        if (length == 0 || (in[start] == '.' && (length == 1 || (length == 2 && in[start + 1] == '.')))) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Cleans `in` as a rooted path when `rooted`, whether or not it starts with a slash.
void clean(std::string_view in, bool rooted, std::string& out) {
    if (rooted ? in.size() > 1 && in[0] == '/' && only_names(in.substr(1)) : only_names(in)) {
        out.assign(in);
        return;
    }
    out.clear();
    if (rooted) out += '/';
    // `floor` is where ".." must stop: past the root, or past leading ".." of a relative path.
    std::size_t floor = out.size();
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t end = in.find('/', i);
        if (end == std::string_view::npos) end = in.size();
        std::string_view seg = in.substr(i, end - i);
        i = end + 1;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (out.size() > floor) {
                std::size_t cut = out.find_last_of('/');
                out.resize(cut == std::string::npos || cut < floor ? floor : cut);
            } else if (!rooted) {
                if (!out.empty()) out += '/';
                out += "..";
                floor = out.size();
            }
            continue;
        }
        if (out.size() > (rooted ? 1u : 0u)) out += '/';
        out += seg;
    }
    if (out.empty()) out += '.';
}

}  // namespace

void clean_path(std::string_view in, std::string& out) { clean(in, !in.empty() && in[0] == '/', out); }

void clean_url_path(std::string_view in, std::string& out) {
    clean(in, true, out);
    if (!in.empty() && in.back() == '/' && out != "/") out += '/';
}

bool is_clean_url_path(std::string_view in) {
    if (in == "/") return true;
    if (in.size() < 2 || in[0] != '/') return false;
    std::string_view names = in.substr(1);
    if (names.back() == '/') names.remove_suffix(1);
    return !names.empty() && only_names(names);
}

}  // namespace http
