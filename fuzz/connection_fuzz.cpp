// Fuzzes whole connections: the real connection state machine, file handler and answer batch, fed arbitrary input in arbitrary pieces, with arbitrary room to write, resets and abandons.
//
// The input is a script. Its first byte chooses how answers go: with bit 0 set (and a ring here),
// small whole answers wait in the event loop's batch until it is flushed; otherwise each goes at once.
// Each step then takes one byte: its low two bits choose the action and the rest an amount, for
// the connection the script is on (there is one at first). 0: feed the next (amount + 1) bytes of
// the input as what arrived; 1: the client reads (amount * 512) bytes of what was sent, giving
// room to write; 2: the client reads everything; 3: event (amount % 8), with (amount / 8) as its
// parameter p:
//   0 the client ends its side;
//   1 the round ends: the batch is sent, then ended connections it no longer refers to go;
//   2 the batch is sent, as between two connections' turns: ended connections stay;
//   3 the connection is ended as the loop ends one (at a deadline, or a failed read), its
//     client not told;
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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "served_tree.hpp"
#include "http/connection.hpp"
#include "http/request_parser.hpp"
#include "net/answer_batch.hpp"
#include "server/server.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t npos = std::string_view::npos;

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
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

// One client: its end of a socket pair, and the connection serving the other end, which writes
// straight to its socket or, when the script batches answers, queues small whole ones in the
// event loop's own batch; and what the script has done to them.
struct client final : net::batched_transport {
    client(int server_end, int client_end, http::connection_context& ctx, net::answer_batch* batch)
        : batched_transport(server_end), server(server_end), peer(client_end), batch_(batch), conn(*this, ctx) {}

    net::answer_batch* batch() const override { return batch_; }
    // As the event loop hears of a batched answer: the connection is told, then settled.
    void reported(std::string_view unsent, int error, bool cut_short) override {
        bool was_finished = finished;
        conn.on_queued_sent(unsent, error, cut_short);
        // The loop frees a finished connection once its reports are in: it must stay ended.
        if (was_finished) CHECK(closed());
        // Nothing may follow an answer that failed, or that ended short of what its head announced.
        if (error || (cut_short && unsent.empty())) CHECK(closed());
        settle();
    }

    int server;  // closed only when the record goes, as the event loop closes a socket
    int peer;    // -1 once the client has reset
    net::answer_batch* batch_;
    http::connection conn;
    std::string fed;
    std::string received;
    std::string unread;        // sent by the client, not yet read by the connection
    bool input_ended = false;  // the client has ended its side
    bool end_read = false;     // and the connection has read that end
    bool finished = false;    // ended as the event loop ends a connection: only its batch reports reach it
    bool ending = false;      // its connection had ended when it was finished
    bool may_be_cut = false;  // a reset, an abandon or a shrinking file may have cut its last answer short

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

// At most this many clients at once, finished ones not yet gone included.
constexpr std::size_t max_clients = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const http::router& routes = serving_router("/tmp/connection-fuzz-XXXXXX");
    std::string_view script(reinterpret_cast<const char*>(data), size);
    const bool batched = !script.empty() && (script[0] & 1);
    if (!script.empty()) script.remove_prefix(1);
    // The event loop's ring, as a loop keeps it for its life.
    static const std::unique_ptr<net::io_ring> ring = net::io_ring::open();
    const std::size_t descriptors_before = open_descriptors();
    bool shrunk = false;
    {
        core::retired_files retired;
        std::optional<net::answer_batch> batch;
        if (batched && ring) batch.emplace(*ring, retired);
        client_list clients;
        http::connection_context ctx(routes, retired, std::make_unique<hello_buffers>());
        client* target = nullptr;

        auto connect = [&] {
            int pair[2];
            CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0);
            int small = 4096;
            ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            clients.push_back(std::make_unique<client>(pair[0], pair[1], ctx, batch ? &*batch : nullptr));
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
            if (batch) batch->flush();
            for (auto k = clients.begin(); k != clients.end();) {
                if (!(*k)->finished || (*k)->in_batch()) {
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
                if (batch) batch->flush();
                return;
            case 3:
                if (!on) return;
                on->may_be_cut = true;
                on->finish();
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
