// In-process tests of the server loop: crash containment, body framing, the accept back-off and its log, accept failures while draining.
#include "net/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <limits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/server.hpp"
#include "../support.hpp"

// While set, every allocation of at least this many bytes fails: memory running out, on demand.
// Every form of new and delete is replaced, so that all of them agree on malloc and free.
std::atomic<std::size_t> failing_allocation_size{0};
// While positive, counts down the allocations of the server's threads: the one that reaches zero fails.
std::atomic<long> failing_allocation_countdown{0};
// The test's own thread, which plays the clients, never sees an allocation fail.
thread_local bool spared_from_failing_allocations = false;

namespace {
void* allocate(std::size_t n) {
    std::size_t limit = failing_allocation_size.load(std::memory_order_relaxed);
    if (limit != 0 && n >= limit) return nullptr;
    if (!spared_from_failing_allocations && failing_allocation_countdown.load(std::memory_order_relaxed) > 0 &&
        failing_allocation_countdown.fetch_sub(1) == 1)
        return nullptr;
    return std::malloc(n ? n : 1);
}
void* allocate_or_throw(std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return allocate_or_throw(n); }
void* operator new[](std::size_t n) { return allocate_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
// The compiler cannot see that new above is malloc; both replacements go together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

void ok(http::response_writer& w, const http::request&) { w.write("ok"); }
void boom(http::response_writer&, const http::request&) { throw std::runtime_error("boom"); }
void boom_late(http::response_writer& w, const http::request&) {
    w.write(std::string(100, 'p'));
    throw std::runtime_error("late");
}
void odd(http::response_writer&, const http::request&) { throw 42; }
// "/bytes/N": N bytes of body, length left to the server.
void bytes(http::response_writer& w, const http::request& r) {
    w.write(std::string(std::stoul(r.path.substr(r.path.rfind('/') + 1)), 'b'));
}
void announced(http::response_writer& w, const http::request&) {
    w.header().set("Content-Length", "5000");
    w.write(std::string(5000, 'c'));
}
void short_body(http::response_writer& w, const http::request&) {
    w.header().set("Content-Length", "100");
    w.write(std::string(10, 's'));
}

// A server on an ephemeral port, its accept loop on a thread of its own.
class live_server {
public:
    explicit live_server(const http::router& r) : acceptor_(hello_sessions(r)) {
        error_ = acceptor_.listen(":0");
        port_ = acceptor_.port();
        thread_ = std::thread([this] { acceptor_.serve(); });
    }
    ~live_server() {
        acceptor_.stop();
        thread_.join();
    }
    const std::string& error() const { return error_; }
    std::uint16_t port() const { return port_; }

private:
    net::acceptor acceptor_;
    std::string error_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

using support::client;
using support::field;
using support::stamped;

std::string get(const std::string& path, const std::string& version = "HTTP/1.1") {
    return "GET " + path + " " + version + "\r\nHost: x\r\n\r\n";
}

// Standard error of the whole process goes to a temporary file while this lives.
class stderr_capture {
public:
    stderr_capture() {
        char name[] = "/tmp/server-test-stderr-XXXXXX";
        int fd = ::mkstemp(name);
        path_ = name;
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~stderr_capture() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        ::unlink(path_.c_str());
    }
    std::string text() const { return support::read_file(path_); }
    // Waits up to two seconds for `needle` to show up.
    std::string wait_for(const std::string& needle) const {
        std::string t;
        for (int i = 0; i < 200 && (t = text()).find(needle) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return t;
    }

private:
    std::string path_;
    int saved_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(server_loop, pause_format) {
    const std::pair<std::int64_t, const char*> rows[] = {
        {5, "5ms"}, {10, "10ms"}, {320, "320ms"}, {640, "640ms"}, {1000, "1s"},
    };
    for (const auto& [ms, text] : rows) EXPECT_EQ(net::format_pause(ms), text) << ms;
}

TEST(server_loop, crashing_handler_loses_only_its_connection) {
    stderr_capture captured;
    http::router r;
    r.handle("/ok", ok);
    r.handle("/boom", boom);
    r.handle("/boom-late", boom_late);
    r.handle("/odd", odd);
    live_server server(r);
    ASSERT_EQ(server.error(), "");

    // A connection opened before the crashes must survive them.
    client bystander(server.port());
    bystander.send(get("/ok"));
    ASSERT_TRUE(bystander.read_response().ends_with("\r\n\r\nok"));

    struct row {
        const char* path;
        const char* text;  // the failure's description in the log, or null when unspecified
    };
    for (const row& x : {row{"/boom", "boom"}, row{"/boom-late", "late"}, row{"/odd", nullptr}}) {
        SCOPED_TRACE(x.path);
        client c(server.port());
        ASSERT_TRUE(c.connected());
        c.send(get(x.path) + get("/ok"));
        bool closed = false;
        std::string got = c.read_all(5000, &closed);
        EXPECT_TRUE(closed);
        // No answer, or a truncated one; never one that looks complete.
        EXPECT_EQ(support::response_size(got), 0u) << got;

        std::string prefix = "http: panic serving 127.0.0.1:" + std::to_string(c.local_port()) + ": ";
        std::string log = captured.wait_for(prefix);
        std::vector<std::string> lines = lines_of(log);
        auto entry = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return stamped(l) && l.find(prefix) == 20;
        });
        ASSERT_NE(entry, lines.end()) << log;
        if (x.text) {
            EXPECT_EQ(entry->substr(20 + prefix.size()), x.text);
        }
        // A trace follows: at least one line that is not the next log entry.
        ASSERT_NE(entry + 1, lines.end()) << log;
        EXPECT_FALSE(entry[1].empty() || stamped(entry[1])) << log;
    }
    EXPECT_LT(captured.text().size(), 3u * (65536 + 200)) << "a trace longer than its limit";

    bystander.send(get("/ok"));
    EXPECT_TRUE(bystander.read_response().ends_with("\r\n\r\nok"));
    client after(server.port());
    after.send(get("/ok"));
    EXPECT_TRUE(after.read_response().ends_with("\r\n\r\nok"));
}

TEST(server_loop, memory_running_out_ends_only_that_connection) {
    stderr_capture captured;
    http::router r;
    r.handle("/ok", ok);
    live_server server(r);
    ASSERT_EQ(server.error(), "");
    client bystander(server.port());
    bystander.send(get("/ok"));
    ASSERT_TRUE(bystander.read_response().ends_with("\r\n\r\nok"));

    // A head that never ends is kept while it grows; keeping it soon needs a block that fails.
    const std::string endless = "GET /ok HTTP/1.1\r\nHost: x\r\nX: " + std::string(2 << 20, 'a');
    client victim(server.port());
    ASSERT_TRUE(victim.connected());
    failing_allocation_size = 1 << 20;
    victim.send(endless);
    bool closed = false;
    std::string got = victim.read_all(5000, &closed);
    failing_allocation_size = 0;
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
    std::string line = "http: panic serving 127.0.0.1:" + std::to_string(victim.local_port()) + ": std::bad_alloc\n";
    EXPECT_NE(captured.wait_for(line).find(line), std::string::npos) << captured.text();

    bystander.send(get("/ok"));
    EXPECT_TRUE(bystander.read_response().ends_with("\r\n\r\nok"));
    client after(server.port());
    after.send(get("/ok"));
    EXPECT_TRUE(after.read_response().ends_with("\r\n\r\nok"));
}

// Memory running out at any one allocation of the server's threads while a round of clients is
// served (reading ahead, planning opens, batching answers, accepting): at most those clients lose
// their connection; the process serves on and keeps no descriptor.
TEST(server_loop, memory_running_out_anywhere_in_a_round_ends_at_most_its_connections) {
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    char tmpl[] = "/tmp/server-alloc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::filesystem::path root = tmpl;
    support::write_file(root / "a.txt", "alpha");
    support::write_file(root / "d" / "b.txt", "beta");
    ASSERT_EQ(::chdir(root.c_str()), 0);
    url_ts = "files";
    http::router r;
    r.handle("/files/", hello);
    spared_from_failing_allocations = true;

    const std::string requests[] = {get("/files/a.txt"), get("/files/d/"), get("/files/a.txt") + get("/files/d/b.txt")};
    // Clients that ask together, so that the server sees them in one round.
    auto round = [&](std::uint16_t port) {
        std::vector<std::unique_ptr<client>> clients;
        for (int i = 0; i < 6; ++i) clients.push_back(std::make_unique<client>(port));
        for (std::size_t i = 0; i < clients.size(); ++i) clients[i]->send(requests[i % 3]);
        int answered = 0;
        for (auto& c : clients) answered += c->read_response(false, 2000).starts_with("HTTP/1.1 200 OK");
        return answered;
    };
    std::size_t descriptors = support::open_descriptors();
    for (long n = 1; n <= 120; ++n) {
        SCOPED_TRACE("the allocation that fails: " + std::to_string(n));
        live_server server(r);
        ASSERT_EQ(server.error(), "");
        round(server.port());  // the targets are known from now on: the next round opens ahead
        failing_allocation_countdown = n;
        round(server.port());
        failing_allocation_countdown = 0;
        EXPECT_EQ(round(server.port()), 6);
    }
    EXPECT_EQ(support::open_descriptors(), descriptors);
    EXPECT_EQ(::chdir(cwd), 0);
    std::filesystem::remove_all(root);
}

TEST(server_loop, body_framing_around_the_buffer_size) {
    http::router r;
    r.handle("/ok", ok);
    r.handle("/bytes/", bytes);
    r.handle("/announced", announced);
    live_server server(r);
    ASSERT_EQ(server.error(), "");

    struct row {
        std::string request;
        std::size_t size;
        std::string length;  // the Content-Length expected, "" for none
        std::string chunk;   // the first chunk-size line expected, "" for no chunked coding
        bool stays_open;
    };
    const row rows[] = {
        {get("/bytes/0"), 0, "0", "", true},
        {get("/bytes/2048"), 2048, "2048", "", true},
        {get("/bytes/2049"), 2049, "", "801", true},
        {get("/bytes/3000"), 3000, "", "bb8", true},
        {get("/bytes/2048", "HTTP/1.0"), 2048, "2048", "", false},
        {"GET /bytes/2049 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 2049, "", "", false},
        {get("/announced"), 5000, "5000", "", true},
    };
    for (const row& x : rows) {
        SCOPED_TRACE(x.request.substr(0, x.request.find('\r')));
        client c(server.port());
        c.send(x.request);
        std::string got;
        if (x.stays_open) {
            got = c.read_response();
        } else {
            bool closed = false;
            got = c.read_all(5000, &closed);
            EXPECT_TRUE(closed);
        }
        std::size_t end = got.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << got;
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
        EXPECT_EQ(field(got, "Content-Length"), x.length);
        EXPECT_EQ(field(got, "Transfer-Encoding"), x.chunk.empty() ? "" : "chunked");
        std::string body = got.substr(end + 4);
        if (!x.chunk.empty()) {
            EXPECT_TRUE(body.starts_with(x.chunk + "\r\n")) << body.substr(0, 10);
            EXPECT_TRUE(body.ends_with("\r\n0\r\n\r\n"));
            EXPECT_EQ(body.size(), x.chunk.size() + 2 + x.size + 7);
        } else {
            EXPECT_EQ(body.size(), x.size);
        }
        if (x.stays_open) {
            c.send(get("/ok"));
            EXPECT_TRUE(c.read_response().ends_with("\r\n\r\nok"));
        }
    }
}

// The client cannot tell where such a response ends, so the connection must end with it.
TEST(server_loop, body_short_of_its_length_ends_the_connection) {
    http::router r;
    r.handle("/short", short_body);
    r.handle("/ok", ok);
    live_server server(r);
    ASSERT_EQ(server.error(), "");
    client c(server.port());
    c.send(get("/short"));
    bool closed = false;
    std::string got = c.read_all(2000, &closed);
    EXPECT_EQ(field(got, "Content-Length"), "100");
    EXPECT_TRUE(got.ends_with("\r\n\r\nssssssssss")) << got;
    EXPECT_TRUE(closed) << "the connection stayed open after a body 90 bytes short";
}

unsigned usable_cpus() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

// A server in a child process with few descriptors to spare; killed when this goes.
class starved_server {
public:
    starved_server() {
        char name[] = "/tmp/server-test-backoff-XXXXXX";
        int log = ::mkstemp(name);
        log_path_ = name;
        int ready[2];
        if (::pipe(ready) != 0) return;
        unsigned spare = 4 * usable_cpus() + 4;  // room for the loops' own descriptors, and a few
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(log, 2);
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != ready[1]) ::close(fd);
            http::router r;
            r.handle("/ok", ok);
            net::acceptor s(hello_sessions(r));
            if (!s.listen(":0").empty()) ::_exit(1);
            std::uint16_t port = s.port();
            int highest = 0;
            for (int fd = 0; fd < 1024; ++fd)
                if (::fcntl(fd, F_GETFD) != -1) highest = fd;
            rlimit lim{};
            ::getrlimit(RLIMIT_NOFILE, &lim);
            lim.rlim_cur = rlim_t(highest + 1 + spare);
            ::setrlimit(RLIMIT_NOFILE, &lim);
            if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(1);
            s.serve();
            ::_exit(0);
        }
        ::close(log);
        ::close(ready[1]);
        pollfd p{ready[0], POLLIN, 0};
        if (pid_ > 0 && ::poll(&p, 1, 5000) == 1 && ::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        ::close(ready[0]);
    }
    ~starved_server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::unlink(log_path_.c_str());
    }
    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }
    std::string log() const { return support::read_file(log_path_); }
    // Waits up to three seconds for the log to hold `needle` after `from`.
    bool wait_for(const std::string& needle, std::size_t from = 0) const {
        for (int i = 0; i < 300; ++i) {
            std::string l = log();
            if (l.size() > from && l.find(needle, from) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    std::string log_path_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

TEST(server_loop, accept_backs_off_when_out_of_descriptors) {
    starved_server server;
    ASSERT_GT(server.pid(), 0);
    ASSERT_NE(server.port(), 0);

    // More connections than the server has descriptors for; the rest wait in the backlog.
    const unsigned flood = 4 * usable_cpus() + 40;
    std::vector<std::unique_ptr<client>> held;
    for (unsigned i = 0; i < flood; ++i) held.push_back(std::make_unique<client>(server.port()));
    ASSERT_TRUE(server.wait_for("retrying in 5ms")) << server.log();
    std::time_t first_seen = std::time(nullptr);
    double cpu_before = support::cpu_seconds(server.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    double cpu_used = support::cpu_seconds(server.pid()) - cpu_before;
    std::string log = server.log();

    std::vector<std::string> pauses;
    for (const std::string& line : lines_of(log)) {
        const std::string lead = "http: Accept error: ", tail = "; retrying in ";
        std::size_t at = line.rfind(tail);
        ASSERT_TRUE(stamped(line) && line.find(lead) == 20 && at != std::string::npos) << line;
        std::string reason = line.substr(20 + lead.size(), at - 20 - lead.size());
        for (char& ch : reason) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_NE(reason.find("too many open files"), std::string::npos) << line;
        pauses.push_back(line.substr(at + tail.size()));
        if (pauses.size() == 1) {
            std::tm tm{};
            ::strptime(line.c_str(), "%Y/%m/%d %H:%M:%S", &tm);
            tm.tm_isdst = -1;
            EXPECT_LE(std::abs(std::mktime(&tm) - first_seen), 5) << "not the local time: " << line;
        }
    }
    const std::vector<std::string> doubling = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"};
    ASSERT_GE(pauses.size(), doubling.size()) << log;
    EXPECT_LE(pauses.size(), doubling.size() + 2) << log;
    for (std::size_t i = 0; i < pauses.size(); ++i)
        EXPECT_EQ(pauses[i], i < doubling.size() ? doubling[i] : "1s") << "line " << i;
    EXPECT_LT(cpu_used, 0.3) << "the server spins while it cannot accept";

    // Freed descriptors let it serve again.
    held.clear();
    client c(server.port());
    c.send(get("/ok"));
    EXPECT_TRUE(c.read_response().ends_with("\r\n\r\nok"));

    // A successful accept starts the pause over from its first step.
    std::size_t seen = server.log().size();
    for (unsigned i = 0; i < flood; ++i) held.push_back(std::make_unique<client>(server.port()));
    ASSERT_TRUE(server.wait_for("retrying in", seen));
    std::string fresh = server.log().substr(seen);
    EXPECT_EQ(fresh.substr(0, fresh.find('\n')).substr(fresh.find("retrying in")), "retrying in 5ms") << fresh;
}

// Accept failures injected in place of accept4. Those of one pending connection, or of a moment
// of memory pressure, are logged and retried after the usual pause; those of the listener end the loop.
TEST(server_loop, accept_failures) {
    struct row {
        int error;
        bool retried;
    };
    const row rows[] = {
        {ENETDOWN, true},  {EPROTO, true},       {ENOPROTOOPT, true}, {EHOSTDOWN, true},
        {ENONET, true},    {EHOSTUNREACH, true}, {EOPNOTSUPP, true},  {ENETUNREACH, true},
        {ENOBUFS, true},   {ENOMEM, true},       {EPERM, true},       {EBADF, false},
        {EINVAL, false},   {ENOTSOCK, false},
    };
    http::router r;
    r.handle("/ok", ok);
    for (const row& x : rows) {
        SCOPED_TRACE(std::strerror(x.error));
        stderr_capture captured;
        net::acceptor acceptor(hello_sessions(r));
        ASSERT_EQ(acceptor.listen(":0"), "");
        // A retried error: twice, then a real accept, then once more; a fatal one: every time.
        const std::vector<int> script = {x.error, x.error, 0, x.error};
        std::size_t step = 0;
        acceptor.set_accept([&](int listener) {
            int error = x.retried ? (step < script.size() ? script[step++] : 0) : x.error;
            if (error == 0) return net::accept_connection(listener);
            errno = error;
            return -1;
        });
        // Asked before the loop runs, which closes the listener on a fatal failure.
        const std::uint16_t port = acceptor.port();
        auto ended = std::async(std::launch::async, [&] { return acceptor.serve(); });

        if (!x.retried) {
            // The loop accepts once a connection waits.
            client waiting(port);
            bool returned = ended.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
            if (!returned) acceptor.stop();
            EXPECT_TRUE(returned) << "the accept loop went on after the listener failed";
            EXPECT_EQ(ended.get(), std::string("accept :0: ") + std::strerror(x.error));
            EXPECT_EQ(captured.text(), "");
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            client c(port);
            c.send(get("/ok"));
            EXPECT_TRUE(c.read_response().ends_with("\r\n\r\nok")) << "connection " << i;
        }
        acceptor.stop();
        EXPECT_EQ(ended.get(), "");
        // The pause doubles, and starts over after the accept in between.
        const std::vector<std::string> pauses = {"5ms", "10ms", "5ms"};
        const std::vector<std::string> lines = lines_of(captured.text());
        ASSERT_EQ(lines.size(), pauses.size()) << captured.text();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(stamped(lines[i])) << lines[i];
            EXPECT_EQ(lines[i].substr(20), std::string("http: Accept error: accept :0: ") + std::strerror(x.error) +
                                               "; retrying in " + pauses[i]);
        }
    }
}

// Accept failures while a drain begins or takes the listener's queue, with three clients queued
// before the loop runs. The drain is asked for from inside an accept, so that the loop sees it at
// that very point. A transient failure pauses and goes back to what it interrupted; a failure of
// the listener while its queue is taken gives up the rest of the queue, and the drain still ends.
TEST(server_loop, accept_failures_during_a_drain) {
    struct call {
        bool drain;  // asks for the drain first
        int error;   // 0: a real accept
    };
    struct row {
        const char* name;
        std::vector<call> script;  // the first calls of accept; real accepts follow
        std::size_t answered;      // the first this many clients are answered, the rest closed unanswered
        std::vector<std::string> pauses;
    };
    const row rows[] = {
        {"the drain asked for as a pause begins", {{true, ENOBUFS}}, 3, {"5ms"}},
        {"a transient failure while the queue is taken", {{true, 0}, {false, ENOBUFS}}, 3, {"5ms"}},
        {"the listener failing while its queue is taken", {{true, 0}, {false, EBADF}}, 1, {}},
    };
    http::router r;
    r.handle("/ok", ok);
    for (const row& x : rows) {
        SCOPED_TRACE(x.name);
        stderr_capture captured;
        net::acceptor acceptor(hello_sessions(r));
        ASSERT_EQ(acceptor.listen(":0"), "");
        std::vector<std::unique_ptr<client>> queued;
        for (int i = 0; i < 3; ++i) {
            queued.push_back(std::make_unique<client>(acceptor.port()));
            ASSERT_TRUE(queued.back()->connected());
            queued.back()->send(get("/ok"));
        }
        std::size_t step = 0;
        acceptor.set_accept([&](int listener) {
            call c = step < x.script.size() ? x.script[step++] : call{false, 0};
            if (c.drain) acceptor.drain();
            if (c.error == 0) return net::accept_connection(listener);
            errno = c.error;
            return -1;
        });
        auto ended = std::async(std::launch::async, [&] { return acceptor.serve(); });

        for (std::size_t i = 0; i < queued.size(); ++i) {
            SCOPED_TRACE("client " + std::to_string(i));
            bool closed = false;
            std::string got = queued[i]->read_all(5000, &closed);
            EXPECT_TRUE(closed);
            if (i < x.answered) {
                EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << got;
            } else {
                EXPECT_EQ(got, "");
            }
        }
        bool returned = ended.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        if (!returned) acceptor.stop();
        EXPECT_TRUE(returned) << "the drain did not end";
        EXPECT_EQ(ended.get(), "");
        const std::vector<std::string> lines = lines_of(captured.text());
        ASSERT_EQ(lines.size(), x.pauses.size()) << captured.text();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(stamped(lines[i])) << lines[i];
            EXPECT_EQ(lines[i].substr(20), std::string("http: Accept error: accept :0: ") + std::strerror(ENOBUFS) +
                                               "; retrying in " + x.pauses[i]);
        }
    }
}

}  // namespace
