// Reads what a handler recorded in a response writer: its header fields and its in-memory body.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/response.hpp"

namespace recorded {

// The first value of the field `name` as the handler set it, or `absent`. A length set as a number
// reads as the "Content-Length" it is sent as.
inline std::string field(const http::response_writer& w, std::string_view name, std::string_view absent = "<absent>") {
    if (name == "Content-Length" && w.content_length()) return std::to_string(*w.content_length());
    auto v = w.header().get(name);
    return std::string(v ? *v : absent);
}

inline bool has_field(const http::response_writer& w, std::string_view name) {
    return (name == "Content-Length" && w.content_length()) || w.header().has(name);
}

// The body, which must be made of bytes held in memory.
inline std::string body(const http::response_writer& w) {
    std::string out;
    for (const http::body_segment& s : w.segments()) {
        EXPECT_EQ(s.kind, http::body_segment::bytes);
        out += w.bytes(s);
    }
    return out;
}

}  // namespace recorded
