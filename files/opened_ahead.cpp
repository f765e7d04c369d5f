// Files opened for a round's requests before they are served: the round's opens go to the kernel together.
#include "files/opened_ahead.hpp"

#include "files/file_buffers.hpp"

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>

namespace files {

opened_ahead::known_target& opened_ahead::slot_for(std::string_view target) {
    return known_[std::hash<std::string_view>{}(target) % known_.size()];
}

http::plan_mark opened_ahead::plan(std::string_view target) {
    known_target& known = slot_for(target);
    if (known.path.empty() || known.target != target || planned_ == http::plan_mark::most_plans) return {};
    if (planned_ == plans_.size()) plans_.emplace_back();
    int index = int(planned_++);
    planned& p = plans_[std::size_t(index)];
    // Until the round's open has run (if it does: it may run out of memory first), the request
    // opens the file itself.
    p.result = -EAGAIN;
    p.operation = -1;
    p.taken = false;
    if (known.round == round_ && plans_[std::size_t(known.leader)].members < largest_share) {
        p.leader = known.leader;
        ++plans_[std::size_t(known.leader)].members;
        return mark(index);
    }
    p.path.assign(known.path);
    p.leader = index;
    p.members = 1;
    p.shared_open = p.next_install = -1;
    p.status_read = false;
    p.status.reset();
    known.round = round_;
    known.leader = index;
    return mark(index);
}

http::plan_mark opened_ahead::mark(int index) const {
    http::plan_mark m;
    m.round = round_;  // its low bits: in the one round in 2^48 where they are all 0, no plan holds
    m.index = unsigned(index);
    return m;
}

void opened_ahead::run() {
    if (planned_ == 0) return;
    net::io_ring& ring = ring_;
    operations_.clear();
    unsigned slots_used = 0;
    auto add = [this](net::io_ring::operation op) {
        operations_.push_back(op);
        return int(operations_.size() - 1);
    };
    // Leaders come before the plans that share their open, so one pass lays out every chain.
    for (std::size_t i = 0; i < planned_; ++i) {
        planned& p = plans_[i];
        planned& leader = plans_[std::size_t(p.leader)];
        if (p.leader == int(i) && p.members > 1 && slots_used < ring.file_slots()) {
            // Opened once into a slot of the ring, a descriptor installed for each plan, the slot emptied.
            unsigned slot = slots_used++;
            net::io_ring::operation open{net::io_ring::operation::open_slot, AT_FDCWD, p.path.data(), 0};
            open.flags = file_open_flags;
            open.slot = slot;
            open.link = net::io_ring::operation::always;
            p.shared_open = add(open);
            p.next_install = p.shared_open + 1;
            for (int m = 0; m < p.members; ++m) {
                net::io_ring::operation install{net::io_ring::operation::install, -1, nullptr, 0};
                install.slot = slot;
                install.link = net::io_ring::operation::always;
                add(install);
            }
            net::io_ring::operation close{net::io_ring::operation::close_slot, -1, nullptr, 0};
            close.slot = slot;
            add(close);
        }
        if (leader.shared_open >= 0) {
            p.operation = leader.next_install++;
        } else {
            net::io_ring::operation open{net::io_ring::operation::open, AT_FDCWD, leader.path.data(), 0};
            open.flags = file_open_flags;
            p.operation = add(open);
        }
    }
    results_.resize(operations_.size());
    ring.run(operations_, results_);
    for (std::size_t i = 0; i < planned_; ++i) {
        planned& p = plans_[i];
        int shared_open = plans_[std::size_t(p.leader)].shared_open;
        int result = results_[std::size_t(p.operation)];
        // A shared open that failed, or a descriptor not installed: the request opens the file itself,
        // which tells a missing file from a ring that could not do it.
        p.result = shared_open >= 0 && (results_[std::size_t(shared_open)] < 0 || result < 0) ? -EAGAIN : result;
    }
}

void opened_ahead::end_round() {
    for (std::size_t i = 0; i < planned_; ++i)
        if (!plans_[i].taken && plans_[i].result >= 0) ::close(plans_[i].result);
    planned_ = 0;
    ++round_;
    current_ = -1;
}

void opened_ahead::begin_request(http::plan_mark mark, std::string_view target) {
    current_ = mark.planned() && mark.round == (round_ & ((std::uint64_t(1) << http::plan_mark::round_bits) - 1))
                   ? int(mark.index)
                   : -1;
    target_ = target;
}

bool opened_ahead::take(std::string_view path, core::unique_fd& file, int& error, std::optional<file_status>& status) {
    int plan = std::exchange(current_, -1);
    std::string_view target = std::exchange(target_, {});
    planned* p = plan >= 0 && std::size_t(plan) < planned_ ? &plans_[std::size_t(plan)] : nullptr;
    planned* leader = p ? &plans_[std::size_t(p->leader)] : nullptr;
    if (p && leader->path == path) {
        // Planned from what was remembered for this path: nothing new to remember.
        // Short of descriptors: the open is tried again now, with what finished answers hold reclaimed.
        if (p->taken || p->result == -EMFILE || p->result == -ENFILE || p->result == -EAGAIN || p->result == -EINTR)
            return false;
        p->taken = true;
        if (p->result >= 0) {
            file.reset(p->result);
            error = 0;
            if (leader->shared_open >= 0) {
                if (!leader->status_read) {
                    leader->status_read = true;
                    if (file_status s; read_status(p->result, s)) leader->status = s;
                }
                status = leader->status;
            }
        } else {
            file.reset();
            error = -p->result;
        }
        return true;
    }
    if (!target.empty() && target.size() <= longest && path.size() <= longest) {
        known_target& known = slot_for(target);
        if (known.target != target || known.path != path) {
            known.target.assign(target);
            known.path.assign(path);
            known.leader = -1;
            known.round = 0;
        }
    }
    return false;
}

}  // namespace files
