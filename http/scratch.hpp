// Buffers that request handlers reuse from request to request, owned by the thread that serves them.
#pragma once
#include "http/layer.hpp"

#include <string>
#include <string_view>

#include "http/http_date.hpp"
#include "net/io_ring.hpp"

namespace http {

// What a handler would otherwise allocate for each request. The connections' context owns one and
// lends it to each response writer it fills, so serving allocates nothing once these have grown,
// and no handler keeps state of its own between requests. This part is the router's and the
// date's; whoever registers handlers derives the rest of what they need (made by the factory given
// to the connections), and may prepare for a round's requests through the hooks below. Nothing in
// it describes a file beyond the round in which the file was opened.
struct scratch_buffers {
    virtual ~scratch_buffers() = default;

    std::string cleaned_path;     // the router's cleaned form of the URL path
    http_date_cache last_modified;

    // The event loop read the beginnings of a round's requests together, and these had whole heads:
    // for each, `prepare` may plan work for the request for `target` and returns a mark for it (-1
    // for none); then `prepare_all` does the planned work together through `ring`.
    virtual int prepare(std::string_view target) {
        (void)target;
        return -1;
    }
    virtual void prepare_all(net::io_ring& ring) { (void)ring; }
    // A request for `target` is being answered; `mark` is what prepare gave for it, or -1.
    virtual void begin_request(int mark, std::string_view target) {
        (void)mark;
        (void)target;
    }
    // The round is over: what was prepared and not taken goes.
    virtual void round_ended() {}
};

}  // namespace http
