// Table of cases for ASCII case folding: pairs of strings in, whether they compare equal out.
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string_view>

namespace {

using namespace std::string_view_literals;

TEST(equal_fold, folds_ascii_letters_only) {
    struct row {
        std::string_view a, b;
        bool equal;
    };
    const row rows[] = {
        {"", "", true},
        {"Content-Length", "content-length", true},
        {"TRANSFER-ENCODING", "transfer-encoding", true},
        {"cHuNkEd", "ChUnKeD", true},
        {"A-Z", "a-z", true},
        // Lengths differ, one a prefix of the other.
        {"chunked", "chunked ", false},
        {"", "x", false},
        {"Host", "Hos", false},
        // Bytes 32 apart that are not a letter and its other case: '@' and '`', '[' and '{', '^' and '~',
        // digits and their control bytes, Latin-1 letters.
        {"@", "`", false},
        {"[", "{", false},
        {"^", "~", false},
        {"Content-Type\x10", "content-type0", false},
        {"\xC0", "\xE0", false},
        // A NUL inside is compared like any other byte.
        {"a\0b"sv, "A\0B"sv, true},
        {"a\0b"sv, "a\0c"sv, false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(core::equal_fold(r.a, r.b), r.equal) << '"' << r.a << "\" vs \"" << r.b << '"';
        EXPECT_EQ(core::equal_fold(r.b, r.a), r.equal) << '"' << r.b << "\" vs \"" << r.a << '"';
    }
}

// Every byte against the C library in the "C" locale, which lower-cases A to Z and nothing else.
TEST(ascii_lower, agrees_with_the_c_locale) {
    for (int c = 0; c < 256; ++c) EXPECT_EQ(core::ascii_lower(char(c)), char(std::tolower(c))) << c;
}

}  // namespace
