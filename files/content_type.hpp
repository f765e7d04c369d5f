// The fixed content-type table: a file's type from the extension of its relative path.
#pragma once
#include "files/layer.hpp"

#include <string_view>

namespace files {

// The extension is the text after the last dot of the whole path (directory names included, a
// trailing slash kept), or the whole path when it has no dot; it is compared after Unicode simple
// lower-casing. Ten extensions are known; every other gives "text/plain".
std::string_view content_type_for(std::string_view relative_path);

}  // namespace files
