// The router: path cleaning and its redirect, the "*" target, and longest-pattern dispatch.
#include "http/router.hpp"

#include <algorithm>

#include "http/scratch.hpp"
#include "core/text.hpp"
#include "http/url.hpp"

namespace http {

// Maps URL paths to handlers through one table that registration keeps sorted and serving only
// reads. A request passes the "*" check first, then path cleaning, which may end in a redirect,
// and only then the table lookup, whose entry either calls a handler or redirects to the form with
// a slash. Both redirects go through the same function, which builds the Location and the small
// body.
router& default_router() {
    static router r;
    return r;
}

void router::handle(std::string_view pattern, handler h) {
    auto set = [this](std::string_view p, handler fn, bool is_explicit, std::string target) {
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const entry& e) { return e.pattern == p; });
        if (it == entries_.end()) it = entries_.insert(entries_.end(), entry{});
        *it = entry{std::string(p), fn, is_explicit, std::move(target)};
    };
    set(pattern, h, true, {});
    // Registering "/docs/" also makes "/docs" redirect to it. An explicit "/docs" is kept if it
    // came first, and replaces the redirect if it comes later, because set overwrites the entry
    // with the same pattern.
    if (!pattern.empty() && pattern.back() == '/') {
        std::string_view shorter = pattern.substr(0, pattern.size() - 1);
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const entry& e) { return e.pattern == shorter; });
        if (it == entries_.end() || !it->explicit_registration) {
            std::string target;
            append_path_escaped(target, pattern);
            set(shorter, nullptr, false, std::move(target));
        }
    }
    // match returns the first hit, so this order is what makes the longest pattern win: "/a/b/c"
    // reaches "/a/b/" before "/a/".
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const entry& a, const entry& b) { return a.pattern.size() > b.pattern.size(); });
}

const router::entry* router::match(std::string_view path) const {
    for (const entry& e : entries_) {
        bool subtree = !e.pattern.empty() && e.pattern.back() == '/';
        if (subtree ? path.starts_with(e.pattern) : path == e.pattern) return &e;
    }
    return nullptr;
}

void router::serve(response_writer& w, const request& r) const {
    if (r.target == "*") {
        if (r.method == "OPTIONS") {
            w.set_content_length(0);
            w.write_header(200);
            return;
        }
        if (r.at_least_11()) w.header().set(known_field::connection, "close");
        w.write_header(400);
        return;
    }
    if (r.method != "CONNECT" && !is_clean_url_path(r.path)) {
        std::string& cleaned = w.scratch().cleaned_path;
        clean_url_path(r.path, cleaned);
        // Only a real difference redirects; sending the client to the path it just asked for would
        // loop.
        if (cleaned != r.path) {
            std::string target;
            if (!r.scheme.empty() || !r.host.empty()) {
                target.append(r.scheme).append("://").append(r.host);
            }
            append_path_escaped(target, cleaned);
            // force_query keeps a bare "?" even though the query after it is empty.
            if (!r.raw_query.empty() || r.force_query) target.append("?").append(r.raw_query);
            redirect(w, r, target);
            return;
        }
    }
    const entry* e = match(r.path);
    if (!e) {
        send_not_found(w);
    } else if (e->h) {
        e->h(w, r);
    } else {
        redirect(w, r, e->redirect_to);
    }
}

namespace {

// Whether `target` carries a scheme ("http:") or a host ("//example.com/"); such a target is
// sent as it is.
bool has_scheme_or_host(std::string_view target) {
    std::string_view before_query = target.substr(0, target.find('?'));
    std::size_t colon = before_query.find(':');
    if (colon != std::string_view::npos && core::is_scheme(before_query.substr(0, colon))) return true;
    if (before_query.starts_with("//") && !before_query.starts_with("///")) {
        std::string_view authority = before_query.substr(2);
        // "//example.com/x" yields "example.com"; "//" alone yields nothing and is treated as a
        // path.
        return !authority.substr(0, authority.find('/')).empty();
    }
    return false;
}

}  // namespace

void redirect(response_writer& w, const request& r, std::string_view target) {
    std::string location;
    if (has_scheme_or_host(target)) {
        location = target;
    } else {
        std::size_t q = target.find('?');
        std::string_view path = target.substr(0, q);
        clean_path(path, location);
        // Puts back a final slash lost in cleaning, since subtree patterns match only with it.
        if (path.ends_with('/') && !location.ends_with('/')) location += '/';
        if (q != std::string_view::npos) location += target.substr(q);
    }
    w.header().set(known_field::location, location);
    w.write_header(301);
    if (r.method == "GET") {
        std::string body = "<a href=\"";
        // The location may hold characters such as "&" from the query, which need escaping inside
        // the attribute.
        append_html_escaped(body, location);
        body += "\">Moved Permanently</a>.\n\n";
        w.write(body);
    }
}

}  // namespace http
