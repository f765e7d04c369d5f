// URL paths: percent-decoding and -encoding, lexical cleaning, and HTML escaping of link text.
#pragma once
#include "http/layer.hpp"

#include <string>
#include <string_view>

namespace http {

// Decodes %XX escapes into `out`; false on a malformed escape (a stray %, a non-hex digit).
bool percent_decode(std::string_view in, std::string& out);

// Appends `in` with every byte percent-encoded (upper-case hex) except letters, digits and
// - _ . ~ $ & + , / : ; = @, the bytes that may stand in a URL path unencoded.
void append_path_escaped(std::string& out, std::string_view in);

// Appends the relative reference that names `path` below the URL it is resolved against: `path`
// escaped as above, after "./" when its first segment holds a colon, which would otherwise end a
// scheme (RFC 3986 4.2).
void append_relative_reference(std::string& out, std::string_view path);

// Appends `in` with & < > " ' written as the character references &amp; &lt; &gt; &#34; &#39;.
void append_html_escaped(std::string& out, std::string_view in);

// Whether `name` is written as it is both as a relative reference and as HTML text: no byte needs
// percent-encoding or a character reference, and no colon could make it read as a scheme.
bool is_plain_name(std::string_view name);

// Lexical cleaning of a slash-separated path: runs of slashes become one, "." segments go,
// ".." removes the segment before it (never climbing above a rooted path's root), and a trailing
// slash is dropped. An empty result is "." (or "/" for a rooted path). Writes into `out`.
void clean_path(std::string_view in, std::string& out);

// The router's form of a URL path: rooted, cleaned, and ending in a slash when `in` did.
void clean_url_path(std::string_view in, std::string& out);
// Whether `in` is a rooted path of names, with or without a final slash: clean_url_path gives
// such a path back as it is. (False says only that cleaning must tell.)
bool is_clean_url_path(std::string_view in);

}  // namespace http
