// Response header fields: canonical names, set replaces every value, del removes every value.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen upper-case,
// the rest lower-case. A name holding a byte that is not a token character is left as it is.
void canonicalize_header_name(std::string& name);

// ASCII case-insensitive equality of two strings of the same length.
bool equal_fold_same_size(std::string_view a, std::string_view b);

// ASCII case-insensitive equality, as header names compare.
inline bool equal_fold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && equal_fold_same_size(a, b);
}

class header_map {
public:
    struct field {
        std::string name;
        std::string value;
    };

    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void del(std::string_view name);
    // The first value of `name`, or null.
    const std::string* get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name) != nullptr; }
    void clear() { size_ = 0; }

    std::span<const field> fields() const { return {fields_.data(), size_}; }

private:
    // Fields past size_ are spares whose strings keep their capacity, so a reused map allocates nothing.
    std::vector<field> fields_;
    std::size_t size_ = 0;
};

}  // namespace http
