// Response header fields: canonical names, set replaces every value, del removes every value.
#include "http/header_map.hpp"

#include <algorithm>
#include <array>
#include <cstring>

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

static_assert(std::size(known_field_names) <= 32, "every known name has a bit of header_map's presence mask");

// The known field spelled exactly `name`, or other. The length leaves one or a few candidates.
known_field known_name(std::string_view name) {
    auto is = [&](known_field f) { return name == known_field_names[std::size_t(f)] ? f : known_field::other; };
    switch (name.size()) {
    case 4: return is(known_field::date);
    case 6: return is(known_field::pragma);
    case 7: return is(known_field::expires);
    case 8: return is(known_field::location);
    case 10: return is(known_field::connection);
    case 12: return is(known_field::content_type);
    case 13:
        switch (name[0]) {
        case 'A': return is(known_field::accept_ranges);
        case 'L': return is(known_field::last_modified);
        case 'C': return name[2] == 'c' ? is(known_field::cache_control) : is(known_field::content_range);
        default: return known_field::other;
        }
    case 14: return is(known_field::content_length);
    case 17: return is(known_field::transfer_encoding);
    case 22: return is(known_field::x_content_type_options);
    default: return known_field::other;
    }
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
    known_field known = known_name(name);
    remove(name, known);
    append(name, value, known);
}

void header_map::add(std::string_view name, std::string_view value) { append(name, value, known_name(name)); }

void header_map::del(std::string_view name) { remove(name, known_name(name)); }

void header_map::reserve_more(std::size_t more) {
    if (capacity_ - size_ >= more) return;
    std::size_t capacity = std::max(size_ + more, 2 * capacity_ + 256);
    std::unique_ptr<char[]> text(new char[capacity]);
    if (size_ > 0) std::memcpy(text.get(), text_.get(), size_);
    text_ = std::move(text);
    capacity_ = capacity;
}

void header_map::append(std::string_view name, std::string_view value, known_field known) {
    if (known != known_field::other) {
        append_known(known, value);
        return;
    }
    append_line(name, value, known);
    // Written in another case, a known name is still that name.
    entry& e = entries_.back();
    char* line = text_.get() + e.at;
    canonicalize_header_name(line, name.size());
    e.known = known_name({line, name.size()});
    known_present_ |= bit(e.known);
}

bool header_map::names_match(const entry& e, std::string_view name, known_field known) const {
    // Every name is stored in canonical form, so a known name given exactly can only be stored
    // under its own number.
    return known != known_field::other ? e.known == known : core::equal_fold(name_of(e), name);
}

void header_map::remove(std::string_view name, known_field known) {
    if (known_absent(known)) return;  // the usual case when a field is set
    // The lines that stay close up, in order.
    std::size_t kept = 0, to = 0;
    known_present_ = 0;
    line_breaks_ = 0;
    for (const entry& e : entries_) {
        if (names_match(e, name, known)) continue;
        std::size_t size = e.name_size + e.value_size + 4;
        if (to != e.at) std::memmove(text_.get() + to, text_.get() + e.at, size);
        entries_[kept] = e;
        entries_[kept++].at = to;
        to += size;
        known_present_ |= bit(e.known);
        line_breaks_ += e.has_line_break;
    }
    entries_.resize(kept);
    size_ = to;
}

std::size_t header_map::find(std::string_view name) const {
    known_field known = known_name(name);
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

std::optional<std::string_view> header_map::get(known_field name) const {
    if (!has(name)) return std::nullopt;
    for (const entry& e : entries_)
        if (e.known == name) return std::string_view(text_.get() + e.at + e.name_size + 2, e.value_size);
    return std::nullopt;
}

void header_map::clear() {
    size_ = 0;
    entries_.clear();
    known_present_ = 0;
    line_breaks_ = 0;
}

header_map::field header_map::operator[](std::size_t i) const {
    const entry& e = entries_[i];
    const char* line = text_.get() + e.at;
    return {{line, e.name_size},
            {line + e.name_size + 2, e.value_size},
            {line, e.name_size + e.value_size + 4},
            e.has_line_break};
}

}  // namespace http
