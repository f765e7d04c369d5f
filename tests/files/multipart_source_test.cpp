// The multipart body producer pulled to the end over a real file, against bodies built independently.
#include "files/multipart_source.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"

namespace files {
namespace {

constexpr std::int64_t file_size = 200000;
constexpr std::int64_t window = files::multipart_source::window_size;
constexpr std::string_view boundary = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";
constexpr std::string_view type = "text/css";

// One range by its first and last positions, as a client writes it.
struct span {
    std::int64_t first, last;
};

std::string range_value(const std::vector<span>& spans) {
    std::string value = "bytes=";
    for (const span& s : spans) value += std::to_string(s.first) + "-" + std::to_string(s.last) + ",";
    return value;
}

// The body the format calls for, written out here without the server's helpers; `available` is how
// much of the file there is to read, so that a body cut short where the file ends can be drawn too.
std::string expected_body(const std::vector<span>& spans, const std::string& content, std::int64_t available) {
    std::string body;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const auto [first, last] = spans[i];
        body += i ? "\r\n--" : "--";
        body.append(boundary).append("\r\nContent-Range: bytes ");
        body += std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(file_size);
        body.append("\r\nContent-Type: ").append(type).append("\r\n\r\n");
        if (last >= available) {
            if (first < available) body += content.substr(std::size_t(first), std::size_t(available - first));
            return body;
        }
        body += content.substr(std::size_t(first), std::size_t(last - first + 1));
    }
    return body + "\r\n--" + std::string(boundary) + "--\r\n";
}

class multipart_over_file : public ::testing::Test {
protected:
    void SetUp() override {
        file_.reset(::memfd_create("multipart_over_file", MFD_CLOEXEC));
        ASSERT_TRUE(file_);
        std::mt19937 gen(3);
        content_.resize(std::size_t(file_size));
        for (char& c : content_) c = char(gen());
        ASSERT_EQ(::pwrite(file_.get(), content_.data(), content_.size(), 0), ssize_t(content_.size()));
    }

    // Pulls the whole body, `target` bytes at a time, sending the file regions offered from the
    // file itself; `last` gets how the body ended.
    std::string pull_all(const std::vector<span>& spans, std::size_t target, http::body_source::pulled& last) {
        const std::string value = range_value(spans);
        std::vector<files::byte_range> ranges;
        EXPECT_TRUE(files::parse_range(value, file_size, ranges));
        const std::int64_t length = files::multipart_length(ranges, boundary, file_size, type);
        files::multipart_source source(file_.get(), file_size, value, std::string(boundary), std::string(type), length);
        EXPECT_EQ(source.length(), length);
        std::string out;
        // Every pull produces at least a part, so a source that never ends shows here instead of hanging.
        std::size_t pulls_left = ranges.size() + 1;
        do {
            if (pulls_left-- == 0) {
                ADD_FAILURE() << "more pulls than parts";
                break;
            }
            core::file_stretch region;
            last = source.pull(out, out.size() + target, region);
            if (region.length > 0) {
                EXPECT_EQ(last, http::body_source::pulled::more);
                EXPECT_EQ(region.fd, file_.get());
                EXPECT_GT(region.length, window);
                std::string bytes(std::size_t(region.length), '\0');
                EXPECT_EQ(::pread(region.fd, bytes.data(), bytes.size(), region.offset), region.length);
                out += bytes;
            }
        } while (last == http::body_source::pulled::more);
        return out;
    }

    core::unique_fd file_;
    std::string content_;
};

// Range lists that walk the window through its cases.
struct list_case {
    const char* what;
    std::vector<span> spans;
};

std::vector<list_case> list_cases() {
    std::vector<list_case> cases;
    cases.push_back({"one byte, many times", std::vector<span>(5000, {0, 0})});

    std::vector<span> adjacent;  // each part right after the last: the window fills to its end, then moves on
    for (std::int64_t at = 0; at + 100 <= 150000; at += 100) adjacent.push_back({at, at + 99});
    cases.push_back({"adjacent parts across many windows", adjacent});

    std::vector<span> descending;  // each part before the last: the window reaches backwards
    for (std::int64_t at = 150000; at >= 1000; at -= 150) descending.push_back({at, at + 9});
    cases.push_back({"descending parts", descending});

    std::vector<span> gaps;  // gaps on either side of what a window bridges
    for (std::int64_t at = 0, i = 0; at < 190000; ++i) {
        gaps.push_back({at, at + 2});
        at += 3 + (i % 3 == 0 ? 4096 : i % 3 == 1 ? 4097 : 4095);
    }
    cases.push_back({"parts with gaps", gaps});

    cases.push_back({"parts at and past the window's size among small ones",
                     {{10, 10}, {0, window - 1}, {5, 5}, {100, 100 + window}, {7, 7}, {50000, 50000 + window},
                      {50000 + window - 1, 50000 + window - 1}, {file_size - 1, file_size - 1}}});

    cases.push_back({"a part that does not fit beside the one before",
                     {{0, 0}, {1, window}, {window + 1, window + 1}, {0, 0}}});
    cases.push_back({"a part that starts inside the window and ends past it", {{0, 29999}, {20000, 39999}}});

    std::vector<span> alternating;  // two regions far apart, taking turns
    for (int i = 0; i < 300; ++i) alternating.push_back(i % 2 ? span{190000, 190001} : span{3, 4});
    cases.push_back({"alternating regions", alternating});

    std::mt19937 gen(11);
    std::vector<span> mixed;
    std::int64_t asked = 0;
    while (true) {
        std::int64_t first = std::int64_t(gen() % std::uint32_t(file_size));
        std::int64_t length = gen() % 8 == 0 ? 1 + gen() % 40000 : 1 + gen() % 300;
        length = std::min(length, file_size - first);
        if (asked + length > file_size) break;
        asked += length;
        mixed.push_back({first, first + length - 1});
    }
    cases.push_back({"random mix", mixed});
    return cases;
}

TEST_F(multipart_over_file, bodies_match_the_format) {
    for (const list_case& c : list_cases()) {
        const std::string want = expected_body(c.spans, content_, file_size);
        // A small target ends pulls inside runs of parts that share a window.
        for (std::size_t target : {std::size_t(1), std::size_t(1000), std::size_t(65536)}) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << c.spans.size() << " parts, target " << target);
            http::body_source::pulled last;
            const std::string body = pull_all(c.spans, target, last);
            EXPECT_EQ(last, http::body_source::pulled::done);
            EXPECT_EQ(std::int64_t(body.size()), std::int64_t(want.size()));
            EXPECT_TRUE(body == want)
                << "the bodies differ first at byte "
                << std::mismatch(body.begin(), body.end(), want.begin(), want.end()).first - body.begin();
        }
    }
}

TEST_F(multipart_over_file, file_shorter_than_announced_ends_the_body) {
    // Parts small enough for the window; the file loses its end before they are read.
    const std::vector<span> spans = {
        {0, 9}, {120000, 120009}, {150000, 150099}, {150100, 150199}, {199990, 199999}};
    for (std::int64_t left : {std::int64_t(150050), std::int64_t(150000), std::int64_t(199995), std::int64_t(0)}) {
        SCOPED_TRACE(testing::Message() << "file cut to " << left << " bytes");
        SetUp();
        ASSERT_EQ(::ftruncate(file_.get(), left), 0);
        http::body_source::pulled last;
        const std::string body = pull_all(spans, 65536, last);
        EXPECT_EQ(last, http::body_source::pulled::short_body);
        EXPECT_EQ(body, expected_body(spans, content_, left));
    }
}

}  // namespace
}  // namespace files
