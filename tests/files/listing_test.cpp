// Directory listings: one entry's line (link target and text), and whole listings of real directories.
#include "files/listing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

struct line_case {
    std::string_view name;
    bool is_directory;
    std::string_view want;
};

const line_case line_cases[] = {
    {"site.css", false, "<a href=\"site.css\">site.css</a>\n"},
    // In the attribute "&" is written as a reference, so that the target reads back as the name.
    {"a b&c.txt", false, "<a href=\"a%20b&amp;c.txt\">a b&amp;c.txt</a>\n"},
    {"x&lt;y.txt", false, "<a href=\"x&amp;lt;y.txt\">x&amp;lt;y.txt</a>\n"},
    {"amp&amp.txt", false, "<a href=\"amp&amp;amp.txt\">amp&amp;amp.txt</a>\n"},
    // A colon in the name would end a scheme: "./" keeps the target relative.
    {"javascript:alert(1)", false, "<a href=\"./javascript:alert%281%29\">javascript:alert(1)</a>\n"},
    {"a:b.txt", false, "<a href=\"./a:b.txt\">a:b.txt</a>\n"},
    {"c:d", true, "<a href=\"./c:d/\">c:d/</a>\n"},
    {":", false, "<a href=\"./:\">:</a>\n"},
    {"img", true, "<a href=\"img/\">img/</a>\n"},
    {"a b", true, "<a href=\"a%20b/\">a b/</a>\n"},
    {"*", false, "<a href=\"*\">*</a>\n"},
    {"*", true, "<a href=\"%2A/\">*/</a>\n"},
    {"**", false, "<a href=\"%2A%2A\">**</a>\n"},
    {"a*", false, "<a href=\"a%2A\">a*</a>\n"},
    {"say \"hi\"", false, "<a href=\"say%20%22hi%22\">say &#34;hi&#34;</a>\n"},
    {"it's", false, "<a href=\"it%27s\">it&#39;s</a>\n"},
    {"<b>", false, "<a href=\"%3Cb%3E\">&lt;b&gt;</a>\n"},
    {"100%.txt", false, "<a href=\"100%25.txt\">100%.txt</a>\n"},
    {"q?#.txt", false, "<a href=\"q%3F%23.txt\">q?#.txt</a>\n"},
    {"a\\b", false, "<a href=\"a%5Cb\">a\\b</a>\n"},
    {"tab\tx", false, "<a href=\"tab%09x\">tab\tx</a>\n"},
    {"-_.~$&+,:;=@", false, "<a href=\"./-_.~$&amp;+,:;=@\">-_.~$&amp;+,:;=@</a>\n"},
    {".hidden", false, "<a href=\".hidden\">.hidden</a>\n"},
    {"-_.~$+,;=@09AZaz", true, "<a href=\"-_.~$+,;=@09AZaz/\">-_.~$+,;=@09AZaz/</a>\n"},
    {"caf\xC3\xA9", false, "<a href=\"caf%C3%A9\">caf\xC3\xA9</a>\n"},
    {"\xFF", true, "<a href=\"%FF/\">\xFF/</a>\n"},
};

TEST(append_listing_line, table) {
    for (const line_case& c : line_cases) {
        SCOPED_TRACE(std::string(c.name) + (c.is_directory ? " (directory)" : ""));
        std::string out = "<pre>\n";
        files::append_listing_line(out, c.name, c.is_directory);
        EXPECT_EQ(out, "<pre>\n" + std::string(c.want));
    }
}

// A fresh temporary directory, removed with everything in it afterwards.
class listing_dir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/listing-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void touch(const std::string& name) { std::ofstream(root / name) << "x"; }

    // Renders from a freshly opened descriptor, as a request does.
    std::string render() {
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        std::string out;
        EXPECT_TRUE(files::render_listing(fd, entries, out));
        ::close(fd);
        return out;
    }

    fs::path root;
    files::listing_entries entries;
};

TEST_F(listing_dir, empty) { EXPECT_EQ(render(), "<pre>\n</pre>\n"); }

// Names that agree in their first bytes, that end within or just past eight bytes, and bytes above
// 127 there: still plain byte order, as sorting the names as strings gives it.
TEST_F(listing_dir, byte_order_of_names_alike_in_their_first_bytes) {
    std::vector<std::string> names = {"abcdefgh", "abcdefghi", "abcdefg", "abcdefgh0", "abcdefgg~", "abcdefgh\xff",
                                      "abcdefghZ", "abcdefg\xc3", "abcdefh", "a", "ab", "entry-10.txt", "entry-1.txt",
                                      "entry-01.txt", "entry-100.txt"};
    for (const std::string& name : names) touch(name);
    std::sort(names.begin(), names.end());
    std::string want = "<pre>\n";
    for (const std::string& name : names) files::append_listing_line(want, name, false);
    EXPECT_EQ(render(), want + "</pre>\n");
}

TEST_F(listing_dir, byte_order_kinds_and_escaping) {
    for (const char* name : {"b", "B", "a", "_x", ".hidden", "Z", "a b&c.txt", "10", "9", "\xC3\xA9"}) touch(name);
    fs::create_directory(root / "img");
    fs::create_directory(root / "A dir");
    fs::create_directory_symlink("img", root / "link");
    fs::create_symlink("missing", root / "dangling");
    touch("img/inner");

    // Plain byte order: no case folding, directories not grouped, "." and ".." left out; a link to
    // a directory is not a directory itself.
    const std::string want =
        "<pre>\n"
        "<a href=\".hidden\">.hidden</a>\n"
        "<a href=\"10\">10</a>\n"
        "<a href=\"9\">9</a>\n"
        "<a href=\"A%20dir/\">A dir/</a>\n"
        "<a href=\"B\">B</a>\n"
        "<a href=\"Z\">Z</a>\n"
        "<a href=\"_x\">_x</a>\n"
        "<a href=\"a\">a</a>\n"
        "<a href=\"a%20b&amp;c.txt\">a b&amp;c.txt</a>\n"
        "<a href=\"b\">b</a>\n"
        "<a href=\"dangling\">dangling</a>\n"
        "<a href=\"img/\">img/</a>\n"
        "<a href=\"link\">link</a>\n"
        "<a href=\"%C3%A9\">\xC3\xA9</a>\n"
        "</pre>\n";
    EXPECT_EQ(render(), want);
    // The caller keeps its descriptor, and a descriptor already read to its end (one another
    // request was given for the same open) lists the same again.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string out, again;
    EXPECT_TRUE(files::render_listing(fd, entries, out));
    EXPECT_TRUE(files::render_listing(fd, entries, again));
    EXPECT_EQ(again, want);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    ::close(fd);
}

TEST_F(listing_dir, unreadable_descriptor) {
    touch("file");
    int file = ::open((root / "file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    std::string out;
    EXPECT_FALSE(files::render_listing(file, entries, out));
    ::close(file);
    EXPECT_FALSE(files::render_listing(-1, entries, out));
}

}  // namespace
