/*
 * Tasks enter under the mutex, either into a ready vector or into a multimap keyed by deadline,
 * and run() takes them out through popDue() one at a time. post(), postAfter() and quit() notify
 * after their change, so a waiting run() looks again. A quit status is checked before the next
 * task is taken, so tasks still queued then stay unrun.
 */
#include "event_loop.hpp"

namespace camlink {

void EventLoop::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void EventLoop::postAfter(std::chrono::milliseconds delay, Task task) {
    {
        std::lock_guard lock(mutex_);
        timed_.emplace(Clock::now() + delay, std::move(task));
    }
    wake_.notify_one();
}

void EventLoop::quit(int status) {
    {
        std::lock_guard lock(mutex_);
        quitStatus_ = status;
    }
    wake_.notify_one();
}

bool EventLoop::popDue(Task& out, std::unique_lock<std::mutex>& lock) {
    (void)lock;
    // Timers that are due join the ready queue in deadline order, behind
    // what is already queued, so a busy stream of posts cannot starve them.
    auto now = Clock::now();
    while (!timed_.empty() && timed_.begin()->first <= now) {
        ready_.push_back(std::move(timed_.begin()->second));
        timed_.erase(timed_.begin());
    }
    if (readyHead_ < ready_.size()) {
        out = std::move(ready_[readyHead_++]);
        // The head index advances instead of erasing from the front, so nothing shifts; storage is
        // reset once the last task is taken.
        if (readyHead_ == ready_.size()) {
            ready_.clear();
            readyHead_ = 0;
        }
        return true;
    }
    return false;
}

int EventLoop::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (quitStatus_) return *quitStatus_;
        Task task;
        if (popDue(task, lock)) {
            lock.unlock();
            task();
            // Captured state is destroyed while the lock is released, since a destructor that
            // posts would otherwise deadlock.
            task = nullptr;
            lock.lock();
            continue;
        }
        if (timed_.empty()) {
            wake_.wait(lock);
        } else {
            wake_.wait_until(lock, timed_.begin()->first);
        }
    }
}

}  // namespace camlink
