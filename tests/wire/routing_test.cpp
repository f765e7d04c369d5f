// Routing on the wire: path cleaning and its redirects, the "*" target, CONNECT, not found.
#include "harness.hpp"

namespace wire {
namespace {

class routing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new server_process("files");
        write_file(server_->tree() / "b.css", "b{}");
        write_file(server_->tree() / "a.css", "a{}");
        server_->start();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static server_process* server_;
};
server_process* routing::server_ = nullptr;

TEST_F(routing, smoke) {
    response r = parse(get("/files/a.css"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "a{}");
}

}  // namespace
}  // namespace wire
