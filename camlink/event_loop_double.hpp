// An event loop that the test thread drives itself: it runs the tasks that
// are due when the test asks, so a test can act as the event thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "event_loop.hpp"

namespace camlink {

class EventLoopDouble : public EventLoop {
  public:
    // Runs every task that is due now (including tasks those tasks post) and
    // returns how many ran.
    std::size_t drain();
    // Runs due tasks until `until` returns true or the timeout passes.
    bool runUntil(const std::function<bool()>& until, std::chrono::milliseconds timeout);
};

}  // namespace camlink
