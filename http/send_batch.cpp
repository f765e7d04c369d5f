// Small responses of many connections handed to the kernel together: one io_uring_enter per round of ready sockets.
#include "http/send_batch.hpp"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace http {

namespace {

// Gathers small responses in one buffer and sends them through an io_uring shared with the kernel.
// Opening maps the rings, adding copies bytes and notes which socket they are for, and flushing
// turns each note into a ring entry, waits for the completions and reports every send by its tag.
// Entries the ring does not take are sent directly. The buffer must stay unchanged from the start
// of a flush until its last report.
constexpr unsigned ring_entries = 64;

template <typename T>
T* at(void* base, unsigned offset) {
    return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}

}  // namespace

std::unique_ptr<send_batch> send_batch::open() {
    io_uring_params params{};
    int fd = int(::syscall(SYS_io_uring_setup, ring_entries, &params));
    if (fd < 0) return nullptr;
    std::unique_ptr<send_batch> b(new send_batch());
    // The descriptor gets its owner before any check, so each early return below closes it; the
    // mappings are likewise stored only once they succeed, which lets the destructor go by null.
    b->ring_.reset(fd);
    // Kernels that know IORING_FEAT_FAST_POLL (5.7) all have IORING_OP_SEND and one mapping for
    // both rings; older ones keep sending directly.
    constexpr unsigned needed = IORING_FEAT_SINGLE_MMAP | IORING_FEAT_NODROP | IORING_FEAT_FAST_POLL;
    if ((params.features & needed) != needed) return nullptr;
    // One mapping covers both rings, so it must reach the end of whichever extends further.
    b->rings_size_ = std::max<std::size_t>(params.sq_off.array + params.sq_entries * sizeof(unsigned),
                                           params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe));
    void* rings = ::mmap(nullptr, b->rings_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                         IORING_OFF_SQ_RING);
    if (rings == MAP_FAILED) return nullptr;
    b->rings_ = rings;
    b->sqes_size_ = params.sq_entries * sizeof(io_uring_sqe);
    void* sqes = ::mmap(nullptr, b->sqes_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                        IORING_OFF_SQES);
    if (sqes == MAP_FAILED) return nullptr;
    b->sqes_ = sqes;
    b->entries_ = params.sq_entries;
    b->sq_tail_ = at<unsigned>(rings, params.sq_off.tail);
    b->sq_array_ = at<unsigned>(rings, params.sq_off.array);
    b->sq_mask_ = *at<unsigned>(rings, params.sq_off.ring_mask);
    b->cq_head_ = at<unsigned>(rings, params.cq_off.head);
    b->cq_tail_ = at<unsigned>(rings, params.cq_off.tail);
    b->cq_mask_ = *at<unsigned>(rings, params.cq_off.ring_mask);
    b->cqes_ = at<void>(rings, params.cq_off.cqes);
    // add refuses anything beyond these two sizes, so neither container reallocates while a batch
    // fills.
    b->bytes_.reserve(capacity);
    b->sends_.reserve(b->entries_);
    return b;
}

send_batch::~send_batch() {
    if (sqes_) ::munmap(sqes_, sqes_size_);
    if (rings_) ::munmap(rings_, rings_size_);
}

bool send_batch::add(int socket, std::string_view bytes, void* tag) {
    // A piece is taken whole or not at all. Once broken_ is set every add fails, even on an empty
    // batch.
    if (broken_ || bytes_.size() + bytes.size() > capacity) return false;
    // Only the last send can grow, because its bytes end where the new ones begin. Tags A, B, A
    // therefore make three sends. Growing one needs no further entry, so it works even when all
    // entries are used.
    if (!sends_.empty() && sends_.back().tag == tag) {
        sends_.back().length += bytes.size();
    } else {
        if (sends_.size() == entries_) return false;
        sends_.push_back({socket, tag, bytes_.size(), bytes.size()});
    }
    bytes_.append(bytes);
    return true;
}

void send_batch::flush(const std::function<void(const result&)>& done) {
    if (sends_.empty()) return;
    auto* sqes = static_cast<io_uring_sqe*>(sqes_);
    unsigned tail = *sq_tail_;
    for (std::size_t i = 0; i < sends_.size(); ++i, ++tail) {
        const pending& p = sends_[i];
        // The tail counts on without being reduced; the mask picks the slot. With 64 entries the
        // mask is 63, and tail 130 lands in slot 2.
        unsigned slot = tail & sq_mask_;
        io_uring_sqe& sqe = sqes[slot];
        std::memset(&sqe, 0, sizeof sqe);
        sqe.opcode = IORING_OP_SEND;
        sqe.fd = p.socket;
        sqe.addr = reinterpret_cast<std::uint64_t>(bytes_.data() + p.at);
        sqe.len = unsigned(p.length);
        // Non-blocking: a socket without room answers at once with a short count or EAGAIN,
        // instead of the send waiting in the kernel on buffers this batch is about to reuse.
        sqe.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
        // Completions may arrive in any order; the index leads each back to its send.
        sqe.user_data = i;
        sq_array_[slot] = slot;
    }
    // The release store makes the filled entries visible to the kernel before the new tail is.
    __atomic_store_n(sq_tail_, tail, __ATOMIC_RELEASE);

    outcome_.assign(sends_.size(), -EAGAIN);
    std::size_t submitted = 0, completed = 0;
    while (completed < sends_.size()) {
        // The kernel may take fewer entries than offered, so both counts are worked out anew each
        // round: with 10 sends of which 6 were taken, the next call offers 4.
        unsigned to_submit = unsigned(sends_.size() - submitted);
        long n = ::syscall(SYS_io_uring_enter, ring_.get(), to_submit, unsigned(sends_.size() - completed),
                           IORING_ENTER_GETEVENTS, nullptr, 0);
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EBUSY) {
            // What the kernel did not take stays in the ring: the ring is never entered again.
            broken_ = true;
            break;
        }
        if (n > 0) submitted += std::size_t(n);
        unsigned head = *cq_head_;
        unsigned ready = __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE);
        for (; head != ready; ++head) {
            const io_uring_cqe& cqe = static_cast<const io_uring_cqe*>(cqes_)[head & cq_mask_];
            outcome_[std::size_t(cqe.user_data)] = cqe.res;
            ++completed;
        }
        // Moving the head gives the slots back to the kernel, so it comes after their results are
        // copied.
        __atomic_store_n(cq_head_, head, __ATOMIC_RELEASE);
    }
    for (std::size_t i = 0; i < sends_.size(); ++i) {
        const pending& p = sends_[i];
        std::string_view bytes(bytes_.data() + p.at, p.length);
        int res = outcome_[i];
        // Entries are taken in ring order, so those from index submitted on never reached the
        // kernel.
        if (i >= submitted) {
            // The ring refused work: send the rest directly.
            ssize_t sent = ::send(p.socket, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            res = sent < 0 ? -errno : int(sent);
        }
        if (res == -EAGAIN || res == -EINTR) res = 0;
        // Of 1000 bytes with 600 sent, the last 400 are reported as unsent; a full socket, turned
        // into 0 above, reports all 1000 and no error.
        done(res < 0 ? result{p.tag, {}, -res} : result{p.tag, bytes.substr(std::size_t(res)), 0});
    }
    // Cleared only after the last report, since the unsent views point into bytes_; for the same
    // reason done must not add to this batch.
    sends_.clear();
    bytes_.clear();
}

}  // namespace http
