// The fixed content-type table: a file's type from the extension of its relative path.
#include "files/content_type.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace files {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> table{{
    {"css", "text/css"},
    {"gif", "image/gif"},
    {"jpe", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"js", "application/javascript"},
    {"png", "image/png"},
    {"swf", "application/x-shockwave-flash"},
    {"xml", "text/xml"},
    {"html", "text/html"},
}};

// Lower-cases `ext` into `out` as Unicode simple case mapping would, as far as the table can tell:
// ASCII letters, plus the two non-ASCII letters whose lower case is ASCII (U+0130 to "i", the
// Kelvin sign U+212A to "k"). Returns false when the result would hold any other non-ASCII
// character, which no table entry does; an extension longer than any entry fails as well.
bool fold(std::string_view ext, char (&out)[4], std::size_t& length) {
    length = 0;
    for (std::size_t i = 0; i < ext.size();) {
        unsigned char c = ext[i];
        char folded;
        if (c < 0x80) {
            folded = c >= 'A' && c <= 'Z' ? char(c + 32) : char(c);
            i += 1;
        } else if (ext.substr(i, 2) == "\xC4\xB0") {
            folded = 'i';
            i += 2;
        } else if (ext.substr(i, 3) == "\xE2\x84\xAA") {
            folded = 'k';
            i += 3;
        } else {
            return false;
        }
        if (length == sizeof out) return false;
        out[length++] = folded;
    }
    return true;
}

// An extension of at most four bytes as one number, its first byte highest.
constexpr std::uint32_t packed(std::string_view extension) {
    std::uint32_t key = 0;
    for (char c : extension) key = key << 8 | static_cast<unsigned char>(c);
    return key;
}

struct packed_extension {
    std::uint32_t key;
    std::size_t length;
};

constexpr auto packed_table = [] {
    std::array<std::pair<packed_extension, std::string_view>, table.size()> out{};
    for (std::size_t i = 0; i < table.size(); ++i)
        out[i] = {{packed(table[i].first), table[i].first.size()}, table[i].second};
    return out;
}();

}  // namespace

std::string_view content_type_for(std::string_view relative_path) {
    std::size_t dot = relative_path.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? relative_path : relative_path.substr(dot + 1);
    char folded[4];
    std::size_t length;
    if (fold(ext, folded, length)) {
        // The extensions are two to four letters: the folded bytes as one number find the entry.
        std::uint32_t key = 0;
        for (std::size_t i = 0; i < length; ++i) key = key << 8 | static_cast<unsigned char>(folded[i]);
        for (const auto& [extension, type] : packed_table)
            if (extension.key == key && extension.length == length) return type;
    }
    return "text/plain";
}

}  // namespace files
