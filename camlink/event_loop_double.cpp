/*
 * Runs the inherited queue on the calling thread: drain() pops due tasks and runs them with the
 * lock released, and runUntil() alternates draining with short waits.
 */
#include "event_loop_double.hpp"

#include <algorithm>

namespace camlink {

std::size_t EventLoopDouble::drain() {
    std::size_t count = 0;
    std::unique_lock lock(mutex_);
    Task task;
    while (popDue(task, lock)) {
        lock.unlock();
        task();
        task = nullptr;
        ++count;
        lock.lock();
    }
    return count;
}

bool EventLoopDouble::runUntil(const std::function<bool()>& until, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        drain();
        if (until()) return true;
        if (Clock::now() >= deadline) return false;
        std::unique_lock lock(mutex_);
        auto next = deadline;
        if (!timed_.empty() && timed_.begin()->first < next) next = timed_.begin()->first;
        // The wait is capped at 20 ms, so a condition that turns true without a post is still
        // noticed.
        if (ready_.size() == readyHead_)
            wake_.wait_until(lock, std::min(next, Clock::now() + std::chrono::milliseconds(20)));
    }
}

}  // namespace camlink
