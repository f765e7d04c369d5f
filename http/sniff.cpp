// Content sniffing: the WHATWG rules for a resource of unknown type, applied to a body's first bytes.
#include "http/sniff.hpp"

#include <algorithm>
#include <span>

namespace http {
namespace {

using namespace std::string_view_literals;

// A byte pattern. Input bytes are ANDed with `mask` before the comparison: 0xDF folds ASCII
// letters to upper case, 0x00 makes a byte a wildcard (its pattern byte is then 0x00).
struct sig {
    std::string_view pat;
    std::string_view mask;  // empty: every byte must be equal
    bool ws;                // leading whitespace bytes are skipped first
    bool tag;               // a tag-terminating byte (SP or '>') must follow
    std::string_view type;
};

constexpr auto html = "text/html; charset=utf-8"sv;
constexpr auto text = "text/plain; charset=utf-8"sv;

// Embedded OpenType: 34 header bytes of any value, then the magic number "LP".
constexpr auto eot_pat = "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv;
constexpr auto eot_mask = "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv;
static_assert(eot_pat.size() == 36);

// Markup, text with a byte-order mark, images, audio and video, in the standard's order.
constexpr sig sigs[] = {
    {"<!DOCTYPE HTML"sv, "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF"sv, true, true, html},
    {"<HTML"sv, "\xFF\xDF\xDF\xDF\xDF"sv, true, true, html},
    {"<HEAD"sv, "\xFF\xDF\xDF\xDF\xDF"sv, true, true, html},
    {"<SCRIPT"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, true, true, html},
    {"<IFRAME"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, true, true, html},
    {"<H1"sv, "\xFF\xDF\xFF"sv, true, true, html},
    {"<DIV"sv, "\xFF\xDF\xDF\xDF"sv, true, true, html},
    {"<FONT"sv, "\xFF\xDF\xDF\xDF\xDF"sv, true, true, html},
    {"<TABLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, true, true, html},
    {"<A"sv, "\xFF\xDF"sv, true, true, html},
    {"<STYLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, true, true, html},
    {"<TITLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, true, true, html},
    {"<B"sv, "\xFF\xDF"sv, true, true, html},
    {"<BODY"sv, "\xFF\xDF\xDF\xDF\xDF"sv, true, true, html},
    {"<BR"sv, "\xFF\xDF\xDF"sv, true, true, html},
    {"<P"sv, "\xFF\xDF"sv, true, true, html},
    {"<!--"sv, {}, true, true, html},
    {"<?xml"sv, {}, true, false, "text/xml; charset=utf-8"sv},
    {"%PDF-"sv, {}, false, false, "application/pdf"sv},

    {"%!PS-Adobe-"sv, {}, false, false, "application/postscript"sv},
    {"\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, false, false, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, false, false, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, false, false, text},

    {"\0\0\1\0"sv, {}, false, false, "image/x-icon"sv},
    {"\0\0\2\0"sv, {}, false, false, "image/x-icon"sv},
    {"BM"sv, {}, false, false, "image/bmp"sv},
    {"GIF87a"sv, {}, false, false, "image/gif"sv},
    {"GIF89a"sv, {}, false, false, "image/gif"sv},
    {"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, false, "image/webp"sv},
    {"\x89PNG\r\n\x1A\n"sv, {}, false, false, "image/png"sv},
    {"\xFF\xD8\xFF"sv, {}, false, false, "image/jpeg"sv},

    {"FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, false, false, "audio/aiff"sv},
    {"ID3"sv, {}, false, false, "audio/mpeg"sv},
    {"OggS\0"sv, {}, false, false, "application/ogg"sv},
    {"MThd\0\0\0\6"sv, {}, false, false, "audio/midi"sv},
    {"RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, false, false, "video/avi"sv},
    {"RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, false, false, "audio/wave"sv},
};

// Fonts and archives come after the mp4 and webm rules, so that a video with "LP" at
// offset 34 is not taken for Embedded OpenType.
constexpr sig late_sigs[] = {
    {eot_pat, eot_mask, false, false, "application/vnd.ms-fontobject"sv},
    {"\0\1\0\0"sv, {}, false, false, "font/ttf"sv},
    {"OTTO"sv, {}, false, false, "font/otf"sv},
    {"ttcf"sv, {}, false, false, "font/collection"sv},
    {"wOFF"sv, {}, false, false, "font/woff"sv},
    {"wOF2"sv, {}, false, false, "font/woff2"sv},

    {"\x1F\x8B\x08"sv, {}, false, false, "application/x-gzip"sv},
    {"PK\3\4"sv, {}, false, false, "application/zip"sv},
    // The standard's table has "Rar " here; RAR archives begin with "Rar!" (versions 4 and 5).
    {"Rar!\x1A\x07\0"sv, {}, false, false, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\1\0"sv, {}, false, false, "application/x-rar-compressed"sv},
};

constexpr unsigned char u8(char c) {
    return static_cast<unsigned char>(c);
}

// Each mask covers its whole pattern and leaves every pattern byte as it is; otherwise an
// entry could never match.
constexpr bool check(std::span<const sig> table) {
    return std::ranges::all_of(table, [](const sig& s) {
        if (s.mask.empty()) return true;
        if (s.mask.size() != s.pat.size()) return false;
        for (std::size_t i = 0; i < s.pat.size(); ++i)
            if ((u8(s.pat[i]) & u8(s.mask[i])) != u8(s.pat[i])) return false;
        return true;
    });
}
static_assert(check(sigs) && check(late_sigs));

bool match(const sig& s, std::string_view in) {
    if (s.ws) in.remove_prefix(std::min(in.find_first_not_of("\t\n\f\r "), in.size()));
    if (in.size() < s.pat.size() + (s.tag ? 1 : 0)) return false;
    for (std::size_t i = 0; i < s.pat.size(); ++i) {
        unsigned char m = s.mask.empty() ? 0xFF : u8(s.mask[i]);
        if ((u8(in[i]) & m) != u8(s.pat[i])) return false;
    }
    return !s.tag || in[s.pat.size()] == ' ' || in[s.pat.size()] == '>';
}

// The type of the first entry of `table` that matches, or nothing.
std::string_view find_sig(std::span<const sig> table, std::string_view in) {
    for (const auto& s : table)
        if (match(s, in)) return s.type;
    return {};
}

// An ISO media file opens with an "ftyp" box whose major brand or one of whose compatible
// brands (after the 4-byte minor version) begins with "mp4".
bool is_mp4(std::string_view in) {
    if (in.size() < 12) return false;
    std::size_t box = 0;
    for (std::size_t i = 0; i < 4; ++i) box = box << 8 | u8(in[i]);
    if (in.size() < box || box % 4 != 0 || in.substr(4, 4) != "ftyp") return false;
    if (in.substr(8, 3) == "mp4") return true;
    for (std::size_t i = 16; i < box; i += 4)
        if (in.substr(i, 3) == "mp4") return true;
    return false;
}

// WebM is an EBML document whose DocType element (ID 0x42 0x82), found within the first
// 38 bytes, holds "webm", possibly after zero padding. Other EBML, such as Matroska, is not.
bool is_webm(std::string_view in) {
    if (!in.starts_with("\x1A\x45\xDF\xA3"sv)) return false;
    for (std::size_t i = 4; i + 1 < in.size() && i < 38; ++i) {
        if (in[i] != '\x42' || in[i + 1] != '\x82') continue;
        i += 2;
        if (i >= in.size()) return false;
        // The element's size is a variable-length integer: one byte more than the leading
        // zero bits of its first byte, at most 8 bytes.
        std::size_t n = 1;
        while (n < 8 && (u8(in[i]) & (0x80 >> (n - 1))) == 0) ++n;
        i += n;
        auto value = in.substr(std::min(i, in.size()));
        value.remove_prefix(std::min(value.find_first_not_of('\0'), value.size()));
        if (value.starts_with("webm"sv)) return true;
    }
    return false;
}

bool has_binary(std::string_view in) {
    return std::ranges::any_of(in, [](char ch) {
        unsigned char c = u8(ch);
        return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
    });
}

}  // namespace

std::string_view sniff_content_type(std::string_view head) {
    auto in = head.substr(0, sniff_length);
    if (auto t = find_sig(sigs, in); !t.empty()) return t;
    if (is_mp4(in)) return "video/mp4"sv;
    if (is_webm(in)) return "video/webm"sv;
    // MPEG audio without an ID3 tag is not recognised: its rule decodes two frame headers
    // against the MPEG bit-rate and sample-rate tables, more code than all the other rules.
    if (auto t = find_sig(late_sigs, in); !t.empty()) return t;
    return has_binary(in) ? "application/octet-stream"sv : text;
}

}  // namespace http
