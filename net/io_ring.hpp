// A kernel submission ring that runs many non-blocking socket sends and receives, and file opens and reads, in one system call.
#pragma once
#include "net/layer.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/unique_fd.hpp"
#include "net/ring_mapping.hpp"

namespace net {

class io_ring {
public:
    // Null where the kernel offers no io_uring with socket operations (too old, disabled, or
    // filtered away): sockets are then read and written one system call each.
    static std::unique_ptr<io_ring> open();
    ~io_ring();
    io_ring(const io_ring&) = delete;
    io_ring& operator=(const io_ring&) = delete;

    struct operation {
        enum kind_t : std::uint8_t {
            send,
            receive,
            read,
            open,
            open_slot,   // open into the ring's file slot `slot` (no descriptor of its own)
            install,     // a new descriptor (close-on-exec) for the file in slot `slot`
            close_slot,  // empties slot `slot`
        } kind;
        int fd;      // a socket; for read, a file; for open and open_slot, the directory (or AT_FDCWD)
        char* data;  // for open and open_slot, the path
        std::size_t length;
        std::int64_t offset = 0;  // read: where in the file
        int flags = 0;            // open and open_slot: as openat(2) takes them
        unsigned slot = 0;
        // Whether the next operation waits for this one. A chain is handed to the kernel whole and
        // must be shorter than the ring. `always`: the next starts whatever this one gave;
        // `if_whole`: only when this one did all it was asked (a read short of `length` or a
        // failure cancels the rest of the chain, which then gives -ECANCELED).
        enum link_t : std::uint8_t { unlinked, always, if_whole } link = unlinked;
    };
    // Runs every operation without waiting for its socket and stores in `results` what each moved,
    // (for open and install, the new descriptor; 0 for open_slot and close_slot) or -errno (-EAGAIN
    // where the socket had nothing to give or no room). File reads and opens wait for the file
    // system, as pread and openat do. Operations the ring cannot take are done with one plain call
    // each, chains kept, and the slot operations then fail.
    void run(std::span<const operation> operations, std::span<int> results);

    // How many file slots the ring has: one open file can then be given several descriptors
    // (open_slot, install, close_slot). 0 where the kernel cannot install a slot's file as a
    // descriptor (before Linux 6.8).
    unsigned file_slots() const { return file_slots_; }

    // io_uring_enter(2) as the ring calls it; tests replace it to make the ring fail.
    static long (*enter)(int ring, unsigned to_submit, unsigned min_complete, unsigned flags);

private:
    io_ring() = default;
    // Hands at most one ring's worth of operations to the kernel and collects their results;
    // returns how many it took (fewer only once the ring has failed).
    std::size_t submit(std::span<const operation> operations, std::span<int> results);
    // Gives the ring its file slots, where the kernel can install their files as descriptors.
    bool register_file_slots();

    core::unique_fd ring_;
    ring_mapping map_;
    unsigned file_slots_ = 0;
    bool broken_ = false;
};

}  // namespace net
