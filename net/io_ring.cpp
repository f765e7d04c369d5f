// A kernel submission ring that runs many non-blocking socket sends and receives, and file opens and reads, in one system call.
#include "net/io_ring.hpp"

#include <fcntl.h>
#include <linux/io_uring.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace net {

namespace {

// Enough for every socket one wait of the event loop reports.
constexpr unsigned ring_entries = 256;
// Files that one round opens once for several requests.
constexpr unsigned ring_file_slots = 64;
// IORING_OP_FIXED_FD_INSTALL (Linux 6.8), newer than the kernel headers this builds with.
constexpr std::uint8_t op_fixed_fd_install = 54;

int run_directly(const io_ring::operation& op) {
    ssize_t n = 0;
    switch (op.kind) {
    case io_ring::operation::send:
        n = ::send(op.fd, op.data, op.length, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
    case io_ring::operation::receive:
        n = ::recv(op.fd, op.data, op.length, MSG_DONTWAIT);
        break;
    case io_ring::operation::read:
        n = ::pread(op.fd, op.data, op.length, op.offset);
        break;
    case io_ring::operation::open:
        n = ::openat(op.fd, op.data, op.flags);
        break;
    case io_ring::operation::open_slot:
    case io_ring::operation::install:
    case io_ring::operation::close_slot:
        return -EOPNOTSUPP;  // the slots exist only inside the ring
    }
    return n < 0 ? -errno : int(n);
}

}  // namespace

std::unique_ptr<io_ring> io_ring::open() {
    io_uring_params params{};
    int fd = int(::syscall(SYS_io_uring_setup, ring_entries, &params));
    if (fd < 0) return nullptr;
    std::unique_ptr<io_ring> r(new io_ring());
    r->ring_.reset(fd);
    // Kernels that know IORING_FEAT_FAST_POLL (5.7) all have IORING_OP_SEND, IORING_OP_RECV, IORING_OP_READ
    // and IORING_OP_OPENAT; older ones keep to plain calls.
    if (!(params.features & IORING_FEAT_FAST_POLL) || !r->map_.map(fd, params)) return nullptr;
    r->file_slots_ = r->register_file_slots() ? ring_file_slots : 0;
    return r;
}

bool io_ring::register_file_slots() {
    if (!ring_has_operation(ring_.get(), op_fixed_fd_install)) return false;
    io_uring_rsrc_register files{};
    files.nr = ring_file_slots;
    files.flags = IORING_RSRC_REGISTER_SPARSE;
    return ::syscall(SYS_io_uring_register, ring_.get(), IORING_REGISTER_FILES2, &files, sizeof files) == 0;
}

long (*io_ring::enter)(int, unsigned, unsigned, unsigned) = [](int ring, unsigned to_submit, unsigned min_complete,
                                                              unsigned flags) {
    return ::syscall(SYS_io_uring_enter, ring, to_submit, min_complete, flags, nullptr, 0);
};

io_ring::~io_ring() = default;

void io_ring::run(std::span<const operation> operations, std::span<int> results) {
    std::size_t done = 0;
    while (done < operations.size() && !broken_) {
        std::size_t count = std::min<std::size_t>(map_.sq_entries, operations.size() - done);
        // A chain goes whole into one submission.
        if (done + count < operations.size())
            while (count > 0 && operations[done + count - 1].link != operation::unlinked) --count;
        if (count == 0) break;
        std::size_t taken = submit(operations.subspan(done, count), results.subspan(done, count));
        done += taken;
        if (taken < count) break;
    }
    bool cancelled = false;
    for (; done < operations.size(); ++done) {
        const operation& op = operations[done];
        int result = cancelled ? -ECANCELED : run_directly(op);
        results[done] = result;
        bool whole = result >= 0 && (op.kind != operation::read || std::size_t(result) == op.length);
        if (op.link == operation::unlinked) {
            cancelled = false;
        } else if (op.link == operation::if_whole && !whole) {
            cancelled = true;
        }
    }
}

std::size_t io_ring::submit(std::span<const operation> operations, std::span<int> results) {
    unsigned tail = *map_.sq_tail;
    for (std::size_t i = 0; i < operations.size(); ++i, ++tail) {
        const operation& op = operations[i];
        unsigned slot = tail & map_.sq_mask;
        io_uring_sqe& sqe = map_.sqes[slot];
        std::memset(&sqe, 0, sizeof sqe);
        sqe.fd = op.fd;
        sqe.addr = reinterpret_cast<std::uint64_t>(op.data);
        sqe.len = unsigned(op.length);
        // Non-blocking sockets: one without data or room answers at once, instead of the operation
        // waiting in the kernel on buffers the caller reuses as soon as this call returns.
        switch (op.kind) {
        case operation::send:
            sqe.opcode = IORING_OP_SEND;
            sqe.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
            break;
        case operation::receive:
            sqe.opcode = IORING_OP_RECV;
            sqe.msg_flags = MSG_DONTWAIT;
            break;
        case operation::read:
            sqe.opcode = IORING_OP_READ;
            sqe.off = std::uint64_t(op.offset);
            break;
        case operation::open:
            sqe.opcode = IORING_OP_OPENAT;
            sqe.open_flags = std::uint32_t(op.flags);
            sqe.len = 0;  // the mode, for a file created (never here)
            break;
        case operation::open_slot:
            sqe.opcode = IORING_OP_OPENAT;
            // A slot's file has no descriptor to close on exec; those installed from it do.
            sqe.open_flags = std::uint32_t(op.flags & ~O_CLOEXEC);
            sqe.len = 0;
            sqe.file_index = op.slot + 1;
            break;
        case operation::install:
            sqe.opcode = op_fixed_fd_install;
            sqe.fd = int(op.slot);
            sqe.flags = IOSQE_FIXED_FILE;
            sqe.addr = 0;
            sqe.len = 0;
            break;
        case operation::close_slot:
            sqe.opcode = IORING_OP_CLOSE;
            sqe.fd = 0;
            sqe.addr = 0;
            sqe.len = 0;
            sqe.file_index = op.slot + 1;
            break;
        }
        if (op.link == operation::always) sqe.flags |= IOSQE_IO_HARDLINK;
        if (op.link == operation::if_whole) sqe.flags |= IOSQE_IO_LINK;
        sqe.user_data = i;
        map_.sq_array[slot] = slot;
        results[i] = -EAGAIN;
    }
    __atomic_store_n(map_.sq_tail, tail, __ATOMIC_RELEASE);

    std::size_t submitted = 0, completed = 0;
    while (completed < (broken_ ? submitted : operations.size())) {
        if (broken_) {
            // The ring failed with operations in flight: their buffers and the descriptors they
            // name are the caller's until the kernel has answered for each, so the answers are
            // awaited here, and collected without entering the ring again.
            timespec pause{0, 1000000};
            ::nanosleep(&pause, nullptr);
        } else {
            unsigned to_submit = unsigned(operations.size() - submitted);
            long n = enter(ring_.get(), to_submit, unsigned(operations.size() - completed), IORING_ENTER_GETEVENTS);
            if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EBUSY) {
                // What the kernel did not take stays in the ring, which is never entered again:
                // those operations and every later one are done with plain calls.
                broken_ = true;
            } else if (n > 0) {
                submitted += std::size_t(n);
            }
        }
        unsigned head = *map_.cq_head;
        unsigned ready = __atomic_load_n(map_.cq_tail, __ATOMIC_ACQUIRE);
        for (; head != ready; ++head) {
            const io_uring_cqe& cqe = map_.cqes[head & map_.cq_mask];
            results[std::size_t(cqe.user_data)] = cqe.res;
            ++completed;
        }
        __atomic_store_n(map_.cq_head, head, __ATOMIC_RELEASE);
    }
    return submitted;
}

}  // namespace net
