// Fuzzes whole connections: the real connection state machine and file handler, fed arbitrary input in arbitrary pieces, with arbitrary room to write, batched answers, resets and failed sends.
//
// The input is a script. Its first byte chooses how answers go: with bit 0 set, small whole
// answers wait in a batch until a round ends, as in the event loop; otherwise each goes at once.
// Each step then takes one byte: its low two bits choose the action and the rest an amount, for
// the connection the script is on (there is one at first). 0: feed the next (amount + 1) bytes of
// the input as what arrived; 1: the client reads (amount * 512) bytes of what was sent, giving
// room to write; 2: the client reads everything; 3: event (amount % 8), with (amount / 8) as its
// parameter p:
//   0 the client ends its side;
//   1 the round ends: the batch is sent, then ended connections it no longer refers to go;
//   2 the next send of this connection's batched answer fails (EPIPE, ECONNRESET for an odd p);
//   3 that send has room for (p * 256) bytes only;
//   4 the client resets: it reads nothing more, and sends to it fail;
//   5 a file shrinks under the answers made from it: a.txt to p bytes (p < 4), else big.bin to
//     (p - 4) * 30000;
//   6 another client connects, and the script goes on with it;
//   7 the script goes on with the next connection that has not ended.
// After the script each client reads everything until its connection wants nothing more, ends
// its side and reads again. A client's output is checked when its connection goes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "http/connection.hpp"
#include "http/request_parser.hpp"
#include "server/server.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t npos = std::string_view::npos;

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The files a script may shrink, written again after every run that did.
void write_shrinkable_files() {
    std::ofstream("a.txt") << "alpha";
    std::ofstream("big.bin") << std::string(100000, 'b');
}

// A small tree to serve (the working directory): a file, a larger one (sent with sendfile), a
// listing and an index page. No file holds "HTTP/1.1 ", so a body never looks like an answer.
const http::router& serving_router() {
    static http::router* routes = [] {
        char tmpl[] = "/tmp/connection-fuzz-XXXXXX";
        fs::path root = ::mkdtemp(tmpl);
        fs::create_directories(root / "d" / "sub");
        fs::create_directories(root / "i");
        std::ofstream(root / "i" / "index.html") << "<p>index</p>";
        for (int i = 0; i < 60; ++i) std::ofstream(root / "d" / ("entry-" + std::to_string(i) + ".txt")) << i;
        if (::chdir(root.c_str()) != 0) std::abort();
        write_shrinkable_files();
        // As the server: sendfile to a client that reset costs an EPIPE, not the process.
        ::signal(SIGPIPE, SIG_IGN);
        url_ts = "files";
        auto* r = new http::router();
        r->handle("/files/", hello);
        return r;
    }();
    return *routes;
}

constexpr std::string_view status_line_start = "HTTP/1.1 ";

std::size_t find_end_of_head(std::string_view s) {
    std::size_t end = s.find("\r\n\r\n");
    return end == npos ? end : end + 4;
}

std::string_view field(std::string_view head, std::string_view name) {
    std::string key = "\r\n" + std::string(name) + ": ";
    std::size_t at = head.find(key);
    if (at == npos) return {};
    at += key.size();
    return head.substr(at, head.find("\r\n", at) - at);
}

// The body of a chunked answer at the start of `s`: its size on the wire, or npos when malformed.
// When `may_be_cut`, `s` may end anywhere inside the body, which then takes all of `s`.
std::size_t chunked_size(std::string_view s, bool may_be_cut) {
    const std::size_t cut = may_be_cut ? s.size() : npos;
    std::size_t at = 0;
    while (true) {
        std::size_t lf = s.find("\r\n", at);
        if (lf == npos) {
            // Ended inside a chunk's size line.
            std::string_view line = s.substr(at);
            if (line.ends_with('\r')) line.remove_suffix(1);
            return line.find_first_not_of("0123456789abcdef") == npos ? cut : npos;
        }
        if (lf == at) return npos;
        std::size_t size = 0;
        for (char c : s.substr(at, lf - at)) {
            int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (v < 0 || size > (std::size_t(1) << 40)) return npos;
            size = size * 16 + std::size_t(v);
        }
        at = lf + 2 + size;
        // Ended inside the chunk's data or the line end after it.
        if (at > s.size() || s.size() - at < 2) return std::string_view("\r\n").starts_with(s.substr(std::min(at, s.size()))) ? cut : npos;
        if (s.substr(at, 2) != "\r\n") return npos;
        at += 2;
        if (size == 0) return at;
    }
}

// Checks that `out` is a sequence of HTTP/1.1 answers whose framing agrees with their heads, and
// that nothing follows an answer that ends the connection. `requests` bounds the final answers.
// When `may_be_cut` (the client reset, or a file shrank under an answer), the output may stop
// anywhere inside its last answer: what arrived is then a prefix of such a sequence.
void check_answers(std::string_view out, std::size_t requests, bool ending, bool may_be_cut) {
    // Whether an answer begins at `at` of the output left, or the output has ended (perhaps cut
    // inside that answer's first bytes).
    auto answer_at = [&](std::size_t at) {
        std::string_view rest = out.substr(at);
        return rest.starts_with(status_line_start) || (may_be_cut ? status_line_start.starts_with(rest) : rest.empty());
    };
    // A cut leaves nothing after it: no other answer begins in the bytes that follow.
    auto cut_here = [&] { CHECK(out.find(status_line_start, 1) == npos); };
    std::size_t finals = 0;
    while (!out.empty()) {
        std::size_t head_end = find_end_of_head(out);
        if (head_end == npos && may_be_cut) {
            CHECK(answer_at(0));
            cut_here();
            return;
        }
        CHECK(out.starts_with(status_line_start));
        CHECK(head_end != npos);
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
        std::size_t body = 0;
        if (!length.empty()) {
            body = std::stoull(std::string(length));
            if (body > out.size() || !answer_at(body)) {
                if (may_be_cut && body > out.size() && !answer_at(0)) {
                    cut_here();
                    return;
                }
                CHECK(answer_at(0));
                body = 0;
            }
        } else if (chunked) {
            if (!answer_at(0)) {
                body = chunked_size(out, may_be_cut);
                CHECK(body != npos);
            }
        } else if (!bodyless && !answer_at(0)) {
            // Delimited by the close: the rest is the body, and the connection must end.
            CHECK(ending);
            return;
        }
        out.remove_prefix(body);
        if (closes) CHECK(out.empty());
    }
}

struct client;
class scripted_batch;

// How the connection writes: straight to its socket, and small whole answers into the script's
// batch when the script batches them.
struct scripted_transport final : net::socket_transport {
    scripted_transport(int socket, client& owner, scripted_batch* batch)
        : socket_transport(socket), owner(owner), batch(batch) {}
    std::size_t queue_room(std::size_t files) const override;
    void queue(std::string_view bytes, std::span<const core::file_read> reads,
               std::vector<core::unique_fd> files) override;

    client& owner;
    scripted_batch* batch;
};

// One client: its end of a socket pair, the connection serving the other end, and what the
// script has done to them.
struct client {
    client(int server_end, int client_end, http::connection_context& ctx, scripted_batch* batch)
        : server(server_end), peer(client_end), out(server_end, *this, batch), conn(out, ctx) {}
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    int server;  // closed only when the record goes, as the event loop closes a socket
    int peer;    // -1 once the client has reset
    scripted_transport out;
    http::connection conn;
    std::string fed;
    std::string received;
    std::string unread;        // sent by the client, not yet read by the connection
    bool input_ended = false;  // the client has ended its side
    bool end_read = false;     // and the connection has read that end
    bool finished = false;    // ended as the event loop ends a connection: only its batch reports reach it
    bool ending = false;      // its connection had ended when it was finished
    bool may_be_cut = false;  // a reset or a shrinking file may have cut its last answer short
    int in_batch = 0;         // batched answers not yet reported to it
    // What the next send of its batched answer gives: an errno, or room for this much only.
    int send_error = 0;
    std::size_t send_room = SIZE_MAX;

    bool closed() const { return conn.current() == http::connection::state::closed; }
    bool queued() const { return conn.current() == http::connection::state::queued; }

    // As the event loop: whatever ends the connection, it is abandoned and hears only of its batch.
    void finish() {
        if (finished) return;
        ending = closed() || conn.current() == http::connection::state::lingering;
        conn.abandon();
        finished = true;
    }
    // After each event, as the loop: a closed connection is finished; one that takes input reads
    // what waits in its socket, and then the end of it.
    void settle() {
        while (!finished) {
            if (closed()) {
                finish();
                return;
            }
            if (!conn.wants_input()) return;
            if (!unread.empty()) {
                std::string piece;
                piece.swap(unread);
                conn.on_input(piece);
            } else if (input_ended && !end_read) {
                end_read = true;
                conn.on_end_of_input();
            } else {
                return;
            }
        }
    }

    void receive(std::size_t most) {
        char buf[65536];
        while (most > 0) {
            ssize_t n = ::recv(peer, buf, std::min(most, sizeof buf), 0);
            if (n <= 0) break;
            received.append(buf, std::size_t(n));
            most -= std::size_t(n);
        }
    }
    // Reading gives the connection room to write.
    void read(std::size_t most) {
        receive(most);
        if (conn.wants_output()) conn.on_writable();
        settle();
    }

    void reset() {
        ::close(peer);
        peer = -1;
        may_be_cut = true;
        // A socket waiting for room hears of it by a failed send, any other by a failed read, which
        // the loop answers with abandon.
        if (conn.wants_output()) conn.on_writable();
        finish();
        ending = true;
    }
};

using client_list = std::vector<std::unique_ptr<client>>;

// The event loop's batch as a script drives it: answers wait until the round ends (or a connection
// needs to know how its answer went); then their stretches of files are read into place and each
// is sent with the room or the failure the script chose for it.
class scripted_batch {
public:

    void add(client& owner, std::string_view bytes, std::span<const core::file_read> reads,
             std::vector<core::unique_fd> files) {
        // The loop's batch sends answers added one after another for one socket as one send, with
        // one report: a second answer before the first is reported would keep the connection's
        // count of entries above 0 for good, and the connection would never be freed.
        CHECK(owner.in_batch == 0);
        entry e{&owner, {}, {}};
        std::size_t copied = 0;
        for (const core::file_read& r : reads) {
            e.bytes.append(bytes.substr(copied, r.at - copied));
            copied = r.at;
            e.reads.push_back({e.bytes.size(), r.fd, r.offset, r.length});
            e.bytes.append(r.length, '\0');
        }
        e.bytes.append(bytes.substr(copied));
        entries_.push_back(std::move(e));
        for (core::unique_fd& file : files) held_.push_back(std::move(file));
        // The files read at the flush are among those handed over, so they stay open until then.
        for (const core::file_read& r : reads)
            CHECK(std::find_if(held_.begin(), held_.end(), [&](const core::unique_fd& f) { return f.get() == r.fd; }) !=
                  held_.end());
        ++owner.in_batch;
    }

    void flush() {
        std::vector<entry> round;
        round.swap(entries_);
        for (entry& e : round) send(e);
        held_.clear();
    }

private:
    struct entry {
        client* owner;
        std::string bytes;                  // the whole answer, with room for its stretches of files
        std::vector<core::file_read> reads;  // each `at` into `bytes`
    };

    void send(entry& e) {
        client& k = *e.owner;
        // A file that gives less than its stretch (it shrank) ends the answer where it stopped.
        std::size_t end = e.bytes.size();
        bool cut = false;
        for (const core::file_read& r : e.reads) {
            ssize_t got = ::pread(r.fd, e.bytes.data() + r.at, r.length, r.offset);
            if (got != ssize_t(r.length)) {
                end = r.at + std::size_t(std::max<ssize_t>(got, 0));
                cut = true;
                break;
            }
        }
        std::string_view bytes(e.bytes.data(), end);
        int error = std::exchange(k.send_error, 0);
        std::size_t room = std::exchange(k.send_room, SIZE_MAX);
        std::size_t sent = 0;
        if (!error && room > 0) {
            ssize_t n = ::send(k.server, bytes.data(), std::min(room, bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                sent = std::size_t(n);
            } else if (errno != EAGAIN) {
                error = errno;
            }
        }
        bool was_finished = k.finished;
        --k.in_batch;
        k.conn.on_queued_sent(error ? std::string_view() : bytes.substr(sent), error, cut);
        // The loop frees a finished connection once its reports are in: it must stay ended.
        if (was_finished) CHECK(k.closed());
        // Nothing may follow an answer that failed, or that ended short of what its head announced.
        if (error || (cut && sent == bytes.size())) CHECK(k.closed());
        k.settle();
    }

    std::vector<entry> entries_;
    std::vector<core::unique_fd> held_;  // files the batched answers are read from
};

std::size_t scripted_transport::queue_room(std::size_t) const {
    return batch && owner.in_batch == 0 ? net::transport::most_queued : 0;
}

void scripted_transport::queue(std::string_view bytes, std::span<const core::file_read> reads,
                               std::vector<core::unique_fd> files) {
    batch->add(owner, bytes, reads, std::move(files));
}

// At most this many clients at once, finished ones not yet gone included.
constexpr std::size_t max_clients = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const http::router& routes = serving_router();
    std::string_view script(reinterpret_cast<const char*>(data), size);
    const bool batched = !script.empty() && (script[0] & 1);
    if (!script.empty()) script.remove_prefix(1);
    const std::size_t descriptors_before = open_descriptors();
    bool shrunk = false;
    {
        client_list clients;
        scripted_batch batch;
        core::retired_files retired;
        http::connection_context ctx(routes, retired, std::make_unique<hello_buffers>());
        client* target = nullptr;

        auto connect = [&] {
            int pair[2];
            CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0);
            int small = 4096;
            ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            clients.push_back(std::make_unique<client>(pair[0], pair[1], ctx, batched ? &batch : nullptr));
            target = clients.back().get();
        };
        // The connection goes, and its client reads what is left and checks all it received.
        auto close_client = [&](client& k) {
            ::close(k.server);
            if (k.peer >= 0) {
                k.receive(SIZE_MAX);
                ::close(k.peer);
            }
            std::size_t requests = 0;  // an upper bound: every request line carries a version
            for (std::size_t at = k.fed.find("HTTP/"); at != npos; at = k.fed.find("HTTP/", at + 1)) ++requests;
            // A head cut off or unreadable gets one raw answer of its own.
            check_answers(k.received, requests + 1, k.ending, k.may_be_cut);
        };
        // As the event loop ends a round: the batch goes, then finished connections it no longer
        // refers to are freed.
        auto end_round = [&] {
            batch.flush();
            for (auto k = clients.begin(); k != clients.end();) {
                if (!(*k)->finished || (*k)->in_batch > 0) {
                    ++k;
                    continue;
                }
                if (target == k->get()) target = nullptr;
                close_client(**k);
                k = clients.erase(k);
            }
        };
        // The next client that has not ended after the one the script is on, or null.
        auto next_client = [&]() -> client* {
            auto at = std::find_if(clients.begin(), clients.end(), [&](auto& k) { return k.get() == target; });
            auto from = at == clients.end() ? clients.begin() : at + 1;
            for (auto k = from; k != clients.end(); ++k)
                if (!(*k)->finished) return k->get();
            for (auto k = clients.begin(); k != from; ++k)
                if (!(*k)->finished) return k->get();
            return nullptr;
        };
        auto event = [&](unsigned kind, unsigned p, client* on) {
            switch (kind) {
            case 0:
                if (!on) return;
                on->input_ended = true;
                on->settle();
                return;
            case 1:
                end_round();
                return;
            case 2:
                if (on) on->send_error = p % 2 ? ECONNRESET : EPIPE;
                return;
            case 3:
                if (on) on->send_room = p * 256;
                return;
            case 4:
                if (on) on->reset();
                return;
            case 5:
                CHECK(::truncate(p < 4 ? "a.txt" : "big.bin", p < 4 ? p : (p - 4) * 30000) == 0);
                shrunk = true;
                for (auto& k : clients) k->may_be_cut = true;
                return;
            case 6:
                if (clients.size() < max_clients) connect();
                return;
            case 7:
                target = next_client();
                return;
            }
        };

        connect();
        for (std::size_t i = 0; i < script.size();) {
            std::uint8_t step = std::uint8_t(script[i++]);
            std::size_t amount = step >> 2;
            client* on = target && !target->finished ? target : nullptr;
            switch (step & 3) {
            case 0: {
                std::string_view piece = script.substr(i, amount + 1);
                i += piece.size();
                if (!on || on->input_ended) break;
                on->fed.append(piece);
                on->unread.append(piece);
                on->settle();
                break;
            }
            case 1:
                if (on) on->read(amount * 512);
                break;
            case 2:
                if (on) on->read(SIZE_MAX);
                break;
            case 3:
                event(unsigned(amount % 8), unsigned(amount / 8), on);
                break;
            }
            // Kept input never exceeds one request head (and the read that completed it).
            for (auto& k : clients) CHECK(k->conn.buffered_input() <= http::max_head_length + script.size());
        }

        // The clients read until no connection waits for room or for its batched answer to go.
        auto drain = [&] {
            for (int round = 0; round < 1000; ++round) {
                end_round();
                bool waiting = false;
                for (auto& k : clients) {
                    if (k->finished) continue;
                    k->read(SIZE_MAX);
                    waiting |= !k->finished && (k->conn.wants_output() || k->queued());
                }
                if (!waiting) break;
            }
        };
        drain();
        for (auto& k : clients) {
            if (k->finished || k->input_ended) continue;
            k->input_ended = true;
            k->settle();
        }
        drain();
        for (auto& k : clients) {
            if (k->finished) continue;
            k->read(SIZE_MAX);
            CHECK(!k->conn.wants_output() && !k->queued());
            k->finish();
        }
        end_round();
        CHECK(clients.empty());
    }
    if (shrunk) write_shrinkable_files();
    // The connections and their context are gone: every file they opened is closed.
    CHECK(open_descriptors() == descriptors_before);
    return 0;
}
