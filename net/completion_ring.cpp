// The ring an event loop waits on where the kernel can: sockets' input arrives as completions into buffers the loop's connections share.
#include "net/completion_ring.hpp"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace net {

namespace {

constexpr unsigned submission_entries = 256;
// Receives go on completing while their socket has input: room for many turns' worth, and the
// kernel keeps what overflows (IORING_FEAT_NODROP) rather than lose it.
constexpr unsigned completion_entries = 4096;
constexpr std::uint16_t buffer_group = 0;
// A wait runs only a few of the operations the kernel has readied for this thread (20 from Linux
// 6.10 on) unless it asks for more completions than that. A wait that brought at least `full_batch`
// may have left more behind: they are run at once, by a wait that asks for more and does not wait;
// for no more than `round_completions` in all, as many as a wait for readiness reports, so that a
// round's requests, and the files they open together, stay few however many sockets have input.
constexpr std::size_t full_batch = 16;
constexpr unsigned round_completions = 256;

// The low bit of an operation's user data says whether it lasts past one completion (receives
// and polls): the ring counts those, so that it never goes while one may still write to a buffer.
constexpr std::uint64_t lasting = 1;

}  // namespace

int (*completion_ring::setup)(unsigned, io_uring_params*) = [](unsigned entries, io_uring_params* params) {
    return int(::syscall(SYS_io_uring_setup, entries, params));
};

std::unique_ptr<completion_ring> completion_ring::open(unsigned buffers) {
    if (buffers == 0 || (buffers & (buffers - 1)) != 0 || buffers > 32768) return nullptr;
    // Completions are handled only when this thread asks for them (Linux 6.1), rather than
    // interrupting it as they come; on 6.0 the kernel at least does not signal it for each.
    io_uring_params params{};
    int fd = -1;
    for (unsigned flags : {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN, IORING_SETUP_COOP_TASKRUN}) {
        params = io_uring_params{};
        params.flags = flags | IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL;
        params.cq_entries = completion_entries;
        fd = setup(submission_entries, &params);
        if (fd >= 0) break;
    }
    if (fd < 0) return nullptr;
    std::unique_ptr<completion_ring> r(new completion_ring());
    r->ring_.reset(fd);
    // Receives into a ring of provided buffers, from Linux 6.0 on (IORING_OP_SEND_ZC is the newest
    // operation of that release).
    if (!(params.features & IORING_FEAT_EXT_ARG) || !ring_has_operation(fd, IORING_OP_SEND_ZC) ||
        !r->map_.map(fd, params))
        return nullptr;
    r->sq_local_tail_ = *r->map_.sq_tail;

    // The shared buffers, every one given to the kernel from the start.
    r->buffer_ring_size_ = buffers * sizeof(io_uring_buf);
    void* ring = ::mmap(nullptr, r->buffer_ring_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ring == MAP_FAILED) return nullptr;
    r->buffer_ring_ = ring;
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uint64_t>(ring);
    reg.ring_entries = buffers;
    reg.bgid = buffer_group;
    if (::syscall(SYS_io_uring_register, fd, IORING_REGISTER_PBUF_RING, &reg, 1) != 0) return nullptr;
    r->buffers_.reset(new char[std::size_t(buffers) * buffer_size]);
    r->buffer_count_ = buffers;
    for (unsigned i = 0; i < buffers; ++i) r->give_back(int(i));
    r->completions_.reserve(completion_entries);
    return r;
}

completion_ring::~completion_ring() {
    if (ring_ && map_.sqes && buffer_count_) {
        // Nothing may still receive into the buffers once they are freed: every operation is
        // cancelled, and its end awaited.
        io_uring_sqe& sqe = next_entry();
        sqe.opcode = IORING_OP_ASYNC_CANCEL;
        sqe.fd = -1;
        sqe.cancel_flags = IORING_ASYNC_CANCEL_ANY | IORING_ASYNC_CANCEL_ALL;
        sqe.user_data = 0;
        for (int waits = 0; in_flight_ > 0 && waits < 1000; ++waits) wait(1);
        if (in_flight_ > 0) {
            // An operation the kernel would not end: its buffers are left to it.
            (void)buffers_.release();
            buffer_ring_ = nullptr;
        }
    }
    ring_.reset();
    if (buffer_ring_) ::munmap(buffer_ring_, buffer_ring_size_);
}

io_uring_sqe& completion_ring::next_entry() {
    if (sq_local_tail_ - __atomic_load_n(map_.sq_head, __ATOMIC_ACQUIRE) == map_.sq_entries)
        enter(map_.sq_entries, 0, 0);
    // The kernel takes what it can; what it cannot (memory short) waits for the next try.
    while (sq_local_tail_ - __atomic_load_n(map_.sq_head, __ATOMIC_ACQUIRE) == map_.sq_entries) {
        timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
        enter(map_.sq_entries, 0, 0);
    }
    unsigned index = sq_local_tail_ & map_.sq_mask;
    io_uring_sqe& sqe = map_.sqes[index];
    std::memset(&sqe, 0, sizeof sqe);
    map_.sq_array[index] = index;
    ++sq_local_tail_;
    __atomic_store_n(map_.sq_tail, sq_local_tail_, __ATOMIC_RELEASE);
    return sqe;
}

void completion_ring::receive(int socket, std::uint64_t tag) {
    io_uring_sqe& sqe = next_entry();
    sqe.opcode = IORING_OP_RECV;
    sqe.fd = socket;
    // A buffer is taken only once input is there: one missing then means input waits.
    sqe.ioprio = IORING_RECVSEND_POLL_FIRST;
    sqe.flags = IOSQE_BUFFER_SELECT;
    sqe.buf_group = buffer_group;
    sqe.user_data = tag << 1 | lasting;
    ++in_flight_;
}

void completion_ring::poll(int fd, unsigned events, bool repeat, std::uint64_t tag) {
    io_uring_sqe& sqe = next_entry();
    sqe.opcode = IORING_OP_POLL_ADD;
    sqe.fd = fd;
    sqe.poll32_events = events;
    sqe.len = repeat ? IORING_POLL_ADD_MULTI : 0;
    sqe.user_data = tag << 1 | lasting;
    ++in_flight_;
}

void completion_ring::cancel(std::uint64_t target, std::uint64_t tag) {
    io_uring_sqe& sqe = next_entry();
    sqe.opcode = IORING_OP_ASYNC_CANCEL;
    sqe.fd = -1;
    sqe.addr = target << 1 | lasting;
    sqe.cancel_flags = IORING_ASYNC_CANCEL_ALL;
    sqe.user_data = tag << 1;
}

void completion_ring::cancel_all(int fd, std::uint64_t tag) {
    io_uring_sqe& sqe = next_entry();
    sqe.opcode = IORING_OP_ASYNC_CANCEL;
    sqe.fd = fd;
    sqe.cancel_flags = IORING_ASYNC_CANCEL_FD | IORING_ASYNC_CANCEL_ALL;
    sqe.user_data = tag << 1;
}

void completion_ring::give_back(int buffer) {
    auto* ring = static_cast<io_uring_buf*>(buffer_ring_);
    io_uring_buf& b = ring[buffer_tail_ & (buffer_count_ - 1)];
    b.addr = reinterpret_cast<std::uint64_t>(buffers_.get() + std::size_t(buffer) * buffer_size);
    b.len = unsigned(buffer_size);
    b.bid = std::uint16_t(buffer);
    ++buffer_tail_;
    // The ring's tail shares the first entry's last field.
    __atomic_store_n(&ring[0].resv, buffer_tail_, __ATOMIC_RELEASE);
}

long completion_ring::enter(unsigned to_submit, unsigned min_complete, int timeout_ms) {
    unsigned flags = IORING_ENTER_GETEVENTS;
    io_uring_getevents_arg arg{};
    __kernel_timespec ts{};
    if (timeout_ms >= 0) {
        ts.tv_sec = timeout_ms / 1000;
        ts.tv_nsec = (timeout_ms % 1000) * 1000000LL;
        arg.sigmask_sz = 8;  // the kernel's signal set; no mask is given
        arg.ts = reinterpret_cast<std::uint64_t>(&ts);
        flags |= IORING_ENTER_EXT_ARG;
    }
    return ::syscall(SYS_io_uring_enter, ring_.get(), to_submit, min_complete, flags,
                     timeout_ms >= 0 ? &arg : nullptr, timeout_ms >= 0 ? sizeof arg : 0);
}

std::span<const completion_ring::completion> completion_ring::wait(int timeout_ms) {
    completions_.clear();
    unsigned queued = sq_local_tail_ - __atomic_load_n(map_.sq_head, __ATOMIC_ACQUIRE);
    long n = enter(queued, timeout_ms == 0 ? 0 : 1, timeout_ms);
    if (n < 0 && errno != EINTR && errno != ETIME && errno != EAGAIN && errno != EBUSY) {
        // Not a state the loop can mend: it comes back after a pause rather than spin.
        timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
    take_completions();
    if (completions_.size() >= full_batch && completions_.size() < round_completions) {
        enter(0, round_completions - unsigned(completions_.size()), 0);
        take_completions();
    }
    return completions_;
}

void completion_ring::take_completions() {
    unsigned head = *map_.cq_head;
    unsigned ready = __atomic_load_n(map_.cq_tail, __ATOMIC_ACQUIRE);
    for (; head != ready; ++head) {
        const io_uring_cqe& cqe = map_.cqes[head & map_.cq_mask];
        bool more = cqe.flags & IORING_CQE_F_MORE;
        if ((cqe.user_data & lasting) && !more) --in_flight_;
        if (cqe.user_data == 0) continue;  // the cancelling of everything, as the ring goes
        completions_.push_back({cqe.user_data >> 1, cqe.res,
                                (cqe.flags & IORING_CQE_F_BUFFER) ? int(cqe.flags >> IORING_CQE_BUFFER_SHIFT) : -1,
                                more});
    }
    __atomic_store_n(map_.cq_head, head, __ATOMIC_RELEASE);
}

}  // namespace net
