// Files opened for a round's requests before they are served: the round's opens go to the kernel together.
#include "files/opened_ahead.hpp"

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>

namespace http {

opened_ahead::known_target& opened_ahead::slot_for(std::string_view target) {
    return known_[std::hash<std::string_view>{}(target) % known_.size()];
}

int opened_ahead::plan(std::string_view target) {
    const known_target& known = slot_for(target);
    if (known.path.empty() || known.target != target) return -1;
    if (planned_ == plans_.size()) plans_.emplace_back();
    planned& p = plans_[planned_];
    p.path.assign(known.path);
    p.result = -1;
    p.taken = false;
    return int(planned_++);
}

void opened_ahead::open_planned(io_ring& ring) {
    if (planned_ == 0) return;
    opens_.clear();
    for (std::size_t i = 0; i < planned_; ++i) {
        io_ring::operation op{io_ring::operation::open, AT_FDCWD, plans_[i].path.data(), 0};
        op.flags = file_open_flags;
        opens_.push_back(op);
    }
    results_.resize(planned_);
    ring.run(opens_, results_);
    for (std::size_t i = 0; i < planned_; ++i) plans_[i].result = results_[i];
}

void opened_ahead::end_round() {
    for (std::size_t i = 0; i < planned_; ++i)
        if (!plans_[i].taken && plans_[i].result >= 0) ::close(plans_[i].result);
    planned_ = 0;
    selected_ = current_ = -1;
}

void opened_ahead::begin_request(std::string_view target) {
    current_ = selected_;
    selected_ = -1;
    target_ = target;
}

bool opened_ahead::take(std::string_view path, unique_fd& file, int& error) {
    int plan = std::exchange(current_, -1);
    std::string_view target = std::exchange(target_, {});
    if (plan >= 0 && std::size_t(plan) < planned_ && plans_[std::size_t(plan)].path == path) {
        // Planned from what was remembered for this path: nothing new to remember.
        planned& p = plans_[std::size_t(plan)];
        // Short of descriptors: the open is tried again now, with what finished answers hold reclaimed.
        if (p.taken || p.result == -EMFILE || p.result == -ENFILE || p.result == -EAGAIN || p.result == -EINTR)
            return false;
        p.taken = true;
        if (p.result >= 0) {
            file.reset(p.result);
            error = 0;
        } else {
            file.reset();
            error = -p.result;
        }
        return true;
    }
    if (!target.empty() && target.size() <= longest && path.size() <= longest) {
        known_target& known = slot_for(target);
        if (known.target != target || known.path != path) {
            known.target.assign(target);
            known.path.assign(path);
        }
    }
    return false;
}

}  // namespace http
