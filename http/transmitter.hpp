// Sends one framed response through a transport, resuming after partial writes.
#pragma once
#include "http/layer.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_stretch.hpp"
#include "http/response.hpp"
#include "http/serializer.hpp"
#include "net/transport.hpp"

namespace http {

class transmitter {
public:
    enum class outcome {
        sent,     // everything went out
        blocked,  // the socket is full; call send again when it is writable
        yielded,  // this turn's share went out; call send again once other connections had theirs
        short_body,  // the body ended short of what was announced (a file shrank or failed)
        failed,   // the peer is gone or the socket failed
    };

    // Where the response is recorded before it is sent: handlers write into it in place.
    response_writer& writer() { return w_; }
    // Starts sending the recorded response after its framed head (swapped in; `head` gets back a
    // buffer with capacity).
    void start(const framing& f, std::string& head);
    outcome send(net::transport& out);
    // The whole framed response, when it is smaller than `limit` (nothing left for sendfile, no file
    // cut short) and nothing of it has gone yet; otherwise empty, and send carries on as usual.
    // Small stretches of files come as reads still to be done, so that whoever sends the bytes can
    // read them into place; the response is then theirs to send (only clear may follow).
    struct whole_answer {
        std::string_view bytes;  // without the stretches of files
        std::span<const core::file_read> reads;
    };
    std::optional<whole_answer> whole(std::size_t limit);
    // Takes over `bytes`, the unsent rest of a response sent elsewhere, to send them.
    // `cut_short`: the bytes end short of the response (a file shrank), so sending them ends with
    // outcome::short_body.
    void resume(std::string_view bytes, bool cut_short = false);
    // Drops whatever is left and closes the response's files.
    void clear();

private:
    void fill();
    bool more_pieces() const { return at_.segment < w_.segments().size() || at_.trailer_pending; }
    // Moves the next piece of body into buf_ (small ones) or into the current file range.
    bool next_piece();
    bool take_file(int fd, std::int64_t offset, std::int64_t length);
    // Pulls the generated body into buf_ until the batch is full, or up to a file range it offers.
    bool pull_generated();

    response_writer w_;
    std::string buf_;
    std::vector<core::file_read> reads_;  // of the whole response, when it is handed over as one
    // How far sending has come: set back as one, so that no part of it can be missed.
    struct progress {
        std::size_t buf_sent = 0;
        std::size_t segment = 0;
        bool trailer_pending = false;  // the chunked body's "\r\n0\r\n\r\n"
        bool cut_short = false;
        int file_fd = -1;  // the file range being sent with sendfile
        std::int64_t file_offset = 0;
        std::int64_t file_left = 0;
        std::int64_t chunk = 0;  // bytes per sendfile call of a long stretch, once asked of the socket
    } at_;
};

}  // namespace http
