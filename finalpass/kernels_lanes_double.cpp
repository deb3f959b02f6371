#include "kernels_lanes_double.hpp"

#include <atomic>

namespace finalpass::kernels {
namespace {

// -1 while no set is forced.
std::atomic<int> forced{-1};

}  // namespace

// Takes the place of the program's weak definition in whatever links this file.
LaneSet activeLanes() {
    const int f = forced.load(std::memory_order_relaxed);
    const LaneSet best = processorLanes();
    if (f < 0) return best;
    return static_cast<int>(best) < f ? best : static_cast<LaneSet>(f);
}

void forceLanes(LaneSet set) { forced.store(static_cast<int>(set), std::memory_order_relaxed); }
void resetLanes() { forced.store(-1, std::memory_order_relaxed); }

}  // namespace finalpass::kernels
