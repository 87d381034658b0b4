// kyrlib/src/platform/os_retry.cpp
//
// The waits of the platform layer's retries of short locks, the same on every platform: a second
// per operation and, while a RetryBudget lives, one budget for all the thread's operations.
#include <algorithm>
#include <thread>

#include "kyrlib/platform/os.hpp"

namespace kyrlib::os {

namespace {
thread_local RetryBudget* t_budget = nullptr;
}  // namespace

RetryBudget::RetryBudget(std::chrono::milliseconds total) : outer_(t_budget), left_(total) {
    t_budget = this;
}

RetryBudget::~RetryBudget() {
    t_budget = outer_;
}

std::chrono::milliseconds RetryBudget::left() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(left_);
}

RetryClock::RetryClock() = default;

bool RetryClock::wait_again() {
    using std::chrono::steady_clock;
    auto allowed = steady_clock::duration(SHORT_LOCK_PATIENCE) - spent_;
    // An inner budget never lends what the outer ones have spent.
    for (RetryBudget* b = t_budget; b; b = b->outer_) allowed = std::min(allowed, b->left_);
    if (allowed <= steady_clock::duration::zero()) return false;
    const auto step = std::min<steady_clock::duration>(step_, allowed);
    const auto start = steady_clock::now();
    std::this_thread::sleep_for(step);
    const auto waited = steady_clock::now() - start;
    spent_ += waited;
    for (RetryBudget* b = t_budget; b; b = b->outer_)
        b->left_ = std::max(steady_clock::duration::zero(), b->left_ - waited);
    // Short waits first, for the scanner that lets go at once; longer ones after.
    step_ = std::min(step_ * 2, std::chrono::milliseconds(200));
    return true;
}

}  // namespace kyrlib::os
