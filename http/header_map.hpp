// Response header fields: canonical names, set replaces every value, del removes every value.
#pragma once
#include "http/layer.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen upper-case,
// the rest lower-case. A name holding a byte that is not a token character is left as it is.
void canonicalize_header_name(char* name, std::size_t size);

// Fields are kept in the order they were added, each already laid out as its header line, so that
// writing the head is a copy per field; a reused map allocates nothing.
class header_map {
public:
    struct field {
        std::string_view name;
        std::string_view value;
        std::string_view line;  // "Name: value" CR LF
        bool has_line_break;    // the value holds a CR, LF or NUL, which the line must not carry as it is
    };

    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void del(std::string_view name);
    // The first value of `name`.
    std::optional<std::string_view> get(std::string_view name) const;
    bool has(std::string_view name) const { return find(name) < entries_.size(); }
    void clear();

    std::size_t size() const { return entries_.size(); }
    field operator[](std::size_t i) const;

private:
    struct entry {
        std::size_t at;  // where the line starts in text_
        std::size_t name_size;
        std::size_t value_size;
        bool has_line_break;
        std::uint8_t known;  // the name's place among the names this server writes, or 0
    };
    std::size_t find(std::string_view name) const;
    // `known` is the name's place among the server's own names, as known_name gives it.
    void append(std::string_view name, std::string_view value, std::uint8_t known);
    void remove(std::string_view name, std::uint8_t known);
    bool names_match(const entry& e, std::string_view name, std::uint8_t known) const;
    std::string_view name_of(const entry& e) const { return {text_.data() + e.at, e.name_size}; }

    // Bit k set: a field with the known name numbered k is present (bit 0 stands for every other name).
    static constexpr std::uint32_t bit(std::uint8_t known) { return std::uint32_t(1) << known; }
    // A known name that no field has: there is nothing to look through for it.
    bool known_absent(std::uint8_t known) const { return known && !(known_present_ & bit(known)); }

    // The lines of the fields, and of removed ones until the next clear.
    std::string text_;
    std::vector<entry> entries_;
    std::uint32_t known_present_ = 0;
};

}  // namespace http
