// Response header fields: canonical names, set replaces every value, del removes every value.
#pragma once
#include "http/layer.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen upper-case,
// the rest lower-case. A name holding a byte that is not a token character is left as it is.
void canonicalize_header_name(char* name, std::size_t size);

// The names this server writes itself. Naming a field by one of these spares looking its name up.
enum class known_field : std::uint8_t {
    other,  // a name that is not one of them
    accept_ranges,
    cache_control,
    connection,
    content_length,
    content_range,
    content_type,
    date,
    expires,
    last_modified,
    location,
    pragma,
    transfer_encoding,
    x_content_type_options,
};

// The known names in canonical form, in the order of known_field.
inline constexpr std::string_view known_field_names[] = {
    "",
    "Accept-Ranges", "Cache-Control", "Connection", "Content-Length", "Content-Range", "Content-Type", "Date",
    "Expires", "Last-Modified", "Location", "Pragma", "Transfer-Encoding", "X-Content-Type-Options",
};
static_assert(std::size(known_field_names) == std::size_t(known_field::x_content_type_options) + 1);

// The canonical spelling of a known name.
constexpr std::string_view known_field_name(known_field f) { return known_field_names[std::size_t(f)]; }

// Whether `value` holds a CR, LF or NUL. A word at a time first: most values hold no byte below
// 14 at all, which one test per eight bytes shows.
inline bool has_line_break(std::string_view value) {
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    const char* p = value.data();
    std::size_t n = value.size();
    std::uint64_t low = 0;  // the high bit of a byte set where a byte below 14 may be
    auto word = [&](const char* at) {
        std::uint64_t w;
        std::memcpy(&w, at, 8);
        low |= (w - ones * 14) & ~w & highs;
    };
    if (n >= 8) {
        for (; n >= 8; p += 8, n -= 8) word(p);
        if (n > 0) word(p + n - 8);  // the last eight bytes, overlapping the words before
    } else {
        for (; n > 0; ++p, --n) low |= static_cast<unsigned char>(*p) < 14;
    }
    if (!low) return false;
    for (char c : value)
        if (c == '\r' || c == '\n' || c == '\0') return true;
    return false;
}


// Fields are kept in the order they were added, laid out one after the other as the header lines
// they become, so that writing a head copies them all at once; a reused map allocates nothing.
class header_map {
public:
    struct field {
        std::string_view name;
        std::string_view value;
        std::string_view line;  // "Name: value" CR LF
        bool has_line_break;    // the value holds a CR, LF or NUL, which the line must not carry as it is
    };

    void set(std::string_view name, std::string_view value);
    void set(known_field name, std::string_view value) {
        if (has(name)) remove(known_field_name(name), name);
        append_known(name, value);
    }
    void add(std::string_view name, std::string_view value);
    void del(std::string_view name);
    void del(known_field name) {
        if (has(name)) remove(known_field_name(name), name);
    }
    // The first value of `name`.
    std::optional<std::string_view> get(std::string_view name) const;
    std::optional<std::string_view> get(known_field name) const;
    bool has(std::string_view name) const { return find(name) < entries_.size(); }
    bool has(known_field name) const { return known_present_ & bit(name); }
    void clear();

    std::size_t size() const { return entries_.size(); }
    field operator[](std::size_t i) const;

    // Every field's line, in order.
    std::string_view lines() const { return {text_.get(), size_}; }
    // Whether some value holds a CR, LF or NUL.
    bool any_line_break() const { return line_breaks_ > 0; }

private:
    struct entry {
        std::size_t at;  // where the line starts in text_
        std::size_t name_size;
        std::size_t value_size;
        bool has_line_break;
        known_field known;
    };
    std::size_t find(std::string_view name) const;
    void append(std::string_view name, std::string_view value, known_field known);
    // Inline, so that a name and a value known where it is called are copied without calls.
    void append_known(known_field known, std::string_view value) {
        append_line(known_field_name(known), value, known);
        known_present_ |= bit(known);
    }
    void append_line(std::string_view name, std::string_view value, known_field known) {
        std::size_t size = name.size() + value.size() + 4;
        if (capacity_ - size_ < size) reserve_more(size);
        entry e{size_, name.size(), value.size(), has_line_break(value), known};
        line_breaks_ += e.has_line_break;
        char* line = text_.get() + size_;
        size_ += size;
        std::memcpy(line, name.data(), name.size());
        line += name.size();
        *line++ = ':';
        *line++ = ' ';
        std::memcpy(line, value.data(), value.size());
        line += value.size();
        *line++ = '\r';
        *line = '\n';
        entries_.push_back(e);
    }
    void remove(std::string_view name, known_field known);
    bool names_match(const entry& e, std::string_view name, known_field known) const;
    std::string_view name_of(const entry& e) const { return {text_.get() + e.at, e.name_size}; }
    // Room for `more` bytes after the lines.
    void reserve_more(std::size_t more);

    // Bit k set: a field with the known name numbered k is present (bit 0 stands for every other name).
    static constexpr std::uint32_t bit(known_field known) { return std::uint32_t(1) << unsigned(known); }
    // A known name that no field has: there is nothing to look through for it.
    bool known_absent(known_field known) const {
        return known != known_field::other && !(known_present_ & bit(known));
    }

    // The lines of the fields present, in order: `size_` bytes of `capacity_`. Kept by hand, since
    // a string would clear each byte it grows by before the line is copied over it.
    std::unique_ptr<char[]> text_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::vector<entry> entries_;
    std::uint32_t known_present_ = 0;
    std::uint32_t line_breaks_ = 0;  // fields whose value holds a line break
};

}  // namespace http
