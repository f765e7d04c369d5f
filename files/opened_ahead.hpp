// Files opened for a round's requests before they are served: the round's opens go to the kernel together.
#pragma once
#include "files/layer.hpp"

#include <array>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.hpp"
#include "files/file_status.hpp"
#include "http/round_planner.hpp"
#include "net/io_ring.hpp"

namespace files {

// A round of ready connections costs one system call for all its opens instead of one each: when
// a request arrives whose URL target opened a path before, that path is opened for it with the
// others of the round, and the request takes the descriptor when its handler opens that same path.
// The open still happens after the request has arrived, so the answer reflects the file as it is
// then; what is remembered between requests is only which path a URL target opened, never
// anything about the file. A request that opens another path, or none, opens as usual, and a file
// opened ahead that no request took is closed when the round ends.
//
// Requests of one round for the same target share one open of its file where the ring can give
// an open file several descriptors: each request gets a descriptor of its own, and the file's
// metadata is read once, by the first of them to be served. All of them arrived before that open,
// so each answer still describes the file as it was after its request was read.
class opened_ahead final : public http::round_planner {
public:
    // The round's opens go through `ring`, which outlives this.
    explicit opened_ahead(net::io_ring& ring) : ring_(ring) {}

    // A target or path longer than this is not remembered.
    static constexpr std::size_t longest = 256;
    // Requests sharing one open at most; a chain of this many descriptors and two more operations
    // fits the ring.
    static constexpr int largest_share = 64;

    // Once per round: plans an open for a request for `target` (none when no path is known for
    // it), opens every plan together, and after the round closes what no request took.
    http::plan_mark plan(std::string_view target) override;
    void run() override;
    void end_round() override;

    // The request side: a request for `target` is being answered with the plan made for it, if any.
    void begin_request(http::plan_mark mark, std::string_view target) override;
    // What opening `path` gives the current request: true when it was opened ahead (`file` or
    // `error` set, and `status` when the file is shared and its metadata could be read), false when
    // it must be opened now; then `path` is remembered for the target.
    bool take(std::string_view path, core::unique_fd& file, int& error, std::optional<file_status>& status);

private:
    struct planned {
        std::string path;  // a leader's
        int result = -1;   // the descriptor, or -errno (-EAGAIN until the open has run)
        int leader = 0;    // the plan whose open this one shares (its own index when it leads)
        // A leader's: how many plans share its open, where in the round's operations the shared
        // open and the next unassigned descriptor are (-1 when each plan opens alone), and the
        // metadata once the first of them to be served has read it.
        int members = 1;
        int shared_open = -1;
        int next_install = -1;
        bool status_read = false;
        std::optional<file_status> status;
        int operation = -1;  // the operation that gives this plan its descriptor
        bool taken = false;
    };
    struct known_target {
        std::string target;
        std::string path;
        std::uint64_t round = 0;  // the round in which `leader` was planned
        int leader = -1;
    };
    known_target& slot_for(std::string_view target);
    http::plan_mark mark(int index) const;

    net::io_ring& ring_;
    std::vector<planned> plans_;  // the first planned_ are this round's; the rest keep their capacity
    std::size_t planned_ = 0;
    std::vector<net::io_ring::operation> operations_;
    std::vector<int> results_;
    std::uint64_t round_ = 1;
    std::array<known_target, 64> known_;
    int current_ = -1;
    std::string_view target_;
};

}  // namespace files
