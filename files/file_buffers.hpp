// Buffers of file delivery, reused from request to request by the thread that serves them, and the one way it opens files.
#pragma once
#include "files/layer.hpp"

#include <fcntl.h>

#include <optional>
#include <string>

#include "core/unique_fd.hpp"
#include "files/file_status.hpp"
#include "files/listing.hpp"
#include "http/scratch.hpp"

namespace files {

class opened_ahead;

// How file delivery opens every path. O_NONBLOCK so that a named pipe in the tree cannot stall the
// thread in open.
constexpr int file_open_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// A path opened for reading, or why it could not be.
struct opened_target {
    core::unique_fd file;
    int error = 0;
    std::optional<file_status> status;  // the file's metadata, when it was read with the file's opening
};

// What file delivery's handlers are lent.
struct file_buffers : http::scratch_buffers {
    std::string opened_path;    // the path file delivery opens
    std::string listing;        // a directory listing being rendered
    listing_entries directory;  // the entries of that directory
    // The thread's round planner, which the thread's requests take files opened ahead from; none
    // where files are opened one call each.
    opened_ahead* ahead = nullptr;

    // Opens `path` (below the working directory) for the request being answered, as it is now.
    opened_target open(const std::string& path);
};

}  // namespace files
