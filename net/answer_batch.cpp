// Small whole answers of many connections, sent together: each entry owns what its answer needs until it has reported.
#include "net/answer_batch.hpp"

#include <algorithm>
#include <utility>

#include "net/transport.hpp"

namespace net {

std::size_t answer_batch::room(const batch_member& m, std::size_t files) const {
    if (m.in_batch_ || flushing_ || retiring_.size() + files > core::retired_files::batch) return 0;
    return std::min(sends_.room(), transport::most_queued);
}

bool answer_batch::nearly_full() const {
    return sends_.room() < transport::most_queued || retiring_.size() + 2 > core::retired_files::batch;
}

void answer_batch::add(batch_member& m, std::string_view bytes, std::span<const core::file_read> reads,
                       std::vector<core::unique_fd> files) {
    std::size_t size = bytes.size();
    for (const core::file_read& r : reads) size += std::size_t(r.length);
    if (size >= room(m, files.size())) refuse_queued_answer();
    // Whatever can fail for want of memory comes before the entry is made: the entry, its files
    // and the member's mark always agree.
    entries_.reserve(entries_.size() + 1);
    retiring_.reserve(retiring_.size() + files.size());
    if (!sends_.add(m.socket_, bytes, reads)) refuse_queued_answer();
    for (const core::unique_fd& file : files) retiring_.push_back(file.get());
    entries_.push_back({&m, std::move(files)});
    m.in_batch_ = true;
}

void answer_batch::flush() {
    if (entries_.empty()) return;
    flushing_ = true;
    sends_.flush([this](const send_batch::result& r) {
        batch_member& m = *entries_[r.entry].to;
        m.in_batch_ = false;
        m.reported(r.unsent, r.error, r.cut_short);
    });
    // Every read is done: the files go to be closed with the loop's others.
    for (entry& e : entries_)
        for (core::unique_fd& file : e.files) file.release();
    entries_.clear();
    retired_.retire(retiring_);
    flushing_ = false;
}

std::size_t batched_transport::queue_room(std::size_t files) const {
    answer_batch* b = batch();
    return b ? b->room(*this, files) : 0;
}

void batched_transport::queue(std::string_view bytes, std::span<const core::file_read> reads,
                              std::vector<core::unique_fd> files) {
    answer_batch* b = batch();
    if (!b) refuse_queued_answer();
    b->add(*this, bytes, reads, std::move(files));
}

}  // namespace net
