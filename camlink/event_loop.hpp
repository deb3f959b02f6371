// The bridge's one event thread: requests, timers, camera callbacks and
// completions all run here, one at a time, so bridge state needs no lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace camlink {

class EventLoop {
  public:
    using Task = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    // Thread-safe: queue a task for the event thread.
    void post(Task task);
    // Thread-safe: queue a task to run no earlier than `delay` from now.
    void postAfter(std::chrono::milliseconds delay, Task task);
    // Runs tasks until quit(); returns the status given to quit().
    int run();
    // Thread-safe: make run() return once the current task has finished.
    void quit(int status);

    // For tests that act as the event thread themselves: run every task that
    // is due now (including tasks those tasks post) and return how many ran.
    std::size_t drain();
    // Runs due tasks until `until` returns true or the timeout passes.
    bool runUntil(const std::function<bool()>& until, std::chrono::milliseconds timeout);

  private:
    bool popDue(Task& out, std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Task> ready_;
    std::size_t readyHead_ = 0;
    std::multimap<Clock::time_point, Task> timed_;
    std::optional<int> quitStatus_;
};

}  // namespace camlink
