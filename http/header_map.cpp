// Response header fields: canonical names, set replaces every value, del removes every value.
#include "http/header_map.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "http/token.hpp"

namespace http {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

// What canonical form asks of each byte: not a token byte, any other token byte, or a letter.
enum name_class : unsigned char { not_token, other_token, lower_letter, upper_letter };
constexpr auto name_classes = [] {
    std::array<name_class, 256> table{};
    for (int c = 0; c < 256; ++c)
        if (token_chars[c])
            table[c] = c >= 'a' && c <= 'z' ? lower_letter : c >= 'A' && c <= 'Z' ? upper_letter : other_token;
    return table;
}();

// The names this server writes itself, in canonical form: recognising them spares the usual
// fields canonicalisation and case-folded comparisons.
constexpr std::string_view known_names[] = {
    "",  // not one of them
    "Accept-Ranges", "Cache-Control", "Connection", "Content-Length", "Content-Range", "Content-Type", "Date",
    "Expires", "Last-Modified", "Location", "Pragma", "Transfer-Encoding", "X-Content-Type-Options",
};

static_assert(std::size(known_names) <= 32, "every known name has a bit of header_map's presence mask");

std::uint8_t known_name(std::string_view name) {
    for (std::uint8_t i = 1; i < std::size(known_names); ++i) {
        std::string_view known = known_names[i];
        if (known.size() == name.size() && known[0] == name[0] && known == name) return i;
    }
    return 0;
}

}  // namespace

void canonicalize_header_name(char* name, std::size_t size) {
    // One pass decides: a name with a non-token byte stays as it is, and so does one already in
    // canonical form (every name this server sets); only the rest are rewritten.
    bool start = true, canonical = true, token = true;
    for (std::size_t i = 0; i < size; ++i) {
        name_class k = name_classes[static_cast<unsigned char>(name[i])];
        token &= k != not_token;
        canonical &= k != (start ? lower_letter : upper_letter);
        start = name[i] == '-';
    }
    if (canonical || !token) return;
    start = true;
    for (std::size_t i = 0; i < size; ++i) {
        name[i] = start ? upper(name[i]) : core::ascii_lower(name[i]);
        start = name[i] == '-';
    }
}

void header_map::set(std::string_view name, std::string_view value) {
    std::uint8_t known = known_name(name);
    remove(name, known);
    append(name, value, known);
}

void header_map::add(std::string_view name, std::string_view value) { append(name, value, known_name(name)); }

void header_map::del(std::string_view name) { remove(name, known_name(name)); }

void header_map::append(std::string_view name, std::string_view value, std::uint8_t known) {
    entry e{text_.size(), name.size(), value.size(), false, known};
    // A cheap test first (bytes up to CR include all three); the exact one only when it fires.
    unsigned char lowest = 0xff;
    for (char c : value) lowest = std::min(lowest, static_cast<unsigned char>(c));
    if (lowest <= '\r')
        for (char c : value) e.has_line_break |= c == '\r' || c == '\n' || c == '\0';
    text_.resize(e.at + name.size() + value.size() + 4);
    char* line = text_.data() + e.at;
    name.copy(line, name.size());
    if (!e.known) {
        // Written in another case, a known name is still that name.
        canonicalize_header_name(line, name.size());
        e.known = known_name({line, name.size()});
    }
    known_present_ |= bit(e.known);
    line += name.size();
    *line++ = ':';
    *line++ = ' ';
    line += value.copy(line, value.size());
    *line++ = '\r';
    *line = '\n';
    entries_.push_back(e);
}

bool header_map::names_match(const entry& e, std::string_view name, std::uint8_t known) const {
    // Every name is stored in canonical form, so a known name given exactly can only be stored
    // under its own number.
    return known ? e.known == known : core::equal_fold(name_of(e), name);
}

void header_map::remove(std::string_view name, std::uint8_t known) {
    if (known_absent(known)) return;  // the usual case when a field is set
    std::erase_if(entries_, [&](const entry& e) { return names_match(e, name, known); });
    known_present_ = 0;
    for (const entry& e : entries_) known_present_ |= bit(e.known);
}

std::size_t header_map::find(std::string_view name) const {
    std::uint8_t known = known_name(name);
    if (known_absent(known)) return entries_.size();
    std::size_t i = 0;
    while (i < entries_.size() && !names_match(entries_[i], name, known)) ++i;
    return i;
}

std::optional<std::string_view> header_map::get(std::string_view name) const {
    std::size_t i = find(name);
    if (i == entries_.size()) return std::nullopt;
    return (*this)[i].value;
}

void header_map::clear() {
    text_.clear();
    entries_.clear();
    known_present_ = 0;
}

header_map::field header_map::operator[](std::size_t i) const {
    const entry& e = entries_[i];
    const char* line = text_.data() + e.at;
    return {{line, e.name_size},
            {line + e.name_size + 2, e.value_size},
            {line, e.name_size + e.value_size + 4},
            e.has_line_break};
}

}  // namespace http
