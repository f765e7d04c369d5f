// Content sniffing after the WHATWG MIME Sniffing standard, for responses that set no Content-Type.
#pragma once
#include "http/layer.hpp"

#include <string_view>

namespace http {

// At most this many leading bytes of a body decide its sniffed type.
inline constexpr std::size_t sniff_length = 512;

// The sniffed type of a body that starts with `head` (only its first sniff_length bytes are looked at).
// An empty body gives "text/plain; charset=utf-8". The result points to static storage.
std::string_view sniff_content_type(std::string_view head);

}  // namespace http
