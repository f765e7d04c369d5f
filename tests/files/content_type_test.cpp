// Table of relative file paths and the content type the fixed extension table gives them.
#include "files/content_type.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

constexpr std::string_view plain = "text/plain";
constexpr std::string_view css = "text/css";
constexpr std::string_view gif = "image/gif";
constexpr std::string_view jpeg = "image/jpeg";
constexpr std::string_view js = "application/javascript";

struct type_case {
    std::string_view path;
    std::string_view want;
};

const type_case type_cases[] = {
    // The ten extensions.
    {"site.css", css},
    {"a.gif", gif},
    {"a.jpe", jpeg},
    {"a.jpg", jpeg},
    {"a.jpeg", jpeg},
    {"a.js", js},
    {"a.png", "image/png"},
    {"a.swf", "application/x-shockwave-flash"},
    {"a.xml", "text/xml"},
    {"a.html", "text/html"},
    {"css/site.css", css},

    // Everything else, near misses included.
    {"page.htm", plain},
    {"a.json", plain},
    {"a.svg", plain},
    {"a.ico", plain},
    {"a.txt", plain},
    {"a.cs", plain},
    {"a.cssx", plain},
    {"a.j", plain},
    {"a.jpegg", plain},
    {"a.htmlx", plain},
    {"a.xm", plain},
    {"a. css", plain},
    {"a.css ", plain},
    {"a.tar.gz", plain},
    {"a.css.txt", plain},
    {"a.txt.css", css},

    // Letter case.
    {"PHOTO.JPG", jpeg},
    {"a.Jpeg", jpeg},
    {"INDEX.HTML", "text/html"},
    {"x.Js", js},

    // The last dot of the whole path, or the whole path when it has none.
    {"css", css},
    {"CSS", css},
    {"js", js},
    {"sub/css", plain},
    {"img.old/logo", plain},
    {"img.old/app.js", js},
    {"name.", plain},
    {".css", css},
    {"dir/.gif", gif},
    {"site.css/", plain},
    {"docs/", plain},
    {"x.css", css},
    {"", plain},
    {".", plain},

    // Unicode simple lower-casing: capital I with dot above becomes i.
    {"x.G\xC4\xB0" "F", gif},
    {"x.\xC4\xB0", plain},
    // The Kelvin sign becomes k, which no extension holds.
    {"x.\xE2\x84\xAA", plain},
    {"x.j\xE2\x84\xAA", plain},
    // Non-ASCII letters that do not lower-case into ASCII: long s, dotless i, fullwidth letters, E acute.
    {"x.\xC5\xBFwf", plain},
    {"x.g\xC4\xB1" "f", plain},
    {"x.\xEF\xBC\xA3\xEF\xBC\xB3\xEF\xBC\xB3", plain},
    {"x.\xC3\x89", plain},
    // Invalid UTF-8.
    {"x.\xFF", plain},
    {"x.css\xFF", plain},
    {"x.G\xC4" "F", plain},
    {"x.\xC4", plain},
    {"x.\xE2\x84", plain},
    {"x.\xB0", plain},
};

TEST(content_type_for, table) {
    for (const type_case& c : type_cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(files::content_type_for(c.path), c.want);
    }
}

}  // namespace
