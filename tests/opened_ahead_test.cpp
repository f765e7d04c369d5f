// Files opened ahead for a round's requests: which request gets which descriptor, what it sees of the file, and what is closed.
#include "files/opened_ahead.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support.hpp"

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
        ring = http::io_ring::open();
        if (!ring) GTEST_SKIP() << "no io_uring here: files are opened one call each";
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
        http::unique_fd file;
        int error = 0;
    };
    served round(std::string_view target, std::string_view path) {
        int plan = ahead.plan(target);
        ahead.open_planned(*ring);
        ahead.select(plan);
        ahead.begin_request(target);
        ahead.select(-1);
        served s{};
        s.taken = ahead.take(path, s.file, s.error);
        ahead.end_round();
        return s;
    }

    std::unique_ptr<http::io_ring> ring;
    http::opened_ahead ahead;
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
    int plan = ahead.plan("/t");
    ASSERT_GE(plan, 0);
    ahead.open_planned(*ring);
    ahead.select(-1);
    ahead.begin_request("/t");
    http::unique_fd file;
    int error = 0;
    EXPECT_FALSE(ahead.take(b, file, error));
    ahead.select(plan);
    ahead.begin_request("/t");
    EXPECT_TRUE(ahead.take(b, file, error));
    ahead.begin_request("/t");  // the same connection's next request
    http::unique_fd again;
    EXPECT_FALSE(ahead.take(b, again, error));
    ahead.end_round();
    file.reset();
    EXPECT_EQ(open_descriptors(), before);

    // Planned and never served (the connection went away): closed with the round.
    ASSERT_GE(ahead.plan("/t"), 0);
    ASSERT_GE(ahead.plan("/t"), 0);
    ahead.open_planned(*ring);
    EXPECT_EQ(open_descriptors(), before + 2);
    ahead.end_round();
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(opened_ahead_test, long_targets_and_paths_are_not_remembered) {
    std::string long_target = "/" + std::string(http::opened_ahead::longest, 'x');
    round(long_target, a);
    EXPECT_EQ(ahead.plan(long_target), -1);
    std::string long_path = dir.string() + "/" + std::string(http::opened_ahead::longest, 'y');
    round("/short", long_path);
    EXPECT_EQ(ahead.plan("/short"), -1);
    ahead.end_round();
}

}  // namespace
