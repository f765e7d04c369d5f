// The response writer: records status, header fields and the body as segments, without any I/O.
#include "http/response.hpp"

#include <utility>

namespace http {

// Records a response in memory, to be framed and sent later. Each body call fixes the status at
// 200 unless one is set, then adds to a list of segments kept in sending order. Written bytes
// share one store that segments address by offset, adopted files stay owned as descriptors, and a
// generated source is held beside the list.
void response_writer::write_header(int status) {
    if (status_ == 0) status_ = status;
}

void response_writer::write(std::string_view data) {
    write_header(200);
    if (data.empty()) return;
    // Consecutive writes grow one segment: 5 bytes and then 3 make one of 8. After a file or
    // generated segment a new one starts at the store's present size, so it is recorded before the
    // append below.
    if (!segments_.empty() && segments_.back().kind == body_segment::bytes) {
        segments_.back().length += std::int64_t(data.size());
    } else {
        segments_.push_back({{-1, std::int64_t(bytes_.size()), std::int64_t(data.size())}, body_segment::bytes});
    }
    bytes_.append(data);
}

int response_writer::adopt(core::unique_fd file) {
    files_.push_back(std::move(file));
    return files_.back().get();
}

void response_writer::write_file(int fd, std::int64_t offset, std::int64_t length) {
    write_header(200);
    if (length > 0) segments_.push_back({{fd, offset, length}, body_segment::file});
}

void response_writer::write_generated(std::unique_ptr<body_source> source) {
    write_header(200);
    segments_.push_back({{}, body_segment::generated});
    source_ = std::move(source);
}

std::int64_t response_writer::body_length() const {
    std::int64_t total = 0;
    for (const body_segment& s : segments_)
        total += s.kind == body_segment::generated ? source_->length() : s.length;
    return total;
}

void response_writer::release_files(std::vector<int>& into) {
    // Reserving first means no push_back can throw once a descriptor has been released and has no
    // owner.
    into.reserve(into.size() + files_.size());
    for (core::unique_fd& file : files_) into.push_back(file.release());
    files_.clear();
}

void response_writer::reset() {
    // Every member but the lent scratch; the buffers keep their capacity. The source goes before the
    // files it may read are closed.
    status_ = 0;
    content_length_.reset();
    source_.reset();
    headers_.clear();
    bytes_.clear();
    segments_.clear();
    files_.clear();
}

}  // namespace http

namespace http {

void send_error(response_writer& w, int status, std::string_view message) {
    w.header().set(known_field::content_type, "text/plain; charset=utf-8");
    w.header().set(known_field::x_content_type_options, "nosniff");
    // The status goes before the body, since write would otherwise fix it at 200.
    w.write_header(status);
    w.write(message);
    w.write("\n");
}

void send_not_found(response_writer& w) { send_error(w, 404, "404 page not found"); }

}  // namespace http
