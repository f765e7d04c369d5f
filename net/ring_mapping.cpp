// What a kernel ring shares with this process: its submission and completion rings and its submission entries, mapped once.
#include "net/ring_mapping.hpp"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace net {

namespace {

// Offsets from the kernel count bytes from the start of the mapping, so the step is taken on a
// char pointer before the cast.
template <typename T>
T* at(void* base, unsigned offset) {
    return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}

}  // namespace

bool ring_mapping::map(int ring, const io_uring_params& params) {
    // Without the single mapping, the completion ring's offsets could not be applied to the
    // submission ring's base, as they are below.
    constexpr unsigned needed = IORING_FEAT_SINGLE_MMAP | IORING_FEAT_NODROP;
    if ((params.features & needed) != needed) return false;
    // The one mapping must reach the end of whichever part ends last: with 512 completions of 16
    // bytes from offset 64 (end 8256) and 256 indexes of 4 bytes from 8256 (end 9280), 9280 bytes
    // are mapped.
    rings_size_ = std::max<std::size_t>(params.sq_off.array + params.sq_entries * sizeof(unsigned),
                                        params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe));
    void* rings = ::mmap(nullptr, rings_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring,
                         IORING_OFF_SQ_RING);
    if (rings == MAP_FAILED) return false;
    // Stored before the second mmap, so that the destructor unmaps the rings if that one fails.
    rings_ = rings;
    sqes_size_ = params.sq_entries * sizeof(io_uring_sqe);
    void* entries = ::mmap(nullptr, sqes_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring,
                           IORING_OFF_SQES);
    if (entries == MAP_FAILED) return false;
    sqes = static_cast<io_uring_sqe*>(entries);
    sq_entries = params.sq_entries;
    // The masks stay fixed for the ring's life and are copied; heads and tails move, so pointers
    // into the shared memory are kept.
    sq_mask = *at<unsigned>(rings, params.sq_off.ring_mask);
    sq_head = at<unsigned>(rings, params.sq_off.head);
    sq_tail = at<unsigned>(rings, params.sq_off.tail);
    sq_array = at<unsigned>(rings, params.sq_off.array);
    cqes = at<io_uring_cqe>(rings, params.cq_off.cqes);
    cq_mask = *at<unsigned>(rings, params.cq_off.ring_mask);
    cq_head = at<unsigned>(rings, params.cq_off.head);
    cq_tail = at<unsigned>(rings, params.cq_off.tail);
    return true;
}

// MAP_FAILED is never stored, so a null test is enough even after a map that failed halfway. The
// ring's descriptor is left open.
ring_mapping::~ring_mapping() {
    if (sqes) ::munmap(sqes, sqes_size_);
    if (rings_) ::munmap(rings_, rings_size_);
}

bool ring_has_operation(int ring, unsigned opcode) {
    constexpr unsigned probed = 256;
    // The vector zeroes the storage, which the kernel requires of a probe it is to fill in.
    std::vector<char> storage(sizeof(io_uring_probe) + probed * sizeof(io_uring_probe_op));
    auto* probe = reinterpret_cast<io_uring_probe*>(storage.data());
    if (::syscall(SYS_io_uring_register, ring, IORING_REGISTER_PROBE, probe, probed) != 0) return false;
    // The first test keeps the index inside the array: opcode 256 gives false without reading an
    // entry.
    return opcode < probed && probe->last_op >= opcode && (probe->ops[opcode].flags & IO_URING_OP_SUPPORTED);
}

}  // namespace net
