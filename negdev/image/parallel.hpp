// The one way the pixel loops of a decode share the processor's cores.
#pragma once

#include <functional>

namespace negdev {

// The threads a pixel loop runs on: every core the process may use, at most
// eight.
int workerThreads();

// Runs fn(begin, end) over [0, count) split across the processor's cores.
void parallelFor(int count, const std::function<void(int, int)>& fn);

}  // namespace negdev
