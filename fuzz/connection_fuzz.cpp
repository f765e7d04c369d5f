// Fuzzes whole connections: the real connection state machine and file handler, fed arbitrary input in arbitrary pieces, with arbitrary room to write.
//
// The input is a script. Each step takes one byte: its low two bits choose the action and the rest
// an amount. 0: feed the next (amount + 1) bytes of the input as what arrived; 1: the client reads
// (amount * 512) bytes of what was sent, giving room to write; 2: the client reads everything;
// 3: the client ends its side. After the script the client reads everything until the connection
// wants nothing more. Then the whole output is checked.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "check.hpp"
#include "http/connection.hpp"
#include "http/request_parser.hpp"
#include "server/server.hpp"

namespace {

namespace fs = std::filesystem;

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A small tree to serve: a file, a larger one (sent with sendfile), a listing and an index page.
const http::router& serving_router() {
    static http::router* routes = [] {
        char tmpl[] = "/tmp/connection-fuzz-XXXXXX";
        fs::path root = ::mkdtemp(tmpl);
        fs::create_directories(root / "d" / "sub");
        fs::create_directories(root / "i");
        std::ofstream(root / "a.txt") << "alpha";
        std::ofstream(root / "big.bin") << std::string(100000, 'b');
        std::ofstream(root / "i" / "index.html") << "<p>index</p>";
        for (int i = 0; i < 60; ++i) std::ofstream(root / "d" / ("entry-" + std::to_string(i) + ".txt")) << i;
        if (::chdir(root.c_str()) != 0) std::abort();
        url_ts = "files";
        auto* r = new http::router();
        r->handle("/files/", hello);
        return r;
    }();
    return *routes;
}

std::size_t find_end_of_head(std::string_view s) {
    std::size_t end = s.find("\r\n\r\n");
    return end == std::string_view::npos ? end : end + 4;
}

std::string_view field(std::string_view head, std::string_view name) {
    std::string key = "\r\n" + std::string(name) + ": ";
    std::size_t at = head.find(key);
    if (at == std::string_view::npos) return {};
    at += key.size();
    return head.substr(at, head.find("\r\n", at) - at);
}

// The body of a chunked answer at the start of `s`: its size on the wire, or npos when malformed.
std::size_t chunked_size(std::string_view s) {
    std::size_t at = 0;
    while (true) {
        std::size_t lf = s.find("\r\n", at);
        if (lf == std::string_view::npos || lf == at) return std::string_view::npos;
        std::size_t size = 0;
        for (char c : s.substr(at, lf - at)) {
            int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (v < 0 || size > (std::size_t(1) << 40)) return std::string_view::npos;
            size = size * 16 + std::size_t(v);
        }
        at = lf + 2 + size;
        if (s.substr(at, 2) != "\r\n") return std::string_view::npos;
        at += 2;
        if (size == 0) return at;
    }
}

// Checks that `out` is a sequence of HTTP/1.1 answers whose framing agrees with their heads, and
// that nothing follows an answer that ends the connection. `requests` bounds the final answers.
void check_answers(std::string_view out, std::size_t requests, bool ending) {
    std::size_t finals = 0;
    while (!out.empty()) {
        CHECK(out.starts_with("HTTP/1.1 "));
        std::size_t head_end = find_end_of_head(out);
        CHECK(head_end != std::string_view::npos);
        std::string_view head = out.substr(0, head_end);
        int status = std::atoi(std::string(head.substr(9, 3)).c_str());
        CHECK(status >= 100 && status <= 599);
        out.remove_prefix(head_end);
        if (status < 200) continue;
        ++finals;
        CHECK(finals <= requests);
        bool closes = field(head, "Connection") == "close";
        std::string_view length = field(head, "Content-Length");
        bool chunked = field(head, "Transfer-Encoding") == "chunked";
        CHECK(!(chunked && !length.empty()));
        bool bodyless = status == 304 || status == 204;
        if (bodyless) CHECK(length.empty() && !chunked);
        // The answer to HEAD has the head of its GET but no body: what follows tells which it was.
        auto next_answer_at = [&](std::size_t at) { return at == out.size() || out.substr(at).starts_with("HTTP/1.1 "); };
        std::size_t body = 0;
        if (!length.empty()) {
            body = std::stoull(std::string(length));
            if (body > out.size() || !next_answer_at(body)) {
                CHECK(next_answer_at(0));
                body = 0;
            }
        } else if (chunked) {
            if (!next_answer_at(0)) {
                body = chunked_size(out);
                CHECK(body != std::string_view::npos);
            }
        } else if (!bodyless && !next_answer_at(0)) {
            // Delimited by the close: the rest is the body, and the connection must end.
            CHECK(ending);
            return;
        }
        out.remove_prefix(body);
        if (closes) CHECK(out.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const http::router& routes = serving_router();
    std::string_view script(reinterpret_cast<const char*>(data), size);
    const std::size_t descriptors_before = open_descriptors();
    std::string sent;
    bool ended = false;
    {
        int pair[2];
        CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0);
        int small = 4096;
        ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        http::connection_context ctx(routes);
        http::connection c(pair[0], ctx);
        std::size_t requests = 0;  // an upper bound: every request line carries a version
        std::string fed;

        auto read_client = [&](std::size_t most) {
            char buf[65536];
            while (most > 0) {
                ssize_t n = ::recv(pair[1], buf, std::min(most, sizeof buf), 0);
                if (n <= 0) break;
                sent.append(buf, std::size_t(n));
                most -= std::size_t(n);
            }
            if (c.wants_output()) c.on_writable();
        };
        auto closed = [&] { return c.current() == http::connection::state::closed; };

        for (std::size_t i = 0; i < script.size() && !closed();) {
            std::uint8_t step = std::uint8_t(script[i++]);
            std::size_t amount = step >> 2;
            switch (step & 3) {
            case 0: {
                std::string_view piece = script.substr(i, amount + 1);
                i += piece.size();
                fed.append(piece);
                // Nothing is read after the connection has decided to end.
                if (c.wants_input() && !ended) c.on_input(piece);
                break;
            }
            case 1:
                read_client(amount * 512);
                break;
            case 2:
                read_client(SIZE_MAX);
                break;
            case 3:
                if (!ended && c.wants_input()) c.on_end_of_input();
                ended = true;
                break;
            }
            // Kept input never exceeds one request head (and the read that completed it).
            CHECK(c.buffered_input() <= http::max_head_length + script.size());
        }
        for (int round = 0; round < 1000 && c.wants_output(); ++round) read_client(SIZE_MAX);
        if (!ended && c.wants_input()) {
            c.on_end_of_input();
            ended = true;
        }
        for (int round = 0; round < 1000 && c.wants_output(); ++round) read_client(SIZE_MAX);
        read_client(SIZE_MAX);
        CHECK(!c.wants_output());

        for (std::size_t at = fed.find("HTTP/"); at != std::string::npos; at = fed.find("HTTP/", at + 1)) ++requests;
        // A head cut off or unreadable gets one raw answer of its own.
        check_answers(sent, requests + 1, closed() || c.current() == http::connection::state::lingering);
        ::close(pair[1]);
        ::close(pair[0]);
    }
    // The connection and its context are gone: every file they opened is closed.
    CHECK(open_descriptors() == descriptors_before);
    return 0;
}
