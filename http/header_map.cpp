// Response header fields: canonical names, set replaces every value, del removes every value.
#include "http/header_map.hpp"

#include "http/token.hpp"

namespace http {

namespace {
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }
}  // namespace

void canonicalize_header_name(std::string& name) {
    // One pass decides: a name with a non-token byte stays as it is, and so does one already in
    // canonical form (every name this server sets); only the rest are rewritten.
    bool start = true, canonical = true;
    for (char c : name) {
        if (!is_token_char(c)) return;
        canonical &= c == (start ? upper(c) : lower(c));
        start = c == '-';
    }
    if (canonical) return;
    start = true;
    for (char& c : name) {
        c = start ? upper(c) : lower(c);
        start = c == '-';
    }
}

bool equal_fold_same_size(std::string_view a, std::string_view b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

void header_map::set(std::string_view name, std::string_view value) {
    del(name);
    add(name, value);
}

void header_map::add(std::string_view name, std::string_view value) {
    if (size_ == fields_.size()) fields_.emplace_back();
    field& f = fields_[size_++];
    f.name.assign(name);
    canonicalize_header_name(f.name);
    f.value.assign(value);
}

void header_map::del(std::string_view name) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size_; ++i) {
        if (equal_fold(fields_[i].name, name)) continue;
        if (kept != i) std::swap(fields_[kept], fields_[i]);
        ++kept;
    }
    size_ = kept;
}

const std::string* header_map::get(std::string_view name) const {
    for (std::size_t i = 0; i < size_; ++i)
        if (equal_fold(fields_[i].name, name)) return &fields_[i].value;
    return nullptr;
}

}  // namespace http
