// What a kernel ring shares with this process: its submission and completion rings and its submission entries, mapped once.
#pragma once
#include "net/layer.hpp"

#include <cstddef>

struct io_uring_params;
struct io_uring_sqe;
struct io_uring_cqe;

namespace net {

class ring_mapping {
public:
    ring_mapping() = default;
    ~ring_mapping();
    ring_mapping(const ring_mapping&) = delete;
    ring_mapping& operator=(const ring_mapping&) = delete;

    // Maps the rings io_uring_setup gave `ring` with `params`; false where that fails, or where the
    // kernel cannot map both rings at once or keeps no completion that overflows (before 5.5).
    bool map(int ring, const io_uring_params& params);

    io_uring_sqe* sqes = nullptr;
    unsigned sq_entries = 0;
    unsigned sq_mask = 0;
    unsigned* sq_head = nullptr;
    unsigned* sq_tail = nullptr;
    unsigned* sq_array = nullptr;
    io_uring_cqe* cqes = nullptr;
    unsigned cq_mask = 0;
    unsigned* cq_head = nullptr;
    unsigned* cq_tail = nullptr;

private:
    void* rings_ = nullptr;
    std::size_t rings_size_ = 0;
    std::size_t sqes_size_ = 0;
};

// Whether the kernel behind `ring` has the operation `opcode`; false where it cannot say (before 5.6).
bool ring_has_operation(int ring, unsigned opcode);

}  // namespace net
