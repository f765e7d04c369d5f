// What delivery needs of an open file's metadata: its type, size and modification time.
#pragma once
#include "files/layer.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

namespace files {

struct file_status {
    mode_t mode = 0;
    std::int64_t size = 0;
    timespec modified{};
};

// The metadata of the file open as `fd`, as it is now; false (errno set) when it cannot be read.
inline bool read_status(int fd, file_status& status) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    status = {st.st_mode, st.st_size, st.st_mtim};
    return true;
}

}  // namespace files
