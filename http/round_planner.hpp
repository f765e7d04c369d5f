// Work done for a round's requests together, before any of them is answered.
#pragma once
#include "http/layer.hpp"

#include <cstdint>
#include <string_view>

namespace http {

// What was planned for one request: good only in the round it was planned in. Every connection
// keeps one, so it is kept to 8 bytes.
struct plan_mark {
    static constexpr std::uint64_t round_bits = 48;  // rounds wrap after 2^48, never in practice
    static constexpr std::uint64_t most_plans = (1u << 16) - 1;

    std::uint64_t round : round_bits = 0;  // 0: nothing planned
    std::uint64_t index : 16 = 0;

    bool planned() const { return round != 0; }
};

// The event loop reads the beginnings of a round's requests together before it answers any. For
// those with whole heads, a planner may plan work (their files opened in one call, say), does it
// together, and hands each request what was done for it when it is answered. Nothing it keeps
// outlives the round but what it learnt of targets, never anything about a file.
class round_planner {
public:
    virtual ~round_planner() = default;
    // A request for `target` arrived whole in the round's read.
    virtual plan_mark plan(std::string_view target) = 0;
    // Every request of the round has been planned for: the work is done together.
    virtual void run() = 0;
    // The request for `target` is being answered; `mark` is what plan gave for it, if anything.
    virtual void begin_request(plan_mark mark, std::string_view target) = 0;
    // The round is over: what was done and not taken goes, and every mark of it is void.
    virtual void end_round() = 0;
};

}  // namespace http
