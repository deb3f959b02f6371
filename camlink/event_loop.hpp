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

  protected:
    // The queue is open to subclasses that run tasks on a thread of their own
    // choosing (a test that acts as the event thread).
    bool popDue(Task& out, std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Task> ready_;
    std::size_t readyHead_ = 0;
    std::multimap<Clock::time_point, Task> timed_;

  private:
    std::optional<int> quitStatus_;
};

}  // namespace camlink
