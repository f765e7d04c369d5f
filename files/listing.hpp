// Directory listings: the entries of an open directory, sorted by name, as an HTML link list.
#pragma once
#include "files/layer.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace files {

// Appends the listing line of one entry, "<a href=\"TARGET\">TEXT</a>" and a line feed, where the
// display name is the entry's name with a slash after a directory's.
void append_listing_line(std::string& out, std::string_view name, bool is_directory);

// The entries of a directory being listed: buffers the caller keeps to reuse them.
struct listing_entries {
    struct entry {
        // The name's first eight bytes as one big-endian number, zeros after a shorter name: names
        // hold no NUL, so comparing these orders most names as their bytes do, without a call.
        std::uint64_t prefix;
        std::uint32_t offset;  // into `names`
        std::uint32_t length;
        bool is_directory;
    };
    std::string names;
    std::vector<entry> entries;
};

// Reads the entries of the directory freshly opened as `dir_fd` (its read position moves to the
// end) into `scratch` and writes the whole listing into `out`. False when the directory cannot be read.
bool render_listing(int dir_fd, listing_entries& scratch, std::string& out);

}  // namespace files
