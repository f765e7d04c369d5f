// Buffers of file delivery, reused from request to request by the thread that serves them, and the one way it opens files.
#include "files/file_buffers.hpp"

#include <fcntl.h>

#include <cerrno>

#include "core/retired_files.hpp"
#include "files/opened_ahead.hpp"

namespace files {

opened_target file_buffers::open(const std::string& path) {
    opened_target target;
    if (ahead && ahead->take(path, target.file, target.error, target.status)) return target;
    target.file = core::open_reclaiming(AT_FDCWD, path.c_str(), file_open_flags);
    if (!target.file) target.error = errno;
    return target;
}

}  // namespace files
