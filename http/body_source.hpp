// A response body produced while it is sent, pulled piece by piece by the transmitter.
#pragma once
#include "http/layer.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/file_stretch.hpp"

namespace http {

// What the protocol layer sees of a body that its producer makes up as it goes (a multipart body,
// say): its length up front, then bytes on demand.
class body_source {
public:
    enum class pulled {
        more,        // pull again once what this pull gave has been sent
        done,        // the body is complete
        short_body,  // the body ends here, short of its length (a file shrank or failed)
    };

    virtual ~body_source() = default;

    // The exact byte count of the body, known before any of it is produced.
    virtual std::int64_t length() const = 0;

    // Appends the next bytes of the body to `out` until it holds at least `target` bytes, or stops
    // early where the next stretch is better sent straight from a file: `region` then names it (it
    // is left alone otherwise), to be sent after `out` and before the next pull.
    virtual pulled pull(std::string& out, std::size_t target, core::file_stretch& region) = 0;
};

}  // namespace http
