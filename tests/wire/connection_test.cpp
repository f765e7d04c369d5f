// Connection handling on the wire: raw error answers, limits, Expect, framing, persistence, resilience.
#include <ctime>

#include "harness.hpp"

namespace wire {
namespace {

using namespace std::string_literals;

// A big send must not hang the test when the server stops reading.
void bound_sends(const client& c) {
    // Once set, a send that stays blocked for 5 seconds fails instead of waiting on. Call it
    // before the first large send on the connection, since it does nothing for a send already
    // under way.
    timeval tv{5, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A GET of a.txt whose head is exactly `size` bytes, padded in one header field.
std::string head_of_size(std::size_t size) {
    // The base is 43 bytes and the tail 4, so a size of 6000 gets 5953 bytes of padding. A size
    // below 47 would wrap the unsigned subtraction, so callers must ask for more than that.
    std::string base = "GET /files/a.txt HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    std::string tail = "\r\n\r\n";
    return base + std::string(size - base.size() - tail.size(), 'p') + tail;
}

// One chunk of `n` bytes of `fill`, framed as a chunked body sends it.
std::string chunk(std::size_t n, char fill = 'c') {
    // 20 bytes hold the longest size line: 16 hex digits, CR, LF and the terminating NUL make 19.
    char size[20];
    // The size goes out in lower-case hex without leading zeros: for n = 100 the line is "64", and
    // the whole chunk takes 4 + 100 + 2 = 106 bytes. Tests that count bytes on the wire depend on
    // this framing.
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    return size + std::string(n, fill) + "\r\n";
}

// The fields of the answer for a.txt, whole; `connection` is its "Connection" value, "" for none.
std::multiset<std::string> alpha_fields(const std::string& connection) {
    // A multiset, so that comparing it with the fields of an answer fails on a field that is
    // missing, added or sent twice. Dates stand as "<date>", because their values change from run
    // to run.
    std::multiset<std::string> f = {"Accept-Ranges: bytes",
                                    "Cache-Control: no-cache, no-store, must-revalidate",
                                    "Content-Length: 5",
                                    "Content-Type: text/plain",
                                    "Date: <date>",
                                    "Expires: Sat, 01 Jan 1994 00:10:20 GMT",
                                    "Last-Modified: <date>",
                                    "Pragma: no-cache"};
    if (!connection.empty()) f.insert("Connection: " + connection);
    return f;
}

// Whether something has come from the server on `c`, without waiting.
bool answer_waiting(const client& c) {
    // A zero timeout makes poll return at once. The end of the stream or an error on the socket
    // also makes it return 1, so true does not prove that there are bytes to read.
    pollfd p{c.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// After an answer `r` on `c`: either the connection goes on (a pipelined GET of b.txt is answered),
// or the answer says "Connection: close" and the server closes.
void expect_kept_or_closed(client& c, const response& r, bool stays_open) {
    // The caller must have sent the GET of b.txt behind its own request already; nothing is sent
    // here. Without it the read would find no second answer even on a connection that stayed open.
    if (stays_open) {
        EXPECT_FALSE(r.has("Connection"));
        EXPECT_EQ(parse(c.read_response()).body, "bravo");
    } else {
        // Both signs are needed: the field tells the client not to send more, and the close must
        // really follow it.
        EXPECT_EQ(r["Connection"], "close");
        EXPECT_TRUE(c.closed_by_peer());
    }
}

// The chunk-size lines of a chunked body, as sent.
std::vector<std::string> chunk_sizes(const std::string& raw) {
    std::vector<std::string> sizes;
    // The body begins after the empty line, so `raw` must hold a complete head and a body that is
    // still chunked, not one already decoded.
    std::size_t at = raw.find("\r\n\r\n") + 4;
    while (at < raw.size()) {
        std::size_t lf = raw.find("\r\n", at);
        if (lf == std::string::npos) break;
        std::string line = raw.substr(at, lf - at);
        // The size is stored before the test for zero, so a body that ends properly leaves "0" as
        // the last element, which the caller checks.
        sizes.push_back(line);
        std::size_t size = std::stoull(line, nullptr, 16);
        if (size == 0) break;
        // Skips the line end, the data and the line end after the data. For "5", CRLF, "hello",
        // CRLF at offset 0, lf is 1 and the next size line starts at 1 + 2 + 5 + 2 = 10.
        at = lf + 2 + size + 2;
    }
    return sizes;
}

// One server and one tree of files are shared by the whole suite, so a test here must leave both
// as it found them. Tests that change files or may harm the server use the resilience fixture,
// which starts a new server for each test.
class connections : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Created here and not as a static object, so that the server exists only while this suite
        // runs and is gone before another suite sets up its own.
        server_ = new server_process("files");
        const fs::path& t = server_->tree();
        write_file(t / "a.txt", "alpha");
        write_file(t / "b.txt", "bravo");
        for (const char* name : {"one.txt", "two.txt", "three.txt"}) write_file(t / "small" / name, name);
        // 39 entries of 30-byte names: a listing of a little under 3000 bytes, so its size in hex
        // has a letter in it.
        for (int i = 0; i < 39; ++i) {
            // Counting from 100 keeps the number at three digits, so the prefix is 10 bytes long
            // and 20 bytes of "x" bring the name to 30.
            std::string name = "entry-" + std::to_string(100 + i) + "-";
            write_file(t / "long" / (name + std::string(30 - name.size(), 'x')), "x");
        }
        // The file n7.txt holds "n7", so an answer that comes out of order shows by its body which
        // request it belongs to.
        for (int i = 0; i < 100; ++i) write_file(t / "seq" / ("n" + std::to_string(i) + ".txt"), "n" + std::to_string(i));
        // The test of large files behind full sockets calls random_bytes with the same two
        // arguments to get the bodies it expects, so a change to the arguments here must be made
        // there too.
        write_file(t / "big" / "40k.bin", random_bytes(40000, 40));
        write_file(t / "big" / "100k.bin", random_bytes(100000, 100));
        server_->start();
    }
    static void TearDownTestSuite() {
        delete server_;
        // Back to null, so that a use after the suite has ended fails at once instead of reaching
        // a deleted object.
        server_ = nullptr;
    }
    static server_process* server_;
};
server_process* connections::server_ = nullptr;

// Compares the whole byte stream of the connection with the expected raw answer, so an added
// header field or a second answer fails as well. A row needs a connection of its own because the
// server closes after the answer.
TEST_F(connections, unreadable_requests_get_raw_400_and_close) {
    struct row {
        const char* name;
        std::string request;
        std::string text;  // appended after ": ", or empty for the bare answer
    };
    // The row with NUL needs the s suffix: a string made from a plain literal would end at the NUL
    // and lose the rest of the request. The letter z after \x01, \x7f and \0 also matters, since a
    // hex or octal digit there would become part of the escape.
    const row rows[] = {
        {"HTTP/3.0", "GET /files/a.txt HTTP/3.0\r\nHost: x\r\n\r\n", "unsupported protocol version"},
        {"HTTP/0.9", "GET /files/a.txt HTTP/0.9\r\nHost: x\r\n\r\n", "unsupported protocol version"},
        {"HTTP/2.0 GET", "GET /files/a.txt HTTP/2.0\r\nHost: x\r\n\r\n", "unsupported protocol version"},
        {"1.1 without Host", "GET /files/a.txt HTTP/1.1\r\nAccept: */*\r\n\r\n", "missing required Host header"},
        {"two Host", "GET /files/a.txt HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "too many Host headers"},
        {"two Host, same value", "GET /files/a.txt HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", "too many Host headers"},
        {"Host with space", "GET /files/a.txt HTTP/1.1\r\nHost: a b\r\n\r\n", "malformed Host header"},
        {"Host with slash", "GET /files/a.txt HTTP/1.1\r\nHost: a/b\r\n\r\n", "malformed Host header"},
        {"Host with quote", "GET /files/a.txt HTTP/1.0\r\nHost: a\"b\r\n\r\n", "malformed Host header"},
        {"name with space", "GET /files/a.txt HTTP/1.1\r\nHost: x\r\nBad Name: x\r\n\r\n", "invalid header name"},
        {"name with @", "GET /files/a.txt HTTP/1.1\r\nHost: x\r\na@b: x\r\n\r\n", "invalid header name"},
        {"space before colon", "GET /files/a.txt HTTP/1.1\r\nHost: x\r\nX-A : x\r\n\r\n", "invalid header name"},
        {"empty name", "GET /files/a.txt HTTP/1.1\r\nHost: x\r\n: x\r\n\r\n", "invalid header name"},
        {"value with \\x01", "GET /files/a.txt HTTP/1.1\r\nHost: x\r\nX-A: a\x01z\r\n\r\n", "invalid header value"},
        {"value with DEL", "GET /files/a.txt HTTP/1.1\r\nHost: x\r\nX-A: a\x7fz\r\n\r\n", "invalid header value"},
        {"value with NUL", "GET /files/a.txt HTTP/1.1\r\nHost: x\r\nX-A: a\0z\r\n\r\n"s, "invalid header value"},
        {"no version", "GET /files/a.txt\r\nHost: x\r\n\r\n", ""},
        {"one word", "GET\r\n\r\n", ""},
        {"method not a token", "G@T /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\n", ""},
        {"bad escape", "GET /files/%zz HTTP/1.1\r\nHost: x\r\n\r\n", ""},
        {"cut escape", "GET /files/a%4 HTTP/1.1\r\nHost: x\r\n\r\n", ""},
        {"no leading slash", "GET files/a.txt HTTP/1.1\r\nHost: x\r\n\r\n", ""},
        {"folded line", "GET /files/a.txt HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", ""},
        {"line without colon", "GET /files/a.txt HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", ""},
        {"length and chunked",
         "POST /files/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ""},
        {"two lengths", "POST /files/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", ""},
        {"length not a number", "POST /files/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", ""},
        {"negative length", "POST /files/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        client c;
        c.send(r.request);
        bool closed = false;
        // The end of the connection is recorded apart from the bytes, so the right answer on a
        // connection that stays open still fails the test.
        std::string got = c.read_all(5000, &closed);
        std::string want(raw_400);
        // With a text the answer is raw_400 followed by, for example, ": missing required Host
        // header"; with an empty text it must be raw_400 and nothing more.
        if (!r.text.empty()) want += ": " + r.text;
        EXPECT_EQ(got, want);
        EXPECT_TRUE(closed);
    }
}

// The counterpart of the rows that get 400. A missing Host is accepted on HTTP/1.0, an empty one
// on 1.1, and a repeated Content-Length passes when both values agree: 2 and 2 here, against the
// refused 3 and 4.
TEST_F(connections, tolerable_heads_are_served) {
    const std::pair<const char*, std::string> rows[] = {
        {"1.0 without Host", "GET /files/a.txt HTTP/1.0\r\n\r\n"},
        {"empty Host", "GET /files/a.txt HTTP/1.1\r\nHost:\r\n\r\n"},
        {"Host with port", "GET /files/a.txt HTTP/1.1\r\nHost: example.com:8080\r\n\r\n"},
        {"IPv6 Host", "GET /files/a.txt HTTP/1.1\r\nHost: [::1]:80\r\n\r\n"},
        {"tab in value", "GET /files/a.txt HTTP/1.1\r\nHost: x\r\nX-A: a\tb\r\n\r\n"},
        {"empty line first", "\r\nGET /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"bare LF line ends", "GET /files/a.txt HTTP/1.1\nHost: x\n\n"},
        {"same length twice",
         "POST /files/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab"},
    };
    for (const auto& [name, request] : rows) {
        SCOPED_TRACE(name);
        response r = parse(exchange(request));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "alpha");
    }
}

// Once a single byte of a request has come, the end of input before the empty line is an error to
// be answered. The next test covers the end of input with no request begun.
TEST_F(connections, head_cut_off_by_eof_gets_raw_400) {
    const std::pair<const char*, std::string> rows[] = {
        {"one byte", "G"},
        {"in the request line", "GET /fi"},
        {"before the empty line", "GET /files/a.txt HTTP/1.1\r\nHost: x\r\n"},
        {"after a CR", "GET /files/a.txt HTTP/1.1\r\nHost: x\r\n\r"},
    };
    for (const auto& [name, request] : rows) {
        SCOPED_TRACE(name);
        client c;
        c.send(request);
        // Shuts the sending side alone: the server sees the end of input while the client can
        // still read the answer.
        c.shutdown_write();
        bool closed = false;
        EXPECT_EQ(c.read_all(3000, &closed), raw_400);
        EXPECT_TRUE(closed);
    }
    // The cut-off request follows a complete one on the same connection.
    client c;
    // The complete request must get its normal answer first; the raw 400 for the fragment comes
    // behind it, and then the connection ends.
    c.send("GET /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /files/b.t");
    c.shutdown_write();
    EXPECT_EQ(parse(c.read_response()).body, "alpha");
    bool closed = false;
    EXPECT_EQ(c.read_all(3000, &closed), raw_400);
    EXPECT_TRUE(closed);
}

// At a boundary between requests there is nothing to answer, so the server must close without
// sending a byte. The boundary is tried before the first request, after an answer, and with the
// end of input right behind a request.
TEST_F(connections, eof_between_requests_closes_silently) {
    {
        client c;
        c.shutdown_write();
        bool closed = false;
        EXPECT_EQ(c.read_all(5000, &closed), "");
        EXPECT_TRUE(closed) << "before any byte";
    }
    {
        client c;
        c.send("GET /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(parse(c.read_response()).status, 200);
        c.shutdown_write();
        bool closed = false;
        EXPECT_EQ(c.read_all(5000, &closed), "");
        EXPECT_TRUE(closed) << "after a complete response";
    }
    {
        // The end of input arrives together with the request, as from a client that sends and
        // shuts down at once.
        client c;
        c.send("GET /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
        c.shutdown_write();
        bool closed = false;
        // The end of input must not cost the client the answer to the request that came before it.
        EXPECT_EQ(parse(c.read_all(3000, &closed)).body, "alpha");
        EXPECT_TRUE(closed) << "request and end of input together";
    }
}

TEST_F(connections, request_head_limit) {
    {
        SCOPED_TRACE("exactly at the limit");
        client c;
        bound_sends(c);
        // The size counts the empty line too, so this is the largest head that passes however the
        // server counts.
        c.send(head_of_size(head_limit));
        response r = parse(c.read_response());
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "alpha");
    }
    {
        // Even without counting the empty line, the request line and header lines exceed the limit.
        SCOPED_TRACE("just over the limit");
        client c;
        bound_sends(c);
        // Take away the 2 bytes of the empty line and head_limit + 1 remain, over the limit either
        // way. Sizes of head_limit + 1 and + 2 are not tried, as their outcome depends on whether
        // the empty line counts.
        c.send(head_of_size(head_limit + 3));
        bool closed = false;
        EXPECT_EQ(c.read_all(5000, &closed), raw_431);
        EXPECT_TRUE(closed);
    }
    {
        SCOPED_TRACE("a head that never ends");
        client c;
        bound_sends(c);
        // No empty line is ever added, so the refusal must come from the size alone and not from
        // reaching the end of the head. A padding field adds 7 + 1000 + 2 = 1009 bytes.
        std::string head = "GET /files/a.txt HTTP/1.1\r\nHost: x\r\n";
        while (head.size() <= head_limit + 1000) head += "X-Pad: " + std::string(1000, 'p') + "\r\n";
        c.send(head);
        bool closed = false;
        EXPECT_EQ(c.read_all(5000, &closed), raw_431);
        EXPECT_TRUE(closed);
    }
}

// The target "*" is a legal request line, so a refusal here is a normal answer with status line,
// Date and fields, unlike the raw 400 for requests that cannot be read. OPTIONS alone is accepted
// for it, and its connection stays open.
TEST_F(connections, asterisk_target) {
    {
        SCOPED_TRACE("HTTP/2 preface");
        client c;
        // This passes although it names HTTP/2.0 and has no Host, both of which get a raw 400 when
        // the request is a GET for a file.
        c.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
        response r = parse(c.read_response());
        EXPECT_EQ(r.status_line, "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(r["Connection"], "close");
        EXPECT_EQ(r.body, "");
        EXPECT_TRUE(is_http_date(r["Date"]));
        EXPECT_TRUE(c.closed_by_peer());
    }
    {
        SCOPED_TRACE("GET *");
        client c;
        c.send("GET * HTTP/1.1\r\nHost: x\r\n\r\n");
        response r = parse(c.read_response());
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r["Connection"], "close");
        EXPECT_EQ(r.body, "");
        EXPECT_TRUE(c.closed_by_peer());
    }
    {
        // The small body is read past, so the next request on the connection is understood.
        SCOPED_TRACE("OPTIONS *");
        client c;
        // Three requests in one send. If the 3 bytes of body were left in the input, they would
        // run into the next request line and turn its method into "abcGET".
        c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"
               "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
               "GET /files/b.txt HTTP/1.1\r\nHost: x\r\n\r\n");
        for (int i = 0; i < 2; ++i) {
            response r = parse(c.read_response());
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r["Content-Length"], "0");
            EXPECT_EQ(r.body, "");
            EXPECT_FALSE(r.has("Connection"));
        }
        EXPECT_EQ(parse(c.read_response()).body, "bravo");
    }
}

// Here the server reads the start of the body itself, which has two effects to check: a client
// that waits for 100 Continue gets it, and a longer body than usual can pass before the connection
// must close.
TEST_F(connections, options_asterisk_reads_the_first_bytes_of_its_body) {
    const std::string next = "GET /files/b.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    // Each field passed in must bring its own CRLF; the lambda adds the empty line that ends the
    // head.
    auto options = [](const std::string& fields) { return "OPTIONS * HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n"; };
    {
        // Reading the body is what asks for it: the interim answer comes first, then the 200, and
        // the body sent after them is read past.
        SCOPED_TRACE("Expect: 100-continue");
        client c;
        c.send(options("Expect: 100-continue\r\nContent-Length: 10\r\n"));
        EXPECT_EQ(c.read_response(), "HTTP/1.1 100 Continue\r\n\r\n");
        response r = parse(c.read_response());
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r["Content-Length"], "0");
        EXPECT_FALSE(r.has("Connection"));
        // With a Content-Length the 200 came before the body, so these 10 bytes arrive after the
        // answer and must still be skipped, or they would be taken for the start of the next
        // request.
        c.send("0123456789" + next);
        EXPECT_EQ(parse(c.read_response()).body, "bravo");
    }
    {
        SCOPED_TRACE("chunked, Expect: 100-continue");
        client c;
        c.send(options("Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n"));
        EXPECT_EQ(c.read_response(), "HTTP/1.1 100 Continue\r\n\r\n");
        // The chunk size "a" is 10 in hex. Unlike the case above, the 200 is read only after the
        // body has been sent, because the end of a chunked body must be seen before the answer can
        // leave out "Connection: close".
        c.send("a\r\n0123456789\r\n0\r\n\r\n" + next);
        response r = parse(c.read_response());
        EXPECT_EQ(r.status, 200);
        EXPECT_FALSE(r.has("Connection"));
        EXPECT_EQ(parse(c.read_response()).body, "bravo");
    }
    // 4096 bytes are read, and what remains is read past while it is less than 262144 bytes; of a
    // chunked body every byte counts, so 266225 bytes in one chunk are 266239 on the wire.
    struct row {
        std::size_t length;
        bool chunked;
        bool stays_open;
    };
    // The edge is 4096 + 262144 = 266240. A length of 266239 leaves 262143 bytes and the
    // connection goes on; 266240 leaves exactly 262144 and it closes. In the chunked rows the
    // framing adds 5 + 2 for the size line, 2 after the data and 5 for the last chunk, 14 bytes in
    // all.
    for (const row& x : {row{262144, false, true}, row{266000, false, true}, row{266239, false, true},
                         row{266240, false, false}, row{266225, true, true}, row{266226, true, false}}) {
        SCOPED_TRACE(std::to_string(x.length) + (x.chunked ? " chunked" : ""));
        std::string request =
            x.chunked ? options("Transfer-Encoding: chunked\r\n") + chunk(x.length, 'o') + "0\r\n\r\n"
                      : options("Content-Length: " + std::to_string(x.length) + "\r\n") + std::string(x.length, 'o');
        client c;
        bound_sends(c);
        // The next request goes out in the same send, so an open connection answers it and a
        // closing one must leave it unanswered.
        c.send(request + next);
        response r = parse(c.read_response());
        EXPECT_EQ(r.status, 200);
        expect_kept_or_closed(c, r, x.stays_open);
    }
}

// Checks when the answer to a request with a chunked body may come and whether the connection
// outlives it. The file handler does not use the body, so the answer is "alpha" in each case and
// the Connection field is what differs.
TEST_F(connections, chunked_bodies_are_read_past_before_the_answer) {
    const std::string next = "GET /files/b.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string head = "POST /files/a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    {
        // Until the body's end is seen the answer cannot say whether the connection goes on; other
        // connections are served meanwhile.
        SCOPED_TRACE("body still on its way");
        client c;
        c.send(head + chunk(100));
        // Nothing may come within 300 ms: an answer sent now would have to promise an open
        // connection without knowing how long the body is.
        EXPECT_EQ(c.read_response(false, 300), "");
        EXPECT_EQ(parse(get("/files/b.txt")).body, "bravo");
        // The second chunk and the end of the body release the answer that was held back; the
        // request behind them shows that the input was consumed to exactly the right byte.
        c.send(chunk(100) + "0\r\n\r\n" + next);
        response r = parse(c.read_response());
        EXPECT_EQ(r.body, "alpha");
        EXPECT_FALSE(r.has("Connection"));
        EXPECT_EQ(parse(c.read_response()).body, "bravo");
    }
    // The allowance counts every byte of the body, its framing as much as its data: a body of less
    // than 262144 bytes on the wire is read past, a longer one closes.
    struct row {
        const char* name;
        std::string body;
        bool stays_open;
    };
    std::string one_byte_chunks;
    // A piece is 6 bytes for 1 byte of data, so this makes 300000 bytes on the wire for 50000 of
    // data. Were data alone counted, the body would stay below the allowance.
    for (int i = 0; i < 50000; ++i) one_byte_chunks += "1\r\nc\r\n";
    // One chunk of 262129 bytes has a five-digit size, so the wire carries 5 + 2 + 262129 + 2 + 5
    // = 262143 bytes, one below the allowance. Two chunks add a second frame of 9 bytes: 131081 +
    // 131057 + 5 gives 262143 again. The malformed size is short and closes for another reason:
    // the end of such a body cannot be found.
    const row rows[] = {
        {"262129 bytes in one chunk, 262143 on the wire", chunk(262129) + "0\r\n\r\n", true},
        {"two chunks, 262143 bytes on the wire", chunk(131072) + chunk(131048) + "0\r\n\r\n", true},
        {"262130 bytes in one chunk, 262144 on the wire", chunk(262130) + "0\r\n\r\n", false},
        {"two chunks, 262144 bytes on the wire", chunk(131072) + chunk(131049) + "0\r\n\r\n", false},
        {"300000 bytes", chunk(300000) + "0\r\n\r\n", false},
        {"50000 one-byte chunks", one_byte_chunks + "0\r\n\r\n", false},
        {"long leading zeros", std::string(262144, '0') + "5\r\nhello\r\n0\r\n\r\n", false},
        {"long chunk extension", "5;a=" + std::string(262144, 'e') + "\r\nhello\r\n0\r\n\r\n", false},
        {"long trailer field", "0\r\nX-T: " + std::string(262144, 't') + "\r\n\r\n", false},
        {"malformed size", "5 zzz\r\nhello\r\n0\r\n\r\n", false},
    };
    for (const row& x : rows) {
        // The outcome must not depend on whether the body arrives in one piece with the head or 20
        // ms later, when the server may already have handled the head.
        for (bool delayed : {false, true}) {
            SCOPED_TRACE(std::string(x.name) + (delayed ? ", body later" : ""));
            client c;
            bound_sends(c);
            if (delayed) {
                c.send(head);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                c.send(x.body + next);
            } else {
                c.send(head + x.body + next);
            }
            response r = parse(c.read_response());
            EXPECT_EQ(r.body, "alpha");
            expect_kept_or_closed(c, r, x.stays_open);
        }
    }
}

// Chunk framing that never ends, sent for as long as no answer comes, is cut off at the allowance
// as data is: the answer comes, says "Connection: close", and the connection ends.
TEST_F(connections, endless_chunk_framing_is_cut_off_at_the_allowance) {
    const std::string head = "POST /files/a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct row {
        const char* name;
        std::string start;  // sent once after the head
        std::string again;  // then sent over and over
    };
    // Each row keeps the server in a different part of the chunk grammar, so each of these parts
    // must count its bytes towards the allowance. No row ever completes the body.
    const row rows[] = {
        {"leading zeros of a size", "", "0"},
        {"white space after a size", "1", " "},
        {"a chunk extension's value", "1;a=", "b"},
        {"a quoted extension value", "1;a=\"", "q"},
        {"chunk extensions", "1", ";a=b"},
        {"a trailer field's value", "0\r\nX-T: ", "t"},
        {"trailer fields", "0\r\n", "X-T: t\r\n"},
        {"one-byte chunks", "", "1\r\nc\r\n"},
    };
    for (const row& x : rows) {
        SCOPED_TRACE(x.name);
        // The piece is built from whole copies, so sending it repeatedly keeps the pattern intact
        // across the seams. With the 6-byte row it ends at 2731 copies, 16386 bytes.
        std::string piece;
        while (piece.size() < 16384) piece += x.again;
        client c;
        bound_sends(c);
        c.send(head + x.start);
        // Four times the allowance at most: the answer is due after the first quarter.
        std::size_t sent = 0;
        // The poll comes before each send, so the sending stops as soon as the answer is there.
        // With pieces of 16384 bytes the allowance is used up after 16 of them and the loop gives
        // up after 64.
        for (; sent < 4 * 262144 && !answer_waiting(c); sent += piece.size()) c.send(piece);
        response r = parse(c.read_response(false, 2000));
        EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << "no answer after " << sent << " bytes of body";
        // The full set of fields is compared: an answer cut loose from its unfinished body must
        // still look like any other for a.txt, apart from "Connection: close".
        EXPECT_EQ(fields(r), alpha_fields("close"));
        EXPECT_EQ(r.body, "alpha");
        EXPECT_TRUE(c.closed_by_peer());
    }
}

// 1f40 is 8000 in hex, so the chunk's data ends right before "XX", which stands where a CRLF must
// be. The file is still answered, and the broken framing must then end the connection without
// cutting that answer off.
TEST_F(connections, answers_arrive_before_the_connection_ends) {
    // Answers of a round of ready connections wait to be sent together; one whose next request
    // turns out malformed later in the same round must still get that answer, whole, before the close.
    const std::string request = "POST /files/a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1f40\r\n" +
                                std::string(8000, 'a') + "XX";
    for (int round = 0; round < 20; ++round) {
        std::vector<std::unique_ptr<client>> clients;
        // Connecting, sending and reading are separate loops, so that the eight requests reach the
        // server close together and can fall into one round of its work. Repeating this 20 times
        // gives the timing more chances to come out that way.
        for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<client>());
        for (auto& c : clients) c->send(request);
        for (std::size_t i = 0; i < clients.size(); ++i) {
            SCOPED_TRACE("round " + std::to_string(round) + ", client " + std::to_string(i));
            response r = parse(clients[i]->read_response());
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, "alpha");
            EXPECT_EQ(r["Connection"], "close");
            EXPECT_TRUE(clients[i]->closed_by_peer());
        }
    }
    {
        // A raw answer after responses that the client has not read yet arrives whole.
        SCOPED_TRACE("raw 400 behind unread answers");
        client c;
        std::string requests;
        // 2000 listings of nearly 3000 bytes come to almost 6 MB, far more than the client takes
        // in while it is not reading, so answers pile up on the server's side.
        for (int i = 0; i < 2000; ++i) requests += "GET /files/long/ HTTP/1.1\r\nHost: x\r\n\r\n";
        c.send(requests + "BAD\r\n\r\n");
        // Gives the server time to fill the socket before the first read; reading at once would
        // drain the answers and hide the case.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        bool closed = false;
        std::string all = c.read_all(5000, &closed);
        EXPECT_TRUE(closed);
        // The end of the stream is what is compared: the refusal must be its very last bytes. On
        // failure the last 200 bytes are printed, not the megabytes before them.
        EXPECT_TRUE(all.ends_with("\r\n\r\n400 Bad Request")) << all.substr(all.size() > 200 ? all.size() - 200 : 0);
    }
}

// An expectation that cannot be met is refused for HTTP/1.0 as well, and "100-continue=1" shows
// that the member must match as a whole and not by its beginning.
TEST_F(connections, expectations_other_than_continue_get_417) {
    // The missing file shows that the router is never asked.
    const std::pair<const char*, std::string> rows[] = {
        {"foo", "GET /files/missing HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n"},
        {"foo over 1.0", "GET /files/missing HTTP/1.0\r\nExpect: foo\r\n\r\n"},
        {"continue with a parameter", "GET /files/missing HTTP/1.1\r\nHost: x\r\nExpect: 100-continue=1\r\n\r\n"},
    };
    for (const auto& [name, request] : rows) {
        SCOPED_TRACE(name);
        client c;
        c.send(request);
        response r = parse(c.read_response());
        EXPECT_EQ(r.status_line, "HTTP/1.1 417 Expectation Failed");
        EXPECT_EQ(r["Connection"], "close");
        EXPECT_TRUE(c.closed_by_peer());
    }
}

// An interim answer is due only when something reads the body. Here nothing does, so none may
// appear, with or without a body announced.
TEST_F(connections, expect_continue) {
    {
        // Without a body there is nothing to wait for: a normal answer, and the connection stays.
        SCOPED_TRACE("no body, any letter case");
        client c;
        c.send("GET /files/a.txt HTTP/1.1\r\nHost: x\r\nExpect: 100-CONTINUE\r\n\r\n");
        response r = parse(c.read_response());
        EXPECT_EQ(r.status, 200);
        EXPECT_FALSE(r.has("Connection"));
        c.send("GET /files/b.txt HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(parse(c.read_response()).body, "bravo");
    }
    {
        SCOPED_TRACE("PUT with a body the file handler never reads");
        client c;
        // The body is announced but held back, as a client does that waits for permission. The
        // final answer has to come without it, and it says close because the server cannot know
        // whether the 10 bytes will follow.
        c.send("PUT /files/a.txt HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
        std::string raw = c.read_response();
        EXPECT_FALSE(raw.starts_with("HTTP/1.1 100")) << raw;
        response r = parse(raw);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "alpha");
        EXPECT_EQ(r["Connection"], "close");
        // The body arrives after the final answer anyway. It must neither bring out a late 100
        // Continue nor keep the connection from ending.
        c.send("0123456789");
        bool closed = false;
        std::string more = c.read_all(3000, &closed);
        EXPECT_EQ(more.find("100 Continue"), std::string::npos);
        EXPECT_TRUE(closed);
    }
}

// Fields of one name that hold lists are one list (RFC 7230 3.2.2, 6.1): a "close" in any
// Connection field ends the connection, HTTP/1.0 keeps it only for "keep-alive" without "close",
// and an Expect list with any member but 100-continue cannot be met.
TEST_F(connections, repeated_list_fields_are_read_as_one_list) {
    const std::string next = "GET /files/b.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    auto get_11 = [](const std::string& fields) { return "GET /files/a.txt HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n"; };
    // No Host field here: HTTP/1.0 does not require one. As with get_11, the fields passed in must
    // end in CRLF.
    auto get_10 = [](const std::string& fields) { return "GET /files/a.txt HTTP/1.0\r\n" + fields + "\r\n"; };
    const std::string ok = "HTTP/1.1 200 OK";
    const std::string failed = "HTTP/1.1 417 Expectation Failed";
    // The complete set for a 417, so that a field added to or lost from that answer is noticed
    // too.
    const std::multiset<std::string> failed_fields = {"Connection: close", "Content-Length: 0",
                                                      "Content-Type: text/plain; charset=utf-8", "Date: <date>"};
    struct row {
        const char* name;
        std::string request;
        std::string status_line;
        std::multiset<std::string> fields;
        bool stays_open;
    };
    // The HTTP/1.0 rows that end the connection expect no Connection field, because closing is
    // that version's default; the one that stays open must say "keep-alive". In the last row the
    // empty Expect field adds no member to the list, so the expectation can still be met.
    const row rows[] = {
        {"close in a second field", get_11("Connection: foo\r\nConnection: close\r\n"), ok, alpha_fields("close"), false},
        {"close in a first field", get_11("Connection: close\r\nConnection: foo\r\n"), ok, alpha_fields("close"), false},
        {"1.0, keep-alive and close in one field", get_10("Connection: keep-alive, close\r\n"), ok, alpha_fields(""), false},
        {"1.0, keep-alive then close", get_10("Connection: keep-alive\r\nConnection: close\r\n"), ok, alpha_fields(""),
         false},
        {"1.0, close then keep-alive", get_10("Connection: close\r\nConnection: keep-alive\r\n"), ok, alpha_fields(""),
         false},
        {"1.0, keep-alive in a second field", get_10("Connection: foo\r\nConnection: keep-alive\r\n"), ok,
         alpha_fields("keep-alive"), true},
        {"100-continue then another expectation", get_11("Expect: 100-continue\r\nExpect: foo\r\n"), failed,
         failed_fields, false},
        {"100-continue and another in one field", get_11("Expect: 100-continue, foo\r\n"), failed, failed_fields, false},
        {"100-continue then an empty field", get_11("Expect: 100-continue\r\nExpect:\r\n"), ok, alpha_fields(""), true},
    };
    for (const row& x : rows) {
        SCOPED_TRACE(x.name);
        client c;
        // The second request is sent before the first answer is read, so a row that ends the
        // connection also shows that input already received is dropped and not answered.
        c.send(x.request + next);
        response r = parse(c.read_response());
        EXPECT_EQ(r.status_line, x.status_line);
        EXPECT_EQ(fields(r), x.fields);
        EXPECT_EQ(r.body, x.status_line == ok ? "alpha" : "");
        if (x.stays_open) {
            EXPECT_EQ(parse(c.read_response()).body, "bravo");
        } else {
            bool closed = false;
            EXPECT_EQ(c.read_all(3000, &closed), "") << "the request after the answer was answered";
            EXPECT_TRUE(closed);
        }
    }
}

// How the end of a body is marked: by Content-Length when the answer is short or a file, by chunks
// for a long listing on HTTP/1.1, and by closing the connection for the same listing on HTTP/1.0.
TEST_F(connections, body_framing) {
    // The long listing over HTTP/1.0 is delimited by the close, so it is the whole body.
    std::string listing;
    {
        client c;
        c.send("GET /files/long/ HTTP/1.0\r\n\r\n");
        bool closed = false;
        listing = parse(c.read_all(5000, &closed)).body;
        // These are hard assertions because the long rows below compare with this listing; if it
        // were cut off or too short, their results would mean nothing.
        ASSERT_TRUE(closed);
        ASSERT_GT(listing.size(), 2048u);
        ASSERT_TRUE(listing.starts_with("<pre>\n"));
    }
    struct row {
        const char* name;
        std::string request;
        bool length;
        bool chunked;
        bool stays_open;
        std::string connection;  // the "Connection" field expected, "" for none
    };
    // The long listing on HTTP/1.0 closes even when the client asks for keep-alive: without a
    // length or chunks, the close is the only way to mark its end. The file has a length, so there
    // the same request is granted.
    const row rows[] = {
        {"short listing 1.1", "GET /files/small/ HTTP/1.1\r\nHost: x\r\n\r\n", true, false, true, ""},
        {"long listing 1.1", "GET /files/long/ HTTP/1.1\r\nHost: x\r\n\r\n", false, true, true, ""},
        {"short listing 1.0", "GET /files/small/ HTTP/1.0\r\n\r\n", true, false, false, ""},
        {"long listing 1.0", "GET /files/long/ HTTP/1.0\r\n\r\n", false, false, false, ""},
        {"long listing 1.0 keep-alive", "GET /files/long/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, false,
         false, ""},
        {"file 1.0 keep-alive", "GET /files/a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, false, true,
         "keep-alive"},
    };
    for (const row& x : rows) {
        SCOPED_TRACE(x.name);
        client c;
        c.send(x.request);
        // The raw bytes are kept beside the parsed answer, because the chunk sizes can be read
        // only from the undecoded body.
        std::string raw = c.read_response();
        response r = parse(raw);
        ASSERT_EQ(r.status, 200) << raw.substr(0, 300);
        EXPECT_EQ(r.has("Content-Length"), x.length);
        EXPECT_EQ(r["Transfer-Encoding"], x.chunked ? "chunked" : "");
        EXPECT_EQ(r["Connection"], x.connection);
        if (x.request.starts_with("GET /files/long/")) {
            EXPECT_EQ(r.body, listing);
        }
        if (x.length) {
            EXPECT_EQ(r["Content-Length"], std::to_string(r.body.size()));
        }
        if (x.chunked) {
            std::vector<std::string> sizes = chunk_sizes(raw);
            ASSERT_FALSE(sizes.empty());
            // A body without the zero chunk at its end would be incomplete even if its data were
            // right.
            EXPECT_EQ(sizes.back(), "0");
            bool letter = false;
            for (const std::string& s : sizes) {
                EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
                // Gathered over all sizes, as a single chunk may happen to need digits alone. A
                // size of 2900 is "b54", for example; upper-case letters already fail the check
                // before this one.
                letter |= s.find_first_of("abcdef") != std::string::npos;
            }
            EXPECT_TRUE(letter) << "no size needed a hex letter; the fixture is too small to show the case";
        }
        if (x.stays_open) {
            // Sent only after the first answer was read in full, so an answer here proves that the
            // connection was still open at that point.
            c.send("GET /files/b.txt HTTP/1.1\r\nHost: x\r\n\r\n");
            EXPECT_EQ(parse(c.read_response()).body, "bravo");
        } else {
            EXPECT_TRUE(c.closed_by_peer());
        }
    }
}

// Runs through the different kinds of answer: file, HEAD, missing file, the bare directory path,
// listing, refused target and failed expectation. The flag beside a request marks the one whose
// answer has no body to wait for.
TEST_F(connections, date_on_normal_answers) {
    const std::pair<std::string, bool> requests[] = {
        {"GET /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"HEAD /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"GET /files/missing HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"GET /files HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"GET /files/long/ HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"GET /files/a.txt HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n", false},
    };
    for (const auto& [request, head] : requests) {
        SCOPED_TRACE(request.substr(0, request.find('\r')));
        // The qualification is needed: with a std::string as first argument, an unqualified call
        // with two arguments would also consider std::exchange.
        response r = parse(wire::exchange(request, head));
        ASSERT_NE(r.status, 0);
        EXPECT_EQ(r.headers.count("Date"), 1u);
        std::string date = r["Date"];
        ASSERT_TRUE(is_http_date(date)) << date;
        // Zeroed first, since strptime sets only the fields its format names.
        std::tm tm{};
        ::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
        // The date is in GMT, so timegm converts it without regard to the local time zone. 5
        // seconds leave room for a slow machine and for a clock that ticks between the answer and
        // the check.
        EXPECT_LE(std::abs(::timegm(&tm) - std::time(nullptr)), 5) << date;
    }
}

// Answers carry nothing that names their request, so a client can match them by order alone.
TEST_F(connections, pipelined_requests_are_answered_in_order) {
    {
        client c;
        c.send("GET /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /files/b.txt HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(parse(c.read_response()).body, "alpha");
        EXPECT_EQ(parse(c.read_response()).body, "bravo");
    }
    {
        // Sent in one go, so that many requests wait in the server's input at once.
        client c;
        std::string batch;
        for (int i = 0; i < 100; ++i) batch += "GET /files/seq/n" + std::to_string(i) + ".txt HTTP/1.1\r\nHost: x\r\n\r\n";
        c.send(batch);
        for (int i = 0; i < 100; ++i) {
            response r = parse(c.read_response());
            // Stops at the first mismatch, because one lost or doubled answer shifts all that
            // follow.
            ASSERT_EQ(r.body, "n" + std::to_string(i)) << "response " << i;
        }
    }
}

// Many connections with input waiting at once, as when one wait of the server reports them all: the
// first read of each may stop part-way through a request or before the end of the stream.
TEST_F(connections, inputs_waiting_on_many_connections_at_once) {
    // The 100 requests take 4390 bytes together: 43 each for the ten one-digit names and 44 each
    // for the rest.
    std::string pipelined;
    for (int i = 0; i < 100; ++i) pipelined += "GET /files/seq/n" + std::to_string(i) + ".txt HTTP/1.1\r\nHost: x\r\n\r\n";
    struct row {
        std::string input;
        bool end_of_stream;  // the client shuts its side right after the input
        std::vector<std::string> bodies;
    };
    std::vector<std::string> hundred;
    for (int i = 0; i < 100; ++i) hundred.push_back("n" + std::to_string(i));
    // The inputs differ in size and in what follows them: single requests, long pipelines, heads
    // of 6000 and 20000 bytes, and a body of 5000 bytes with a request behind it. Three of them
    // end the stream right after the input, which must not cost a single answer.
    const std::vector<row> rows = {
        {"GET /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\n", false, {"alpha"}},
        {pipelined, false, hundred},
        {pipelined, true, hundred},
        {head_of_size(6000), false, {"alpha"}},
        {head_of_size(20000), true, {"alpha"}},
        {"POST /files/b.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b') +
             "GET /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\n",
         false, {"bravo", "alpha"}},
        {"GET /files/b.txt HTTP/1.1\r\nHost: x\r\n\r\n", true, {"bravo"}},
    };
    for (int round = 0; round < 5; ++round) {
        std::vector<std::unique_ptr<client>> clients;
        // Seven rows taken four times make 28 connections in a round, and neighbouring connections
        // carry different inputs.
        for (std::size_t i = 0; i < 4 * rows.size(); ++i) {
            clients.push_back(std::make_unique<client>());
            bound_sends(*clients.back());
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            // The row follows from the client's index. The reading loop below uses the same
            // formula, so the two must be changed together.
            const row& r = rows[i % rows.size()];
            clients[i]->send(r.input);
            if (r.end_of_stream) clients[i]->shutdown_write();
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const row& r = rows[i % rows.size()];
            for (std::size_t k = 0; k < r.bodies.size(); ++k) {
                response answer = parse(clients[i]->read_response());
                ASSERT_EQ(answer.body, r.bodies[k]) << "round " << round << ", client " << i << ", answer " << k;
            }
            if (r.end_of_stream) {
                bool closed = false;
                // After the expected answers the stream must end with nothing more in it, which
                // rules out a doubled answer or an error for the end of input.
                EXPECT_EQ(clients[i]->read_all(3000, &closed), "") << "client " << i;
                EXPECT_TRUE(closed) << "client " << i;
            }
        }
    }
}

// Answers that end in a file too large to copy, pipelined with small ones on connections whose
// clients read late: the sockets fill while heads, files and small answers take turns, and every
// answer still arrives whole and in order.
TEST_F(connections, answers_ending_in_large_files_arrive_whole_behind_full_sockets) {
    // Made again with the arguments used when the files were written, which gives the same bytes
    // without reading the files back.
    const std::string big40 = random_bytes(40000, 40), big100 = random_bytes(100000, 100);
    struct expected_answer {
        std::string request;
        std::string body;
    };
    // Large files alternate with a small answer and with a part of a file. The range 10-60009
    // includes both ends, so it is 60000 bytes long, the same part that substr(10, 60000) cuts
    // out.
    const std::vector<expected_answer> cycle = {
        {"GET /files/big/100k.bin HTTP/1.1\r\nHost: x\r\n\r\n", big100},
        {"GET /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\n", "alpha"},
        {"GET /files/big/40k.bin HTTP/1.1\r\nHost: x\r\n\r\n", big40},
        {"GET /files/big/100k.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=10-60009\r\n\r\n",
         big100.substr(10, 60000)},
        {"GET /files/big/40k.bin HTTP/1.1\r\nHost: x\r\n\r\n", big40},
    };
    std::vector<std::unique_ptr<client>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<client>());
        bound_sends(*clients.back());
    }
    // One cycle carries 240005 bytes of bodies, so eight rounds make 1920040 bytes for each of the
    // six clients.
    constexpr int rounds = 8;
    for (auto& c : clients) {
        std::string pipelined;
        for (int r = 0; r < rounds; ++r)
            for (const expected_answer& a : cycle) pipelined += a.request;
        c->send(pipelined);
    }
    // While nobody reads, the server runs into full sockets and has to remember where it stopped
    // on each connection. Reading at once could keep the sockets from ever filling.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        for (int r = 0; r < rounds; ++r) {
            for (std::size_t k = 0; k < cycle.size(); ++k) {
                response answer = parse(clients[i]->read_response(false, 10000));
                std::string where = "client " + std::to_string(i) + ", round " + std::to_string(r) + ", answer " +
                                    std::to_string(k);
                // The size is compared first for a short, clear message. The contents are compared
                // inside ASSERT_TRUE, so that a failure does not print tens of thousands of random
                // bytes.
                ASSERT_EQ(answer.body.size(), cycle[k].body.size()) << where;
                ASSERT_TRUE(answer.body == cycle[k].body) << where;
            }
        }
    }
}

TEST_F(connections, connection_close_from_the_client_ends_the_connection) {
    client c;
    // Both requests arrive in one send, so the second is probably in the server's hands already
    // when it decides to close. It must be dropped all the same.
    c.send("GET /files/a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
           "GET /files/b.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    response r = parse(c.read_response());
    EXPECT_EQ(r.body, "alpha");
    EXPECT_EQ(r["Connection"], "close");
    bool closed = false;
    EXPECT_EQ(c.read_all(3000, &closed), "") << "the request after the close was answered";
    EXPECT_TRUE(closed);
}

// The file handler leaves these bodies unread, so the server itself must skip them to find the
// next request. An answer of "bravo" shows that it resumed at the right byte.
TEST_F(connections, small_unread_bodies_are_read_past) {
    struct row {
        const char* name;
        std::string first;  // sent at once, followed by the response
        std::string late;   // sent after the first response has arrived
        // A chunked body's end must be seen before the answer can say the connection stays open:
        // then `late` goes a moment after `first`, without waiting for the answer.
        bool answer_waits = false;
    };
    const std::string next = "GET /files/b.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string length_head = "POST /files/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n";
    const std::string chunked_head = "POST /files/a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // One byte below the allowance of 262144. The next test sends a length of exactly 262144,
    // which closes the connection.
    const std::string almost = std::string(262143, 'b');
    const row rows[] = {
        {"length, body with the head", length_head + "hello" + next, ""},
        {"length, body later", length_head, "hello" + next},
        {"length just under the allowance",
         "POST /files/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 262143\r\n\r\n" + almost + next, ""},
        {"chunked, body with the head", chunked_head + "5\r\nhello\r\n0\r\n\r\n" + next, ""},
        {"chunked with extension and trailer", chunked_head + "5;x=1\r\nhello\r\n0\r\nX-T: y\r\n\r\n" + next, ""},
        {"chunked, body later", chunked_head, "5\r\nhello\r\n0\r\n\r\n" + next, true},
    };
    for (const row& x : rows) {
        SCOPED_TRACE(x.name);
        client c;
        bound_sends(c);
        c.send(x.first);
        // Waiting for the answer before sending the rest would leave both sides waiting for each
        // other. The 50 ms make it likely that the server handles the head before the body comes.
        if (x.answer_waits) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            c.send(x.late);
        }
        response first = parse(c.read_response());
        EXPECT_EQ(first.body, "alpha");
        EXPECT_EQ(first["Connection"], "");
        // In the rows whose first part already holds everything, `late` is empty and the second
        // answer is due without further input.
        if (!x.answer_waits) c.send(x.late);
        response second = parse(c.read_response());
        EXPECT_EQ(second.status, 200);
        EXPECT_EQ(second.body, "bravo");
    }
}

// The announced size settles these cases. A body too long to skip must bring the answer at once,
// together with the news that the connection ends.
TEST_F(connections, large_unread_bodies_close_the_connection) {
    // The answer says so on HTTP/1.0 as well: the body ends the connection, whatever the request asked.
    const std::pair<const char*, std::string> rows[] = {
        {"length at the allowance", "POST /files/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n"},
        {"length 300000", "POST /files/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n"},
        {"chunked 300000", "POST /files/a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n493e0\r\n"},
        {"length 300000 over 1.0 keep-alive",
         "POST /files/a.txt HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 300000\r\n\r\n"},
        {"length 300000 over 1.0", "POST /files/a.txt HTTP/1.0\r\nContent-Length: 300000\r\n\r\n"},
    };
    for (const auto& [name, head] : rows) {
        SCOPED_TRACE(name);
        client c;
        c.send(head + std::string(1000, 'b'));
        response r = parse(c.read_response());
        EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(fields(r), alpha_fields("close"));
        EXPECT_EQ(r.body, "alpha");
        EXPECT_TRUE(c.closed_by_peer());
    }
}

// Behaviour under clients that misbehave or vanish, each run on a server of its own.
// "" while `pid` runs, otherwise how it ended; the child is left for the harness to reap.
std::string fate(pid_t pid) {
    // Zeroed because with WNOHANG a child that is still running leaves si_pid at 0, which is how
    // it is told from one that has ended. WNOWAIT keeps the ended child waitable, so a later wait
    // still gets its status. A failing waitid also gives "".
    siginfo_t info{};
    if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return "";
    // si_status has two meanings: the exit status after a normal exit, and the signal's number
    // otherwise.
    if (info.si_code == CLD_EXITED) return "exited with status " + std::to_string(info.si_status);
    return "killed by signal " + std::to_string(info.si_status) + " (" + ::strsignal(info.si_status) + ")";
}

// The server is a plain member, and the framework builds a new fixture object for each test, so
// damage done by one test cannot reach the next. The price is a server start for each test.
class resilience : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(server_.tree() / "a.txt", "alpha");
        server_.start();
    }
    server_process server_;
};

// The head promises a length that the file can no longer supply. The server can then only break
// off, since bytes already sent cannot be taken back, and the client recognises the short body by
// the early close.
TEST_F(resilience, file_shrinking_while_sent_cuts_the_connection_short) {
    const std::uintmax_t size = 50u << 20;
    fs::path file = server_.tree() / "shrink.bin";
    write_file(file, "");
    // Growing an empty file gives it its 52428800 bytes without writing them; they read as zeros.
    fs::resize_file(file, size);

    // A small receive buffer keeps the server from sending much before the file shrinks.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, because the receive window is first agreed on while the connection is
    // being set up.
    int small = 16384;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string request = "GET /files/shrink.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), ssize_t(request.size()));

    std::string got;
    bool eof = false;
    // False means either that nothing came in time or that the stream is over; `eof` tells the two
    // apart. A receive error counts as the end too, so a reset connection is accepted as well as a
    // closed one.
    auto read_some = [&](int timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            eof = true;
            return false;
        }
        got.append(buf, std::size_t(n));
        return true;
    };
    // Reads just far enough to have the whole head. Some of the body may have come with it, which
    // is why the body is later measured from `end` + 4.
    while (got.find("\r\n\r\n") == std::string::npos && read_some(5000)) {
    }
    std::size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    // Parses the head alone. The length it states is the full size, which proves that the answer
    // began before the file shrank.
    EXPECT_EQ(parse(got.substr(0, end + 4))["Content-Length"], std::to_string(size));

    // The blocked send holds up nobody else.
    EXPECT_EQ(parse(get("/files/a.txt")).body, "alpha");

    // Down to 1 MiB while most of the 50 MiB are still unsent, so the server's next reads fall
    // behind the new end of the file.
    fs::resize_file(file, 1u << 20);
    // An overall limit of 20 seconds, checked between reads that wait a second at most, so a
    // server that stalls fails the test instead of hanging it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!eof && std::chrono::steady_clock::now() < deadline) read_some(1000);
    ::close(fd);
    EXPECT_TRUE(eof) << "the connection stayed open after the file shrank";
    // Fewer bytes than promised must arrive: filling the body up to the stated length would hide
    // the loss from the client.
    EXPECT_LT(got.size() - (end + 4), size);

    EXPECT_EQ(parse(get("/files/a.txt")).body, "alpha");
}

// Abrupt resets make sends fail at unpredictable points. The server must survive them, log
// nothing, and give back the descriptors of every connection and file involved.
TEST_F(resilience, clients_resetting_mid_response_do_not_hurt_the_server) {
    write_file(server_.tree() / "big.bin", "");
    fs::resize_file(server_.tree() / "big.bin", 4u << 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Counted after a short pause, so that descriptors still open from starting up are not taken
    // into the baseline.
    std::size_t baseline = server_.open_fds();

    for (int i = 0; i < 300; ++i) {
        client c;
        // A refused connection may mean that the server has died. Leaving the loop lets the check
        // of its fate below say how.
        if (!c.connected()) break;
        c.send("GET /files/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
        if (i % 2 == 1) {
            // Half of them wait until the response is under way, so that the reset hits a send.
            pollfd p{c.fd(), POLLIN, 0};
            ::poll(&p, 1, 1000);
        }
        // Lingering switched on with a time of 0 makes closing the socket send a reset and discard
        // unread data, instead of ending the connection in the normal way. It takes effect when
        // `c` goes out of scope at the end of this pass.
        linger hard{1, 0};
        ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }

    // Checked before the next request, so that a crash is reported by its signal or exit status
    // and not merely as a missing answer.
    ASSERT_EQ(fate(server_.pid()), "");
    EXPECT_EQ(parse(get("/files/a.txt")).body, "alpha");
    EXPECT_EQ(server_.log(), "");
    // Every reset connection is let go.
    std::size_t fds = server_.open_fds();
    // Closing may lag behind the resets, so the count is taken again every 100 ms for up to 3
    // seconds.
    for (int i = 0; i < 30 && fds > baseline; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fds = server_.open_fds();
    }
    // Equality and not an upper bound: a count below the baseline would mean that the server had
    // closed something of its own.
    EXPECT_EQ(fds, baseline);
}

// Puts a pipe in place of the server's standard output, sends it one request of many kinds, and
// expects the pipe and the log to stay empty.
TEST(quiet, server_writes_nothing_for_its_traffic) {
    server_process server("files");
    write_file(server.tree() / "a.txt", "alpha");
    write_file(server.tree() / "d" / "b.txt", "bravo");

    // The child takes the pipe as its standard output.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // Output still buffered by the test must go out before descriptor 1 is replaced, or it would
    // end up in the pipe and be taken for the server's.
    std::fflush(stdout);
    // Keeps the test's own standard output, which is put back as soon as the server has inherited
    // the pipe.
    int saved = ::dup(1);
    ::dup2(out[1], 1);
    // Must stand between the two dup2 calls, since the child inherits whatever descriptor 1 is at
    // the moment it is started.
    server.start();
    ::dup2(saved, 1);
    ::close(saved);
    ::close(out[1]);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);

    // From here on, success, redirect, partial content and the errors 400, 404 and 417 are each
    // provoked; the statuses are checked so that an empty pipe is known to follow real traffic.
    EXPECT_EQ(parse(get("/files/a.txt")).status, 200);
    EXPECT_EQ(parse(exchange("HEAD /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\n", true)).status, 200);
    EXPECT_EQ(parse(get("/files/missing")).status, 404);
    EXPECT_EQ(parse(get("/files")).status, 301);
    EXPECT_EQ(parse(get("/files/d/")).status, 200);
    EXPECT_EQ(parse(exchange("GET /files/a.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=1-2\r\n\r\n")).status, 206);
    EXPECT_EQ(parse(exchange("POST /files/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc")).status, 200);
    EXPECT_EQ(parse(exchange("GET /files/a.txt HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n")).status, 417);
    EXPECT_EQ(parse(exchange("GET /files/a.txt HTTP/1.1\r\n\r\n")).status, 400);
    {
        client c;
        c.send("GET /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /files/d/b.txt HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(parse(c.read_response()).body, "alpha");
        EXPECT_EQ(parse(c.read_response()).body, "bravo");
    }
    // Allows for output written just after an answer was sent, which an immediate read would miss.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    char buf[4096];
    // The pipe was made non-blocking because the running server may still hold its writing end: a
    // blocking read of an empty pipe would then wait without end.
    ssize_t n = ::read(out[0], buf, sizeof buf);
    ::close(out[0]);
    // An empty pipe gives -1, and one whose writers have all closed it gives 0; both mean silence.
    // The same test on n keeps a negative count from being turned into a huge length for the
    // message.
    EXPECT_LE(n, 0) << "standard output: " << std::string(buf, n > 0 ? std::size_t(n) : 0);
    EXPECT_EQ(server.log(), "");
}

}  // namespace
}  // namespace wire
