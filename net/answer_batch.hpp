// Small whole answers of many connections, sent together: each entry owns what its answer needs until it has reported.
#pragma once
#include "net/layer.hpp"

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "core/file_stretch.hpp"
#include "core/retired_files.hpp"
#include "core/unique_fd.hpp"
#include "net/io_ring.hpp"
#include "net/send_batch.hpp"
#include "net/transport.hpp"

namespace net {

class answer_batch;

// A connection whose small answers may wait in a batch. While one does, the batch refers to the
// connection and sends on its socket: whoever owns the connection keeps both until in_batch()
// turns false again (which happens only in a flush, after the report).
class batch_member {
public:
    explicit batch_member(int socket) : socket_(socket) {}
    batch_member(const batch_member&) = delete;
    batch_member& operator=(const batch_member&) = delete;

    bool in_batch() const { return in_batch_; }

protected:
    ~batch_member() = default;

private:
    friend class answer_batch;
    // What became of its answer: sent whole, `unsent` left over (valid only during the call), or an
    // error; `cut_short` when a file gave less than its stretch. Comes in a flush, never while an
    // answer is being added.
    virtual void reported(std::string_view unsent, int error, bool cut_short) = 0;

    int socket_;
    bool in_batch_ = false;
};

// A connection's socket whose small whole answers go with a batch, where its owner has one (batch()
// is null otherwise): how the event loop's connections write, and the connection fuzzer's.
class batched_transport : public socket_transport, public batch_member {
public:
    explicit batched_transport(int socket) : socket_transport(socket), batch_member(socket) {}

    std::size_t queue_room(std::size_t files) const override;
    void queue(std::string_view bytes, std::span<const core::file_read> reads,
               std::vector<core::unique_fd> files) override;

protected:
    ~batched_transport() = default;

private:
    virtual answer_batch* batch() const = 0;
};

class answer_batch {
public:
    // Sends through `ring`; the answers' files go to `retired` once their answers have gone. Both
    // outlive the batch.
    answer_batch(io_ring& ring, core::retired_files& retired) : sends_(ring), retired_(retired) {}

    // How large an answer of `m` that reads from `files` files it takes now: less than
    // transport::most_queued, and 0 when it takes none. It takes one answer per member until that
    // one has reported, none while it reports, and no more files than a retired list holds (files
    // held here cannot be reclaimed by an open that runs short of descriptors).
    std::size_t room(const batch_member& m, std::size_t files) const;
    // Room for no more than one small answer: a flush is due before the next connection's turn.
    bool nearly_full() const;

    // Takes an answer smaller than room(m, files.size()): `bytes`, with the stretches of `reads`
    // read into place from `files` when it goes. Throws std::logic_error when it is not (taking
    // nothing; the files close with the argument), std::bad_alloc before changing anything.
    void add(batch_member& m, std::string_view bytes, std::span<const core::file_read> reads,
             std::vector<core::unique_fd> files);
    // Sends every answer, reports each to its member, then retires their files.
    void flush();

private:
    struct entry {
        batch_member* to;
        std::vector<core::unique_fd> files;  // open until the answer has gone
    };

    send_batch sends_;
    core::retired_files& retired_;
    std::vector<entry> entries_;  // in the order of the batch's sends
    std::vector<int> retiring_;   // the entries' files, retired together once all have reported
    bool flushing_ = false;
};

}  // namespace net
