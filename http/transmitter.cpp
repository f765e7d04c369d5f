// Sends one framed response through a transport, resuming after partial writes.
#include "http/transmitter.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace http {

namespace {
// File ranges up to this size are read into the send buffer, so that a small response leaves in
// one write (or with a round's batch of them); larger ones go by sendfile.
constexpr std::int64_t copy_limit = 32 * 1024;
// The send buffer is topped up with small pieces until it holds this much.
constexpr std::size_t batch_size = 64 * 1024;
// One sendfile call moves at most this much. Small calls let the peer start reading while the rest
// is still being queued, which on loopback measured about a tenth more throughput than 256 KiB to
// 4 MiB calls (bench/ scenario D).
constexpr std::int64_t sendfile_chunk = 64 * 1024;
// One send moves at most about this much, so that connections fetching large files take turns
// instead of each filling its socket before the next is served: every peer keeps reading, and on
// loopback that measured about a third more throughput with 8 clients (bench/ scenario D).
constexpr std::size_t turn_size = 256 * 1024;
// The end of a chunked body, after its one chunk.
constexpr std::string_view chunked_trailer = "\r\n0\r\n\r\n";

// The size of the sendfile calls of a stretch that takes several: a whole number of the
// connection's segments, so that no call ends in a small segment of its own (each call is pushed as
// it ends; on loopback, whose segments are just under 64 KiB, 64 KiB calls sent a 53-byte segment
// after every full one, and cost about a third more CPU per byte in bench/ scenario D).
std::int64_t segment_aligned_chunk(net::transport& out) {
    int segment = out.segment_size();
    if (segment <= 0) return sendfile_chunk;
    return std::max<std::int64_t>(segment, sendfile_chunk / segment * segment);
}
}  // namespace

void transmitter::start(const framing& f, std::string& head) {
    std::swap(buf_, head);
    at_.buf_sent = 0;
    at_.segment = f.send_body ? 0 : w_.segments().size();
    at_.trailer_pending = f.send_body && f.chunked;
    at_.cut_short = false;
    at_.file_fd = -1;
    at_.file_left = 0;
}

void transmitter::clear() {
    // The buffers keep their capacity.
    w_.reset();
    buf_.clear();
    reads_.clear();
    at_ = {};
}

bool transmitter::take_file(int fd, std::int64_t offset, std::int64_t length) {
    if (length > copy_limit) {
        at_.file_fd = fd;
        at_.file_offset = offset;
        at_.file_left = length;
        return true;
    }
    std::size_t at = buf_.size();
    buf_.resize(at + std::size_t(length));
    std::int64_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd, buf_.data() + at + got, std::size_t(length - got), offset + got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    buf_.resize(at + std::size_t(got));
    return got == length;
}

bool transmitter::next_piece() {
    auto segments = w_.segments();
    if (at_.segment == segments.size()) {
        buf_ += chunked_trailer;
        at_.trailer_pending = false;
        return true;
    }
    const body_segment& s = segments[at_.segment];
    switch (s.kind) {
    case body_segment::bytes:
        buf_ += w_.bytes(s);
        ++at_.segment;
        return true;
    case body_segment::file:
        ++at_.segment;
        return take_file(s.fd, s.offset, s.length);
    case body_segment::generated:
        return pull_generated();
    }
    return false;
}

bool transmitter::pull_generated() {
    core::file_stretch region;
    switch (w_.source().pull(buf_, at_.buf_sent + batch_size, region)) {
    case body_source::pulled::more:
        if (region.length > 0) {
            at_.file_fd = region.fd;
            at_.file_offset = region.offset;
            at_.file_left = region.length;
        }
        return true;
    case body_source::pulled::done:
        ++at_.segment;
        return true;
    case body_source::pulled::short_body:
        return false;
    }
    return false;
}

void transmitter::fill() {
    while (!at_.cut_short && at_.file_left == 0 && buf_.size() - at_.buf_sent < batch_size && more_pieces())
        if (!next_piece()) at_.cut_short = true;  // a file yielded less than its range: end the body here
}

std::optional<transmitter::whole_answer> transmitter::whole(std::size_t limit) {
    if (at_.buf_sent > 0 || at_.cut_short || at_.file_left > 0) return std::nullopt;
    auto segments = w_.segments().subspan(at_.segment);
    std::size_t size = buf_.size() + (at_.trailer_pending ? chunked_trailer.size() : 0);
    bool in_place = true;
    for (const body_segment& s : segments) {
        if (s.kind == body_segment::generated || (s.kind == body_segment::file && s.length > copy_limit)) {
            in_place = false;
            break;
        }
        size += std::size_t(s.length);
    }
    if (!in_place) {
        // A generated body is produced now, as it would be for sending.
        fill();
        if (at_.cut_short || at_.file_left > 0 || more_pieces() || buf_.size() >= limit) return std::nullopt;
        return whole_answer{buf_, {}};
    }
    if (size >= limit) return std::nullopt;
    reads_.clear();
    for (const body_segment& s : segments) {
        if (s.kind == body_segment::bytes) {
            buf_ += w_.bytes(s);
        } else if (s.length > 0) {
            reads_.push_back({{s.fd, s.offset, s.length}, buf_.size()});
        }
    }
    at_.segment = w_.segments().size();
    if (at_.trailer_pending) {
        buf_ += chunked_trailer;
        at_.trailer_pending = false;
    }
    return whole_answer{buf_, reads_};
}

void transmitter::resume(std::string_view bytes, bool cut_short) {
    clear();
    buf_.assign(bytes);
    at_.cut_short = cut_short;
}

transmitter::outcome transmitter::send(net::transport& out) {
    std::size_t turn_left = turn_size;
    while (true) {
        fill();

        if (at_.buf_sent < buf_.size()) {
            if (turn_left == 0) return outcome::yielded;
            bool more = !at_.cut_short && (at_.file_left > 0 || more_pieces());
            ssize_t n = out.send(std::string_view(buf_).substr(at_.buf_sent), more);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN ? outcome::blocked : outcome::failed;
            }
            at_.buf_sent += std::size_t(n);
            turn_left -= std::min(turn_left, std::size_t(n));
            if (at_.buf_sent < buf_.size()) continue;
            buf_.clear();
            at_.buf_sent = 0;
        }
        if (at_.file_left > 0 && !at_.cut_short) {
            if (turn_left == 0) return outcome::yielded;
            std::int64_t length = at_.file_left;
            if (length > sendfile_chunk) {
                if (at_.chunk == 0) at_.chunk = segment_aligned_chunk(out);
                length = std::min(length, at_.chunk);
            }
            ssize_t n = out.send_file(at_.file_fd, at_.file_offset, std::size_t(length));
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) return outcome::blocked;
                // A failed read of the file and a failed socket look alike here; either ends the body.
                return outcome::failed;
            }
            if (n == 0) {
                at_.cut_short = true;
            } else {
                at_.file_offset += n;
                at_.file_left -= n;
                turn_left -= std::min(turn_left, std::size_t(n));
            }
            continue;
        }
        if (at_.cut_short) return outcome::short_body;
        if (!more_pieces()) return outcome::sent;
    }
}

}  // namespace http
