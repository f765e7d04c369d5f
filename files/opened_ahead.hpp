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

#include "files/file_buffers.hpp"
#include "files/file_status.hpp"
#include "net/io_ring.hpp"
#include "core/unique_fd.hpp"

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
class opened_ahead {
public:
    // A target or path longer than this is not remembered.
    static constexpr std::size_t longest = 256;
    // Requests sharing one open at most; a chain of this many descriptors and two more operations
    // fits the ring.
    static constexpr int largest_share = 64;

    // The event loop's side, once per round: plans an open for a request for `target` (-1 when
    // no path is known for it), opens every plan together, and after the round closes what no
    // request took.
    int plan(std::string_view target);
    void open_planned(net::io_ring& ring);
    void end_round();

    // The request side: a request for `target` is being answered; `plan` is the one made for it, or -1.
    void begin_request(int plan, std::string_view target);
    // What opening `path` gives the current request: true when it was opened ahead (`file` or
    // `error` set, and `status` when the file is shared and its metadata could be read), false when
    // it must be opened now; then `path` is remembered for the target.
    bool take(std::string_view path, core::unique_fd& file, int& error, std::optional<file_status>& status);

private:
    struct planned {
        std::string path;  // a leader's
        int result = -1;   // the descriptor, or -errno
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

    std::vector<planned> plans_;  // the first planned_ are this round's; the rest keep their capacity
    std::size_t planned_ = 0;
    std::vector<net::io_ring::operation> operations_;
    std::vector<int> results_;
    std::uint64_t round_ = 1;
    std::array<known_target, 64> known_;
    int current_ = -1;
    std::string_view target_;
};

// File delivery's buffers for a thread that serves rounds of requests: the files of a round's
// requests are opened together, after those requests arrived, and file delivery's opens take them.
struct ahead_buffers : file_buffers {
    opened_ahead ahead;

    opened_target open(const std::string& path) override;
    int prepare(std::string_view target) override { return ahead.plan(target); }
    void prepare_all(net::io_ring& ring) override { ahead.open_planned(ring); }
    void begin_request(int mark, std::string_view target) override { ahead.begin_request(mark, target); }
    void round_ended() override { ahead.end_round(); }
};

}  // namespace files
