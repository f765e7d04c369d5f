// Files opened ahead for a round's requests: which request gets which descriptor, what it sees of the file, and what is closed.
#include "files/opened_ahead.hpp"

#include <sys/socket.h>

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "../support.hpp"

namespace {

namespace fs = std::filesystem;

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

std::string contents(int fd) {
    std::string out(64, '\0');
    ssize_t n = ::pread(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? std::size_t(n) : 0);
    return out;
}

class opened_ahead_test : public ::testing::Test {
protected:
    void SetUp() override {
        ring = net::io_ring::open();
        if (!ring) GTEST_SKIP() << "no io_uring here: files are opened one call each";
        ahead = std::make_unique<files::opened_ahead>(*ring);
        char tmpl[] = "/tmp/opened-ahead-XXXXXX";
        dir = ::mkdtemp(tmpl);
        a = (dir / "a.txt").string();
        b = (dir / "b.txt").string();
        support::write_file(a, "file a");
        support::write_file(b, "file b");
    }
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }

    // One round: a request for `target` arrives and is served; its handler opens `path`.
    struct served {
        bool taken;
        core::unique_fd file;
        int error = 0;
        std::optional<files::file_status> status;
    };
    served round(std::string_view target, std::string_view path) {
        http::plan_mark plan = ahead->plan(target);
        ahead->run();
        ahead->begin_request(plan, target);
        served s{};
        s.taken = ahead->take(path, s.file, s.error, s.status);
        ahead->end_round();
        return s;
    }

    // One round in which each of `requests` (target, path the handler opens) arrives and is served.
    std::vector<served> round_of(const std::vector<std::pair<std::string, std::string>>& requests) {
        std::vector<http::plan_mark> plans;
        for (const auto& [target, path] : requests) plans.push_back(ahead->plan(target));
        ahead->run();
        std::vector<served> out(requests.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            ahead->begin_request(plans[i], requests[i].first);
            out[i].taken = ahead->take(requests[i].second, out[i].file, out[i].error, out[i].status);
        }
        ahead->end_round();
        return out;
    }

    std::unique_ptr<net::io_ring> ring;
    std::unique_ptr<files::opened_ahead> ahead;
    fs::path dir;
    std::string a, b;
};

TEST_F(opened_ahead_test, a_target_seen_before_has_its_file_opened_ahead) {
    // First seen: opened by the handler itself, and the target's path is remembered.
    served first = round("/files/a.txt", a);
    EXPECT_FALSE(first.taken);
    served second = round("/files/a.txt", a);
    ASSERT_TRUE(second.taken);
    ASSERT_TRUE(second.file);
    EXPECT_EQ(contents(second.file.get()), "file a");
    // Another target is not confused with it.
    EXPECT_FALSE(round("/files/b.txt", b).taken);
    EXPECT_TRUE(round("/files/b.txt", b).taken);
    EXPECT_TRUE(round("/files/a.txt", a).taken);
}

TEST_F(opened_ahead_test, each_round_opens_the_file_as_it_is_then) {
    round("/t", a);
    EXPECT_EQ(contents(round("/t", a).file.get()), "file a");

    fs::rename(b, a);  // replaced by another file
    served replaced = round("/t", a);
    ASSERT_TRUE(replaced.taken);
    EXPECT_EQ(contents(replaced.file.get()), "file b");

    fs::remove(a);
    served removed = round("/t", a);
    ASSERT_TRUE(removed.taken);
    EXPECT_FALSE(removed.file);
    EXPECT_EQ(removed.error, ENOENT);

    fs::create_directory(a);
    served directory = round("/t", a);
    ASSERT_TRUE(directory.taken);
    struct stat st;
    ASSERT_EQ(::fstat(directory.file.get(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(opened_ahead_test, only_the_request_it_was_planned_for_takes_it_and_the_rest_are_closed) {
    round("/t", a);
    std::size_t before = open_descriptors();

    // The handler opens another path than the one planned: it opens that itself, and the planned
    // file is closed with the round.
    EXPECT_FALSE(round("/t", b).taken);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(round("/t", b).taken);  // the target now leads to b

    // A request of another connection, or the second request of a pipelined pair, has no plan.
    http::plan_mark plan = ahead->plan("/t");
    ASSERT_TRUE(plan.planned());
    ahead->run();
    ahead->begin_request({}, "/t");
    core::unique_fd file;
    int error = 0;
    std::optional<files::file_status> status;
    EXPECT_FALSE(ahead->take(b, file, error, status));
    ahead->begin_request(plan, "/t");
    EXPECT_TRUE(ahead->take(b, file, error, status));
    ahead->begin_request({}, "/t");  // the same connection's next request
    core::unique_fd again;
    EXPECT_FALSE(ahead->take(b, again, error, status));
    ahead->end_round();
    file.reset();
    EXPECT_EQ(open_descriptors(), before);

    // A mark of a round that has ended is void: its request opens the file itself.
    http::plan_mark stale = ahead->plan("/t");
    ASSERT_TRUE(stale.planned());
    ahead->run();
    ahead->end_round();
    ASSERT_TRUE(ahead->plan("/t").planned());
    ahead->run();
    ahead->begin_request(stale, "/t");
    core::unique_fd late;
    EXPECT_FALSE(ahead->take(b, late, error, status));
    ahead->end_round();
    EXPECT_EQ(open_descriptors(), before);

    // Planned and never served (the connection went away): closed with the round.
    ASSERT_TRUE(ahead->plan("/t").planned());
    ASSERT_TRUE(ahead->plan("/t").planned());
    ahead->run();
    EXPECT_EQ(open_descriptors(), before + 2);
    ahead->end_round();
    EXPECT_EQ(open_descriptors(), before);
}

// Counts the opens and closes of one file that inotify reports (a close when an open file is gone;
// events repeated back to back count once).
struct open_counter {
    explicit open_counter(const std::string& path) : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(fd.get(), path.c_str(), IN_OPEN | IN_CLOSE_NOWRITE);
    }
    std::pair<int, int> opens_and_closes() {
        int opens = 0, closes = 0;
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                opens += (e->mask & IN_OPEN) != 0;
                closes += (e->mask & IN_CLOSE_NOWRITE) != 0;
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
        }
        return {opens, closes};
    }
    core::unique_fd fd;
};

TEST_F(opened_ahead_test, requests_of_a_round_for_one_target_share_one_open) {
    if (ring->file_slots() == 0) GTEST_SKIP() << "this kernel cannot give one open file several descriptors";
    round("/t", a);  // the target's path is now known
    open_counter counter(a);

    // More requests than one open is shared by: the rest share a second one.
    constexpr std::size_t requests = files::opened_ahead::largest_share + 6;
    std::vector<served> all = round_of(std::vector(requests, std::pair<std::string, std::string>("/t", a)));
    struct stat first;
    ASSERT_TRUE(all[0].file);
    ASSERT_EQ(::fstat(all[0].file.get(), &first), 0);
    std::set<int> descriptors;
    for (const served& s : all) {
        ASSERT_TRUE(s.taken);
        ASSERT_TRUE(s.file);
        descriptors.insert(s.file.get());
        EXPECT_EQ(contents(s.file.get()), "file a");
        // Given with the file, read from that very file.
        ASSERT_TRUE(s.status);
        EXPECT_EQ(s.status->size, 6);
        EXPECT_TRUE(S_ISREG(s.status->mode));
        EXPECT_EQ(s.status->modified.tv_sec, first.st_mtim.tv_sec);
        EXPECT_EQ(s.status->modified.tv_nsec, first.st_mtim.tv_nsec);
    }
    EXPECT_EQ(descriptors.size(), requests);  // a descriptor of its own for each
    // Descriptors of one open file share its position: the first largest_share requests share one
    // open, the rest another.
    ASSERT_EQ(::lseek(all[0].file.get(), 3, SEEK_SET), 3);
    ASSERT_EQ(::lseek(all.back().file.get(), 5, SEEK_SET), 5);
    for (std::size_t i = 0; i < requests; ++i)
        EXPECT_EQ(::lseek(all[i].file.get(), 0, SEEK_CUR), i < files::opened_ahead::largest_share ? 3 : 5) << i;
    all.clear();
    EXPECT_EQ(counter.opens_and_closes().second, 1);  // the last of its descriptors closed it

    // A file replaced since is opened as it is now; a missing one is left to each request's own
    // open, which tells why.
    fs::rename(b, a);
    std::vector<served> replaced = round_of({{"/t", a}, {"/t", a}});
    ASSERT_TRUE(replaced[0].status);
    ASSERT_TRUE(replaced[1].file);
    EXPECT_EQ(contents(replaced[1].file.get()), "file b");
    fs::remove(a);
    for (const served& s : round_of({{"/t", a}, {"/t", a}, {"/t", a}})) {
        EXPECT_FALSE(s.taken);
        EXPECT_FALSE(s.file);
    }
}

TEST_F(opened_ahead_test, a_shared_open_that_a_request_does_not_take_is_closed_with_the_round) {
    if (ring->file_slots() == 0) GTEST_SKIP() << "this kernel cannot give one open file several descriptors";
    round("/t", a);
    open_counter counter(a);
    std::size_t before = open_descriptors();
    // The second request's handler opens another path; the third's connection went away unserved.
    http::plan_mark p1 = ahead->plan("/t"), p2 = ahead->plan("/t");
    ASSERT_TRUE(ahead->plan("/t").planned());
    ahead->run();
    served first{}, second{};
    ahead->begin_request(p1, "/t");
    first.taken = ahead->take(a, first.file, first.error, first.status);
    ahead->begin_request(p2, "/t");
    second.taken = ahead->take(b, second.file, second.error, second.status);
    ahead->end_round();
    EXPECT_TRUE(first.taken);
    EXPECT_FALSE(second.taken);
    first.file.reset();
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(counter.opens_and_closes(), std::make_pair(1, 1));
}

TEST_F(opened_ahead_test, long_targets_and_paths_are_not_remembered) {
    std::string long_target = "/" + std::string(files::opened_ahead::longest, 'x');
    round(long_target, a);
    EXPECT_FALSE(ahead->plan(long_target).planned());
    std::string long_path = dir.string() + "/" + std::string(files::opened_ahead::longest, 'y');
    round("/short", long_path);
    EXPECT_FALSE(ahead->plan("/short").planned());
    ahead->end_round();
}

}  // namespace
