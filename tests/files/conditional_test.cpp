// The modification-time test on its own: which times and dates give 304, and the Last-Modified sent otherwise.
#include "files/conditional.hpp"

#include <gtest/gtest.h>

#include <string>

#include "http/scratch.hpp"

namespace {

constexpr std::int64_t last_second_of_9999 = 253402300799;

struct row {
    const char* what;
    timespec modified;
    const char* if_modified_since;  // null: no such header
    bool not_modified;
    const char* last_modified;  // null: none set
};

const row rows[] = {
    {"no condition", {1704164645, 0}, nullptr, false, "Tue, 02 Jan 2024 03:04:05 GMT"},
    {"the Last-Modified sent back", {1704164645, 0}, "Tue, 02 Jan 2024 03:04:05 GMT", true, nullptr},
    {"a fraction is cut off", {1704164645, 999999999}, "Tue, 02 Jan 2024 03:04:05 GMT", true, nullptr},
    {"one second before", {1704164645, 0}, "Tue, 02 Jan 2024 03:04:04 GMT", false, "Tue, 02 Jan 2024 03:04:05 GMT"},
    {"later date", {1704164645, 0}, "Wed, 03 Jan 2024 00:00:00 GMT", true, nullptr},
    // The day of the week is read but not checked against the date.
    {"another day of the week", {1704164645, 0}, "Mon, 02 Jan 2024 03:04:05 GMT", true, nullptr},
    {"RFC 850 form does not count", {1704164645, 0}, "Tuesday, 02-Jan-24 03:04:05 GMT", false,
     "Tue, 02 Jan 2024 03:04:05 GMT"},
    {"empty date", {1704164645, 0}, "", false, "Tue, 02 Jan 2024 03:04:05 GMT"},
    {"epoch: no time at all", {0, 0}, "Tue, 02 Jan 2024 03:04:05 GMT", false, nullptr},
    {"zero time: no time at all", {-62135596800, 0}, "Mon, 01 Jan 0001 00:00:00 GMT", false, nullptr},
    {"last second that can be written", {last_second_of_9999, 0}, "Fri, 31 Dec 9999 23:59:59 GMT", true, nullptr},
    // Written as the last second of 9999, yet later than it: the date sent back does not cover it.
    {"past year 9999", {last_second_of_9999 + 1, 0}, "Fri, 31 Dec 9999 23:59:59 GMT", false,
     "Fri, 31 Dec 9999 23:59:59 GMT"},
};

TEST(answer_not_modified, dates) {
    // Run twice, so that every row also follows a row with another time.
    http::scratch_buffers scratch;
    for (int round = 0; round < 2; ++round) {
        for (const row& c : rows) {
            SCOPED_TRACE(c.what);
            http::request r;
            if (c.if_modified_since) r.if_modified_since = c.if_modified_since;
            http::response_writer w(scratch);
            w.header().set("Content-Type", "text/plain");
            w.header().set("Content-Length", "10");
            EXPECT_EQ(files::answer_not_modified(w, r, c.modified), c.not_modified);
            EXPECT_EQ(w.status(), c.not_modified ? 304 : 0);
            auto last_modified = w.header().get("Last-Modified");
            EXPECT_EQ(last_modified.has_value(), c.last_modified != nullptr);
            if (c.last_modified && last_modified) {
                EXPECT_EQ(*last_modified, c.last_modified);
            }
            // A 304 keeps no field that describes a body.
            EXPECT_EQ(w.header().has("Content-Type"), !c.not_modified);
            EXPECT_EQ(w.header().has("Content-Length"), !c.not_modified);
        }
    }
}

}  // namespace
