// Draining on SIGTERM and SIGINT: every state a connection can be in ends as it should, the process exits 0 after the last, and a second signal ends it at once.
#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

#include "harness.hpp"

namespace wire {
namespace {

constexpr std::size_t big_size = 16 * 1024 * 1024;  // far more than socket buffers hold

// One connection per event loop at least: the server hands connections to its loops in turn.
unsigned usable_cpus() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

// Whether the server has closed its listener.
bool refusing() {
    int fd = server_process::try_connect();
    if (fd < 0) return true;
    ::close(fd);
    return false;
}

// Waits until the first bytes of an answer have arrived, without reading them.
bool answer_begun(const client& c) {
    pollfd p{c.fd(), POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
}

// Whether the server still holds its socket of the connection `c` (seen without reading from it,
// which would make room for an answer that waits).
bool server_holds(const client& c) {
    auto ends = server_ends(c.local_port());
    return std::any_of(ends.begin(), ends.end(), [](const server_end& e) { return e.inode != "0"; });
}

// Reads an answer a little at a time, as a client on a slow link does: `chunk` bytes, then a pause;
// after `slow_for`, the rest as fast as it comes.
std::string read_slowly(client& c, std::size_t chunk, std::chrono::milliseconds pause,
                        std::chrono::seconds slow_for = std::chrono::seconds(120)) {
    std::string out;
    std::vector<char> buffer(1 << 20);
    auto began = std::chrono::steady_clock::now();
    auto give_up = began + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < give_up) {
        pollfd p{c.fd(), POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1) continue;
        bool slow = std::chrono::steady_clock::now() < began + slow_for;
        ssize_t n = ::recv(c.fd(), buffer.data(), slow ? chunk : buffer.size(), 0);
        if (n <= 0) break;
        out.append(buffer.data(), std::size_t(n));
        std::size_t total = support::response_size(out, false);
        if (total != 0 && out.size() >= total) break;
        if (slow) std::this_thread::sleep_for(pause);
    }
    return out;
}

class drain : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(server_.tree() / "a.txt", "alpha");
        big_ = random_bytes(big_size, 23);
        write_file(server_.tree() / "big.bin", big_);
        server_.start();
    }
    server_process server_;
    std::string big_;
};

TEST_F(drain, each_connection_ends_after_its_answer) {
    const std::string get_a = request("GET", "/files/a.txt");
    const std::string get_big = request("GET", "/files/big.bin");
    // The answer to a request that the server read after the drain began: the last, and it says so.
    auto last_answer = [](client& c) {
        response r = parse(c.read_response());
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "alpha");
        EXPECT_EQ(r["Connection"], "close");
        EXPECT_TRUE(c.closed_by_peer());
    };
    // The big file's answer, under way before the signal: whole, its head as sent then.
    auto whole_big_answer = [&](client& c) {
        response r = parse(c.read_response(false, 20000));
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == big_) << r.body.size() << " of " << big_.size() << " bytes, or other bytes";
        EXPECT_FALSE(r.has("Connection"));
        bool closed = false;
        EXPECT_EQ(c.read_all(3000, &closed), "") << "a waiting request was answered";
        EXPECT_TRUE(closed);
    };
    struct row {
        const char* name;
        unsigned copies;
        std::function<void(client&)> before;  // brings the connection into its state
        std::function<void(client&)> after;   // once the drain has begun
    };
    const row rows[] = {
        {"connected, no request yet", 1, [](client&) {},
         [&](client& c) {
             c.send(get_a);
             last_answer(c);
         }},
        {"head half sent", 1, [&](client& c) { c.send(get_a.substr(0, 20)); },
         [&](client& c) {
             c.send(get_a.substr(20));
             last_answer(c);
         }},
        {"chunked body being read", 1,
         [](client& c) {
             c.send("POST /files/a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
         },
         [&](client& c) {
             c.send("0\r\n\r\n");
             last_answer(c);
         }},
        {"body being read past", 1,
         [](client& c) {
             c.send("POST /files/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'b'));
             response r = parse(c.read_response());
             EXPECT_EQ(r.body, "alpha");
             EXPECT_FALSE(r.has("Connection"));
         },
         [](client& c) {
             // Closed only once the body has ended, so that nothing unread resets the answer away.
             EXPECT_FALSE(c.closed_by_peer(300)) << "closed before the body ended";
             c.send(std::string(99000, 'b'));
             bool closed = false;
             EXPECT_EQ(c.read_all(3000, &closed), "");
             EXPECT_TRUE(closed);
         }},
        {"lingering after a 431", 1,
         [](client& c) {
             c.send(request("GET", "/files/" + std::string(head_limit, 'a')));
             bool closed = false;
             EXPECT_EQ(c.read_all(5000, &closed), raw_431);
             EXPECT_TRUE(closed);
         },
         [&](client& c) {
             // Input is still dropped, not answered.
             c.send(get_a);
             EXPECT_EQ(c.read_all(1000), "");
         }},
        {"pipelined requests waiting behind an answer in flight", 1,
         [&](client& c) {
             c.send(get_big + get_a + get_a);
             EXPECT_TRUE(answer_begun(c));
         },
         whole_big_answer},
        // The process goes on until this answer has been read.
        {"answer in flight to a slow reader", 1,
         [&](client& c) {
             c.send(get_big);
             EXPECT_TRUE(answer_begun(c));
         },
         [&](client& c) {
             EXPECT_EQ(server_.wait_exit(0), -1) << "exited with an answer still under way";
             whole_big_answer(c);
         }},
        // The server must not wait for it, nor fail on it.
        {"answer in flight, then the client resets", 1,
         [&](client& c) {
             c.send(get_big);
             EXPECT_TRUE(answer_begun(c));
         },
         [](client& c) { c.reset(); }},
        // Last, one on every event loop (each takes connections in turn), and each the last its
        // loop looks at when the drain begins: once all are closed, every loop has seen every
        // connection with the drain begun.
        {"idle keep-alive", usable_cpus(),
         [&](client& c) {
             c.send(get_a);
             EXPECT_EQ(parse(c.read_response()).body, "alpha");
         },
         [](client& c) {
             bool closed = false;
             EXPECT_EQ(c.read_all(5000, &closed), "");
             EXPECT_TRUE(closed);
         }},
    };
    std::vector<std::vector<std::unique_ptr<client>>> connections;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        connections.emplace_back();
        for (unsigned i = 0; i < r.copies; ++i) r.before(*connections.back().emplace_back(std::make_unique<client>()));
    }
    server_.signal(SIGTERM);
    for (auto& idle : connections.back()) EXPECT_TRUE(idle->closed_by_peer(5000)) << "an idle connection stays";
    EXPECT_TRUE(refusing()) << "still accepting";
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        for (auto& c : connections[i]) rows[i].after(*c);
    }
    int status = server_.wait_exit();
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
    EXPECT_EQ(server_.log(), "");
}

// A drain ends: a connection that moves no byte is closed after a short grace (shorter for one that
// has sent nothing at all, longer for one whose answer is under way), and one whose request is still
// arriving, however steadily it trickles in, after its own grace; while an answer that is being
// read, however slowly, is finished.
TEST_F(drain, connections_that_stop_moving_or_trickle_are_closed_and_steady_downloads_finish) {
    constexpr auto silent_grace = std::chrono::seconds(2), stalled_grace = std::chrono::seconds(5),
                   arrival_grace = std::chrono::seconds(10), answer_grace = std::chrono::seconds(15);
    constexpr auto margin = std::chrono::seconds(15);
    struct row {
        const char* name;
        std::chrono::seconds grace;
        std::function<void(client&)> before;
        std::string trickle = "";  // sent a byte at a time, more often than the stalled grace, until closed
    };
    const row rows[] = {
        {"connected, sends nothing", silent_grace, [](client&) {}},
        {"part of a head", stalled_grace, [](client& c) { c.send("GET /files/a.t"); }},
        {"part of a body being read past", stalled_grace,
         [](client& c) {
             c.send("POST /files/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'b'));
             EXPECT_EQ(parse(c.read_response()).body, "alpha");
         }},
        {"part of a chunked body", stalled_grace,
         [](client& c) { c.send("POST /files/a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"); }},
        {"stops reading its answer", answer_grace,
         [](client& c) {
             c.send(request("GET", "/files/big.bin"));
             EXPECT_TRUE(answer_begun(c));
         }},
        {"a head trickling in", arrival_grace, [](client& c) { c.send("GET /files/a.t"); },
         "xt HTTP/1.1\r\nHost: x\r\n" + std::string(100, 'x')},
        {"a body read past trickling in", arrival_grace,
         [](client& c) {
             c.send("POST /files/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'b'));
             EXPECT_EQ(parse(c.read_response()).body, "alpha");
         },
         std::string(100, 'b')},
        {"a chunked body trickling in", arrival_grace,
         [](client& c) { c.send("POST /files/a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"); },
         "1\r\nh\r\n1\r\ne\r\n1\r\nl\r\n1\r\nl\r\n1\r\no\r\n1\r\n!\r\n1\r\n!\r\n1\r\n!\r\n1\r\n!\r\n1\r\n!\r\n"},
    };
    std::vector<std::unique_ptr<client>> stalled;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        r.before(*stalled.emplace_back(std::make_unique<client>()));
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> trickles;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        if (rows[i].trickle.empty()) continue;
        trickles.emplace_back([&, i] {
            for (char byte : rows[i].trickle) {
                for (int tick = 0; tick < 10 && !done; ++tick) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (done || ::send(stalled[i]->fd(), &byte, 1, MSG_NOSIGNAL) != 1) return;
            }
        });
    }
    // Small windows: the server's side of each answer outlasts the graces rather than waiting whole
    // in socket buffers. The slow reader takes so little, so seldom, that its window opens only
    // every few reads, and never wide enough for the server to write into.
    client steady(16 * 1024), slow(8 * 1024);
    for (client* c : {&steady, &slow}) {
        c->send(request("GET", "/files/big.bin"));
        ASSERT_TRUE(answer_begun(*c));
    }

    auto signalled = std::chrono::steady_clock::now();
    server_.signal(SIGTERM);
    std::string download, slow_download;
    std::thread reader([&] { download = read_slowly(steady, 16 * 1024, std::chrono::milliseconds(5)); });
    std::thread slow_reader([&] {
        slow_download = read_slowly(slow, 4 * 1024, std::chrono::seconds(3), answer_grace + stalled_grace);
    });
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        while (server_holds(*stalled[i]) && std::chrono::steady_clock::now() < signalled + rows[i].grace + margin)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto closed_after = std::chrono::steady_clock::now() - signalled;
        EXPECT_FALSE(server_holds(*stalled[i])) << "still open";
        EXPECT_GE(closed_after, rows[i].grace) << "closed before its grace";
    }
    done = true;
    for (std::thread& t : trickles) t.join();
    reader.join();
    slow_reader.join();
    for (const std::string* got : {&download, &slow_download}) {
        SCOPED_TRACE(got == &download ? "steady download" : "slow download");
        response r = parse(*got);
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == big_) << r.body.size() << " of " << big_.size() << " bytes, or other bytes";
    }
    EXPECT_GT(std::chrono::steady_clock::now() - signalled, answer_grace) << "the downloads did not outlast the graces";
    int status = server_.wait_exit(int(std::chrono::milliseconds(margin).count()));
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
    EXPECT_EQ(server_.log(), "");
}

// Connections that wait in the listener's queue when the drain begins are answered, not dropped,
// also when the server is short of descriptors for them, and when some of them reset while they
// wait: the server is stopped while they connect and send, so that all of them are queued when the
// signal is taken.
TEST(drain_queue, connections_queued_when_the_drain_begins_are_answered) {
    struct row {
        const char* name;
        rlim_t open_files;  // 0: as inherited
        int clients;
        int resetting;  // every this many clients, one resets while queued (0: none does)
    };
    const row rows[] = {{"plenty of descriptors", 0, 50, 0},
                        {"short of descriptors", 64, 148, 0},
                        {"some reset while queued", 64, 148, 3}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        server_process s;
        write_file(s.tree() / "a.txt", "alpha");
        if (r.open_files) s.limit_open_files(r.open_files);
        s.start();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        s.signal(SIGSTOP);
        std::vector<std::unique_ptr<client>> queued;
        for (int i = 0; i < r.clients; ++i) {
            queued.push_back(std::make_unique<client>());
            ASSERT_TRUE(queued.back()->connected());
            queued.back()->send(request("GET", "/files/a.txt"));
        }
        int reset = 0;
        for (int i = 0; r.resetting && i < r.clients; i += r.resetting, ++reset) queued[std::size_t(i)]->reset();
        s.signal(SIGTERM);
        s.signal(SIGCONT);
        int answered = 0;
        for (auto& c : queued) {
            if (!c->connected()) continue;
            // Short of descriptors, the file may not open: the answer is then the 500 error reply.
            response a = parse(c->read_response(false, 20000));
            bool whole = (a.status == 200 && a.body == "alpha") || (a.status == 500 && a.body == "500 Internal Server Error\n");
            if (whole && a["Connection"] == "close") ++answered;
            c.reset();  // frees the server's descriptor at once
        }
        EXPECT_EQ(answered, r.clients - reset);
        int status = s.wait_exit(20000);
        EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
    }
}

TEST_F(drain, a_connection_lingering_after_a_431_is_waited_for) {
    client c;
    c.send(request("GET", "/files/" + std::string(head_limit, 'a')));
    bool closed = false;
    EXPECT_EQ(c.read_all(5000, &closed), raw_431);
    EXPECT_TRUE(closed);
    auto answered = std::chrono::steady_clock::now();
    server_.signal(SIGTERM);
    int status = server_.wait_exit();
    // The client keeps its side open: the linger lasts its half second from the answer.
    EXPECT_GE(std::chrono::steady_clock::now() - answered, std::chrono::milliseconds(300));
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
}

TEST_F(drain, without_connections_exits_0_at_once) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        server_.stop();
        server_.start();
        server_.signal(sig);
        int status = server_.wait_exit(2000);
        EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
        EXPECT_EQ(server_.log(), "");
    }
}

TEST_F(drain, second_signal_ends_the_process_at_once) {
    const std::pair<int, int> rows[] = {{SIGTERM, SIGTERM}, {SIGINT, SIGINT}, {SIGTERM, SIGINT}, {SIGINT, SIGTERM}};
    for (auto [first, second] : rows) {
        SCOPED_TRACE(std::string(strsignal(first)) + ", then " + strsignal(second));
        server_.stop();
        server_.start();
        client slow;
        slow.send(request("GET", "/files/big.bin"));
        ASSERT_TRUE(answer_begun(slow));
        server_.signal(first);
        for (int i = 0; i < 500 && !refusing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(refusing());
        EXPECT_EQ(server_.wait_exit(200), -1) << "exited with an answer under way";
        server_.signal(second);
        int status = server_.wait_exit(2000);
        ASSERT_NE(status, -1) << "still running";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == second) << "wait status " << status;
    }
}

}  // namespace
}  // namespace wire
