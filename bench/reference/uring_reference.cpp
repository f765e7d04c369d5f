// A floor for per-request CPU: one io_uring loop (raw system calls) that answers every request head with the same 1 KiB from memory.
//
// Usage: ref_uring [PORT [WAIT_BATCH]]   (55123 and 1 by default; WAIT_BATCH may also come from the environment)
// With WAIT_BATCH above 1 each wait asks for that many completions but gives up after 50 µs.
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "answer.hpp"

namespace {

using reference::answer_size;
using reference::block_size;
using reference::count_heads;

constexpr unsigned sq_entries = 4096;
constexpr unsigned cq_entries = 4 * sq_entries;
constexpr unsigned buffer_count = 2048;  // a power of two, as the kernel wants
constexpr unsigned buffer_size = 4096;
constexpr unsigned max_files = 1u << 16;
constexpr unsigned buffer_group = 0;

// user_data: what completed, the file slot and which of that slot's connections, and for a send where in
// the answer cycle it started and how long it was, so that one cut short can be finished.
enum kind : unsigned { accept_op, recv_op, send_op, poll_op, other_op };
constexpr unsigned kind_bits = 3, slot_bits = 16, gen_bits = 13, phase_bits = 11, length_bits = 21;
static_assert(kind_bits + slot_bits + gen_bits + phase_bits + length_bits == 64);
static_assert(max_files <= 1u << slot_bits);
static_assert(answer_size < 1u << phase_bits && block_size < 1u << length_bits);

std::uint64_t pack(kind k, unsigned slot = 0, unsigned gen = 0, unsigned phase = 0, unsigned length = 0) {
    unsigned shift = kind_bits;
    std::uint64_t u = k;
    u |= std::uint64_t(slot) << shift;
    u |= std::uint64_t(gen) << (shift += slot_bits);
    u |= std::uint64_t(phase) << (shift += gen_bits);
    u |= std::uint64_t(length) << (shift += phase_bits);
    return u;
}
unsigned field(std::uint64_t u, unsigned shift, unsigned bits) { return unsigned(u >> shift) & ((1u << bits) - 1); }
kind kind_of(std::uint64_t u) { return kind(field(u, 0, kind_bits)); }
unsigned slot_of(std::uint64_t u) { return field(u, kind_bits, slot_bits); }
unsigned gen_of(std::uint64_t u) { return field(u, kind_bits + slot_bits, gen_bits); }
unsigned phase_of(std::uint64_t u) { return field(u, kind_bits + slot_bits + gen_bits, phase_bits); }
unsigned length_of(std::uint64_t u) { return field(u, kind_bits + slot_bits + gen_bits + phase_bits, length_bits); }

[[noreturn]] void refused(const char* what, int error) {
    std::fprintf(stderr, "uring_reference: the kernel refused %s: %s\n", what, std::strerror(error));
    std::exit(1);
}

template <typename T>
T* at(void* base, unsigned offset) {
    return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}

class ring {
public:
    void open(bool timed_waits) {
        io_uring_params p{};
        p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE;
        p.cq_entries = cq_entries;
        fd_ = int(::syscall(SYS_io_uring_setup, sq_entries, &p));
        if (fd_ < 0) {
            int error = errno;
            refused(refused_setup_flag(), error);
        }
        if (!(p.features & IORING_FEAT_SINGLE_MMAP)) refused("IORING_FEAT_SINGLE_MMAP (absent)", EOPNOTSUPP);
        if (!(p.features & IORING_FEAT_NODROP)) refused("IORING_FEAT_NODROP (absent)", EOPNOTSUPP);
        if (!(p.features & IORING_FEAT_CQE_SKIP)) refused("IOSQE_CQE_SKIP_SUCCESS (absent)", EOPNOTSUPP);
        if (timed_waits && !(p.features & IORING_FEAT_EXT_ARG)) refused("IORING_ENTER_EXT_ARG (absent)", EOPNOTSUPP);

        std::size_t size = std::max<std::size_t>(p.sq_off.array + p.sq_entries * sizeof(unsigned),
                                                 p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe));
        void* rings = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQ_RING);
        if (rings == MAP_FAILED) refused("mapping the rings", errno);
        void* sqes = ::mmap(nullptr, p.sq_entries * sizeof(io_uring_sqe), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQES);
        if (sqes == MAP_FAILED) refused("mapping the submission entries", errno);
        sqes_ = static_cast<io_uring_sqe*>(sqes);
        sq_size_ = p.sq_entries;
        sq_head_ = at<unsigned>(rings, p.sq_off.head);
        sq_tail_ = at<unsigned>(rings, p.sq_off.tail);
        sq_mask_ = *at<unsigned>(rings, p.sq_off.ring_mask);
        // Entries are used in ring order, so the indirection array is the identity once and for all.
        unsigned* array = at<unsigned>(rings, p.sq_off.array);
        for (unsigned i = 0; i < p.sq_entries; ++i) array[i] = i;
        tail_ = *sq_tail_;
        cq_head_ = at<unsigned>(rings, p.cq_off.head);
        cq_tail_ = at<unsigned>(rings, p.cq_off.tail);
        cq_mask_ = *at<unsigned>(rings, p.cq_off.ring_mask);
        cqes_ = at<io_uring_cqe>(rings, p.cq_off.cqes);

        // Entering by the registered index spares the kernel looking up the descriptor on every call.
        io_uring_rsrc_update up{};
        up.offset = ~0u;
        up.data = std::uint64_t(fd_);
        if (::syscall(SYS_io_uring_register, fd_, IORING_REGISTER_RING_FDS, &up, 1) != 1)
            refused("IORING_REGISTER_RING_FDS", errno);
        enter_fd_ = int(up.offset);
    }

    int fd() const { return fd_; }

    // Which of the setup flags the kernel refused, found by trying them one at a time.
    static const char* refused_setup_flag() {
        const std::pair<unsigned, const char*> steps[] = {
            {0, "io_uring_setup"},
            {IORING_SETUP_CQSIZE, "IORING_SETUP_CQSIZE"},
            {IORING_SETUP_CQSIZE | IORING_SETUP_SINGLE_ISSUER, "IORING_SETUP_SINGLE_ISSUER"},
            {IORING_SETUP_CQSIZE | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN, "IORING_SETUP_DEFER_TASKRUN"},
        };
        for (auto [flags, name] : steps) {
            io_uring_params p{};
            p.flags = flags;
            p.cq_entries = cq_entries;
            int fd = int(::syscall(SYS_io_uring_setup, sq_entries, &p));
            if (fd < 0) return name;
            ::close(fd);
        }
        return "io_uring_setup with IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN";
    }

    // A cleared entry; a full queue is handed to the kernel first.
    io_uring_sqe* sqe() {
        if (free_entries() == 0) submit_now();
        io_uring_sqe* s = &sqes_[tail_++ & sq_mask_];
        std::memset(s, 0, sizeof *s);
        return s;
    }

    // Room for n entries in a row, so that a chain is not cut by a submission in its middle.
    void reserve(unsigned n) {
        if (free_entries() < n) submit_now();
    }

    // Submits everything queued and waits for min_complete completions (with timeout, at most that long).
    void submit_and_wait(unsigned min_complete, const __kernel_timespec* timeout) {
        __atomic_store_n(sq_tail_, tail_, __ATOMIC_RELEASE);
        unsigned flags = IORING_ENTER_GETEVENTS | IORING_ENTER_REGISTERED_RING;
        io_uring_getevents_arg arg{};
        void* argp = nullptr;
        std::size_t argsz = 0;
        if (timeout) {
            arg.ts = reinterpret_cast<std::uint64_t>(timeout);
            argp = &arg;
            argsz = sizeof arg;
            flags |= IORING_ENTER_EXT_ARG;
        }
        long r = ::syscall(SYS_io_uring_enter, enter_fd_, queued(), min_complete, flags, argp, argsz);
        if (r < 0 && errno != EINTR && errno != ETIME && errno != EBUSY && errno != EAGAIN) {
            std::perror("uring_reference: io_uring_enter");
            std::exit(1);
        }
    }

    // The next completion, or null when none is ready; it stays valid until the next call.
    const io_uring_cqe* next() {
        if (cq_seen_ == cq_ready_) {
            __atomic_store_n(cq_head_, cq_seen_, __ATOMIC_RELEASE);
            cq_ready_ = __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE);
            if (cq_seen_ == cq_ready_) return nullptr;
        }
        return &cqes_[cq_seen_++ & cq_mask_];
    }

private:
    unsigned queued() const { return tail_ - __atomic_load_n(sq_head_, __ATOMIC_ACQUIRE); }
    unsigned free_entries() const { return sq_size_ - queued(); }

    void submit_now() {
        __atomic_store_n(cq_head_, cq_seen_, __ATOMIC_RELEASE);
        __atomic_store_n(sq_tail_, tail_, __ATOMIC_RELEASE);
        long r = ::syscall(SYS_io_uring_enter, enter_fd_, queued(), 0, IORING_ENTER_REGISTERED_RING, nullptr, 0);
        if ((r < 0 && errno != EINTR && errno != EBUSY && errno != EAGAIN) || free_entries() == 0) {
            std::perror("uring_reference: io_uring_enter (submission queue full)");
            std::exit(1);
        }
    }

    int fd_ = -1, enter_fd_ = -1;
    io_uring_sqe* sqes_ = nullptr;
    unsigned *sq_head_ = nullptr, *sq_tail_ = nullptr, *cq_head_ = nullptr, *cq_tail_ = nullptr;
    unsigned sq_size_ = 0, sq_mask_ = 0, cq_mask_ = 0, tail_ = 0, cq_seen_ = 0, cq_ready_ = 0;
    io_uring_cqe* cqes_ = nullptr;
};

// The receive buffers the kernel picks from, handed back as soon as their bytes are counted.
class buffer_ring {
public:
    void open(int ring_fd) {
        std::size_t ring_bytes = buffer_count * sizeof(io_uring_buf);
        void* r = ::mmap(nullptr, ring_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        void* d = ::mmap(nullptr, std::size_t(buffer_count) * buffer_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (r == MAP_FAILED || d == MAP_FAILED) refused("memory for the buffer ring", errno);
        // Entries from the start, the tail in the first one's reserved field: the header's struct for
        // that has its entries a byte later in C++, where an empty struct takes room.
        bufs_ = static_cast<io_uring_buf*>(r);
        data_ = static_cast<char*>(d);
        io_uring_buf_reg reg{};
        reg.ring_addr = reinterpret_cast<std::uint64_t>(bufs_);
        reg.ring_entries = buffer_count;
        reg.bgid = buffer_group;
        if (::syscall(SYS_io_uring_register, ring_fd, IORING_REGISTER_PBUF_RING, &reg, 1) != 0)
            refused("IORING_REGISTER_PBUF_RING", errno);
        for (unsigned i = 0; i < buffer_count; ++i) give_back(std::uint16_t(i));
        publish();
    }

    const char* data(unsigned bid) const { return data_ + std::size_t(bid) * buffer_size; }

    void give_back(std::uint16_t bid) {
        // Field by field: the first entry's reserved field is the ring's tail.
        io_uring_buf& b = bufs_[tail_ & (buffer_count - 1)];
        b.addr = reinterpret_cast<std::uint64_t>(data(bid));
        b.len = buffer_size;
        b.bid = bid;
        ++tail_;
    }

    void publish() { __atomic_store_n(&bufs_[0].resv, tail_, __ATOMIC_RELEASE); }

private:
    io_uring_buf* bufs_ = nullptr;
    char* data_ = nullptr;
    std::uint16_t tail_ = 0;
};

struct connection {
    unsigned gen = 0;
    std::uint8_t matched = 0;     // how much of "\r\n\r\n" the bytes so far end with
    bool receive_over = false;    // its receive ended for good: the peer closed, or an error
    bool rearm = false;           // its receive stopped and must be started again
    bool blocked = false;         // its socket was full: waiting to be told there is room
    bool broken = false;          // a send failed: no more sends; shut down so that the receive ends
    bool shut = false;
    bool closing = false;         // its close is queued
    bool listed = false;
    std::uint64_t owed = 0;       // bytes of answers not yet handed to a send
    unsigned phase = 0;           // where in an answer the next of them starts
};

class server {
public:
    server(int listener, unsigned files, unsigned wait_batch)
        : listener_(listener), connections_(files), wait_batch_(wait_batch) {
        block_ = reference::answer_block();
        ring_.open(wait_batch_ > 1);
        io_uring_rsrc_register table{};
        table.nr = files;
        table.flags = IORING_RSRC_REGISTER_SPARSE;
        if (::syscall(SYS_io_uring_register, ring_.fd(), IORING_REGISTER_FILES2, &table, sizeof table) != 0)
            refused("a sparse file table (IORING_REGISTER_FILES2)", errno);
        buffers_.open(ring_.fd());
    }

    [[noreturn]] void run() {
        arm_accept();
        const __kernel_timespec pause{0, 50'000};
        bool idle = true;
        for (;;) {
            // Answers beyond one send per connection and pass go in the next pass, which then does not
            // wait. After a pass with nothing to do the wait is untimed, so that an idle server sleeps.
            if (!more_.empty()) ring_.submit_and_wait(0, nullptr);
            else if (wait_batch_ > 1 && !idle) ring_.submit_and_wait(wait_batch_, &pause);
            else ring_.submit_and_wait(1, nullptr);
            for (unsigned slot : more_) touch(slot);
            more_.clear();
            idle = true;
            while (const io_uring_cqe* next = ring_.next()) {
                // A copy: handling it may queue entries, and a full queue hands the kernel the slot.
                io_uring_cqe cqe = *next;
                idle = false;
                handle(cqe);
            }
            buffers_.publish();
            for (unsigned slot : touched_) finish_pass(slot);
            touched_.clear();
        }
    }

private:
    void handle(const io_uring_cqe& cqe) {
        std::uint64_t u = cqe.user_data;
        switch (kind_of(u)) {
        case accept_op:
            if (cqe.res >= 0) {
                accepted(unsigned(cqe.res));
            } else if (cqe.res == -EINVAL && !accepted_any_) {
                refused("multishot accept into the file table (IORING_ACCEPT_MULTISHOT, IORING_FILE_INDEX_ALLOC)", EINVAL);
            }
            if (!(cqe.flags & IORING_CQE_F_MORE)) arm_accept();
            break;
        case recv_op:
            received(cqe, slot_of(u), gen_of(u));
            break;
        case send_op:
            // Only sends that failed, or stopped short of their length, report.
            send_failed(cqe.res, u);
            break;
        case poll_op:
            if (connections_[slot_of(u)].gen == gen_of(u)) {
                connections_[slot_of(u)].blocked = false;
                touch(slot_of(u));
            }
            break;
        case other_op:
            break;
        }
    }

    void accepted(unsigned slot) {
        accepted_any_ = true;
        connection& c = connections_[slot];
        unsigned gen = (c.gen + 1) & ((1u << gen_bits) - 1);
        bool listed = c.listed;
        c = connection{};
        c.gen = gen;
        c.listed = listed;
        arm_receive(slot);
    }

    void received(const io_uring_cqe& cqe, unsigned slot, unsigned gen) {
        connection& c = connections_[slot];
        bool current = c.gen == gen;
        if (cqe.flags & IORING_CQE_F_BUFFER) {
            auto bid = std::uint16_t(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
            if (cqe.res > 0 && current)
                c.owed += count_heads(buffers_.data(bid), buffers_.data(bid) + cqe.res, &c.matched) * answer_size;
            buffers_.give_back(bid);
        }
        if (!current) return;
        if (cqe.res == -EINVAL && !received_any_)
            refused("multishot receive from a buffer ring (IORING_RECV_MULTISHOT, IOSQE_BUFFER_SELECT)", EINVAL);
        if (cqe.res > 0) received_any_ = true;
        if (!(cqe.flags & IORING_CQE_F_MORE)) {
            // Out of buffers: started again once this pass has handed its buffers back.
            if (cqe.res > 0 || cqe.res == -ENOBUFS) c.rearm = true;
            else c.receive_over = true;
        }
        touch(slot);
    }

    // A send never waits in the kernel (MSG_DONTWAIT): it either went whole, reporting nothing, or
    // reports here how far it got, before the connection's next send is queued.
    void send_failed(int res, std::uint64_t u) {
        unsigned slot = slot_of(u);
        connection& c = connections_[slot];
        if (c.gen != gen_of(u)) return;
        if (res == -EINVAL) refused("IORING_OP_SEND with MSG_DONTWAIT | MSG_WAITALL", EINVAL);
        c.closing = false;  // a close linked behind it was cancelled
        unsigned length = length_of(u);
        if (res == -EAGAIN || (res >= 0 && unsigned(res) < length)) {
            unsigned sent = res > 0 ? unsigned(res) : 0;
            c.owed += length - sent;
            c.phase = (phase_of(u) + sent) % answer_size;
            c.blocked = true;
            io_uring_sqe* s = ring_.sqe();
            s->opcode = IORING_OP_POLL_ADD;
            s->fd = int(slot);
            s->flags = IOSQE_FIXED_FILE;
            s->poll32_events = POLLOUT;
            s->user_data = pack(poll_op, slot, c.gen);
        } else if (res < 0) {
            c.broken = true;
        }
        touch(slot);
    }

    void touch(unsigned slot) {
        connection& c = connections_[slot];
        if (!c.listed) {
            c.listed = true;
            touched_.push_back(slot);
        }
    }

    // What a pass gathered for one connection goes into the queue: its answers, a receive started
    // again, and its close once its peer is gone and it owes nothing.
    void finish_pass(unsigned slot) {
        connection& c = connections_[slot];
        c.listed = false;
        if (c.closing) return;
        if (c.rearm && !c.receive_over) arm_receive(slot);
        c.rearm = false;
        if (c.broken && !c.shut && !c.receive_over) {
            // The receive then ends, and the close follows from there.
            io_uring_sqe* s = ring_.sqe();
            s->opcode = IORING_OP_SHUTDOWN;
            s->fd = int(slot);
            s->flags = IOSQE_FIXED_FILE | IOSQE_CQE_SKIP_SUCCESS;
            s->len = SHUT_RDWR;
            s->user_data = pack(other_op);
            c.shut = true;
        }
        bool close = c.receive_over && (c.broken || (c.owed == 0 && !c.blocked));
        if (c.owed > 0 && !c.blocked && !c.broken) {
            // One send per connection and pass: two could both be cut short and interleave.
            auto length = unsigned(std::min<std::uint64_t>(c.owed, block_size - c.phase));
            unsigned phase = c.phase;
            c.owed -= length;
            c.phase = unsigned((phase + length) % answer_size);
            if (c.owed > 0) more_.push_back(slot);
            close = c.receive_over && c.owed == 0;
            // Linked, the close runs only if the send went whole.
            ring_.reserve(2);
            queue_send(slot, c.gen, phase, length, close ? IOSQE_IO_LINK : 0);
        }
        if (close) {
            io_uring_sqe* s = ring_.sqe();
            s->opcode = IORING_OP_CLOSE;
            s->file_index = slot + 1;
            s->flags = IOSQE_CQE_SKIP_SUCCESS;
            s->user_data = pack(other_op);
            c.closing = true;
        }
    }

    void queue_send(unsigned slot, unsigned gen, unsigned phase, unsigned length, std::uint8_t link) {
        io_uring_sqe* s = ring_.sqe();
        s->opcode = IORING_OP_SEND;
        s->fd = int(slot);
        s->flags = IOSQE_FIXED_FILE | IOSQE_CQE_SKIP_SUCCESS | link;
        s->addr = reinterpret_cast<std::uint64_t>(block_.data() + phase);
        s->len = length;
        // A send cut short by a full socket counts as a success, its completion skipped and the rest
        // lost, unless MSG_WAITALL makes it a failure; MSG_DONTWAIT makes it report then instead of
        // waiting for room, where a later send of the same connection could overtake it.
        s->msg_flags = MSG_DONTWAIT | MSG_WAITALL | MSG_NOSIGNAL;
        s->user_data = pack(send_op, slot, gen, phase, length);
    }

    void arm_accept() {
        io_uring_sqe* s = ring_.sqe();
        s->opcode = IORING_OP_ACCEPT;
        s->fd = listener_;
        s->ioprio = IORING_ACCEPT_MULTISHOT;
        s->file_index = IORING_FILE_INDEX_ALLOC;
        s->user_data = pack(accept_op);
    }

    void arm_receive(unsigned slot) {
        io_uring_sqe* s = ring_.sqe();
        s->opcode = IORING_OP_RECV;
        s->fd = int(slot);
        s->flags = IOSQE_FIXED_FILE | IOSQE_BUFFER_SELECT;
        s->ioprio = IORING_RECV_MULTISHOT;
        s->buf_group = buffer_group;
        s->user_data = pack(recv_op, slot, connections_[slot].gen);
    }

    int listener_;
    ring ring_;
    buffer_ring buffers_;
    std::vector<connection> connections_;
    std::vector<unsigned> touched_, more_;
    std::string block_;
    unsigned wait_batch_;
    bool accepted_any_ = false, received_any_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    int port = argc > 1 ? std::atoi(argv[1]) : 55123;
    const char* batch = argc > 2 ? argv[2] : std::getenv("WAIT_BATCH");
    unsigned wait_batch = batch ? unsigned(std::max(1, std::atoi(batch))) : 1;

    // The file table may not exceed the descriptor limit.
    unsigned files = max_files;
    if (rlim_t limit = reference::raise_file_limit(); limit > 0 && limit < files) files = unsigned(limit);

    int listener = reference::listen_on(port, 0);
    if (listener < 0) {
        std::fprintf(stderr, "uring_reference: cannot listen on port %d: %s\n", port, std::strerror(errno));
        return 1;
    }
    server s(listener, files, wait_batch);
    std::printf("uring_reference: listening on port %d, waiting for %u completion%s\n", port, wait_batch,
                wait_batch > 1 ? "s or 50 us" : "");
    std::fflush(stdout);
    s.run();
}
