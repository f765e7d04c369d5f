// Directory listings: the entries of an open directory, sorted by name, as an HTML link list.
#pragma once

#include <string>
#include <string_view>

namespace http {

// Appends the listing line of one entry, "<a href=\"TARGET\">TEXT</a>" and a line feed, where the
// display name is the entry's name with a slash after a directory's.
void append_listing_line(std::string& out, std::string_view name, bool is_directory);

// Reads the entries of the directory freshly opened as `dir_fd` (its read position moves to the
// end) and writes the whole listing into `out`. False when the directory cannot be read.
bool render_listing(int dir_fd, std::string& out);

}  // namespace http
