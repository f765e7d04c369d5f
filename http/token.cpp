// Character classes of the HTTP grammar (RFC 7230 3.2.6) and comma-separated token lists.
#include "http/token.hpp"

#include "core/text.hpp"

namespace http {

bool is_token(std::string_view s) {
    // Names are short and almost always valid: no early exit, so the loop stays branch-free.
    bool token = !s.empty();
    for (char c : s) token &= is_token_char(c);
    return token;
}

namespace {

// Whether `test` holds for a member of the comma-separated list `value`, trimmed of optional
// white space; empty members are skipped (RFC 7230 7).
template <class Test>
bool any_member(std::string_view value, Test test) {
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        std::string_view item = core::trim(value.substr(0, comma));
        if (!item.empty() && test(item)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

bool has_token(std::string_view value, std::string_view token) {
    return any_member(value, [&](std::string_view item) { return core::equal_fold(item, token); });
}

bool has_token_other_than(std::string_view value, std::string_view token) {
    return any_member(value, [&](std::string_view item) { return !core::equal_fold(item, token); });
}

}  // namespace http
