// The router: path cleaning and its redirect, the "*" target, and longest-pattern dispatch.
#pragma once
#include "http/layer.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace http {

using handler = void (*)(response_writer&, const request&);

class router {
public:
    // Registers `h` under `pattern`. A pattern ending in a slash names a subtree; the same pattern
    // without that slash then redirects to it, unless it was registered itself.
    // Registration happens before serving starts; lookups afterwards only read the table.
    void handle(std::string_view pattern, handler h);

    // Answers one request: by itself (the "*" target, a cleaning redirect, not found) or through
    // the handler of the longest matching pattern.
    void serve(response_writer& w, const request& r) const;

private:
    struct entry {
        std::string pattern;
        handler h;                 // null for a redirect entry
        bool explicit_registration;
        std::string redirect_to;  // the target of a redirect entry, already percent-encoded
    };
    const entry* match(std::string_view path) const;

    std::vector<entry> entries_;  // longest pattern first
};

// The process-wide router.
router& default_router();

// A 301 to `target`: a target without scheme and host is cleaned once more (its query kept
// unchanged); GET alone gets a short HTML body linking to it.
void redirect(response_writer& w, const request& r, std::string_view target);

}  // namespace http
