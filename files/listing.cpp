// Directory listings: the entries of an open directory, sorted by name, as an HTML link list.
#include "files/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "http/url.hpp"

namespace files {

void append_listing_line(std::string& out, std::string_view name, bool is_directory) {
    if (http::is_plain_name(name)) {
        // Most names: target and text are the name itself, the line written in one piece.
        constexpr std::string_view open = "<a href=\"", middle = "\">", close = "</a>\n";
        std::string_view slash = is_directory ? "/" : "";
        std::size_t at = out.size();
        out.resize(at + open.size() + middle.size() + close.size() + 2 * (name.size() + slash.size()));
        char* p = out.data() + at;
        for (std::string_view piece : {open, name, slash, middle, name, slash, close}) {
            std::memcpy(p, piece.data(), piece.size());
            p += piece.size();
        }
        return;
    }
    // The link target is percent-encoded and the link text HTML-escaped; "*" alone stays as it is.
    out += "<a href=\"";
    if (name == "*" && !is_directory) {
        out += '*';
    } else {
        std::size_t target = out.size();
        http::append_relative_reference(out, name);
        if (is_directory) out += '/';
        // Of the bytes with a meaning in HTML, percent-encoding leaves only "&", which in an
        // attribute starts a character reference.
        for (std::size_t at = out.find('&', target); at != std::string::npos; at = out.find('&', at + 1))
            out.insert(at + 1, "amp;");
    }
    out += "\">";
    http::append_html_escaped(out, name);
    if (is_directory) out += '/';
    out += "</a>\n";
}

namespace {

// Whether an entry is a directory itself, without following a symbolic link: 1 or 0; -1 when it
// vanished since its name was read (it is then left out), -2 on any other failure.
int entry_kind(int dir_fd, const char* name, unsigned char type) {
    if (type != DT_UNKNOWN) return type == DT_DIR;
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return S_ISDIR(st.st_mode);
    return errno == ENOENT ? -1 : -2;
}

}  // namespace

bool render_listing(int dir_fd, listing_entries& scratch, std::string& out) {
    // The entries come with getdents64 straight from the descriptor: no second descriptor, no stream
    // around it. From the start, since the descriptor may share its position with those other
    // requests of the round were given for the same open.
    using entry = listing_entries::entry;
    std::string& names = scratch.names;
    std::vector<entry>& entries = scratch.entries;
    names.clear();
    entries.clear();
    alignas(dirent64) char buf[16384];
    if (::lseek(dir_fd, 0, SEEK_SET) != 0) return false;
    while (true) {
        ssize_t n = ::getdents64(dir_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* d = reinterpret_cast<const dirent64*>(buf + at);
            at += d->d_reclen;
            const char* name = d->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            int kind = entry_kind(dir_fd, name, d->d_type);
            if (kind == -1) continue;
            if (kind == -2) return false;
            std::size_t length = std::strlen(name);
            std::uint64_t prefix = 0;
            for (std::size_t i = 0; i < 8; ++i) prefix = prefix << 8 | (i < length ? static_cast<unsigned char>(name[i]) : 0);
            entries.push_back({prefix, std::uint32_t(names.size()), std::uint32_t(length), kind == 1});
            names.append(name, length);
        }
    }

    auto name_of = [&](const entry& e) { return std::string_view(names).substr(e.offset, e.length); };
    // Plain byte order: no case folding, directories not grouped first.
    std::sort(entries.begin(), entries.end(), [&](const entry& a, const entry& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return name_of(a) < name_of(b);
    });
    out += "<pre>\n";
    for (const entry& e : entries) append_listing_line(out, name_of(e), e.is_directory);
    out += "</pre>\n";
    return true;
}

}  // namespace files
