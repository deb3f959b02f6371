// The one way the pixel loops of a decode share the processor's cores.
#pragma once

#include <functional>

namespace negdev {

// The threads a pixel loop runs on: every core the process may use, at most
// eight.
int workerThreads();

// Runs fn(begin, end) over [0, count) split across the processor's cores.
void parallelFor(int count, const std::function<void(int, int)>& fn);

// The band scheduler of the neighbourhood filters, which read rows around
// the ones they write and write in place. The rows [0, height) are split into
// one run of consecutive rows per worker (at least `band` rows each), and
// each run is walked in bands of `band` rows, in order, on a thread of its
// own. `worker(start, end)` is called for every run on the calling thread
// before any band is worked on, so that it can keep the rows around its run
// that the neighbouring workers will overwrite; the function it returns is
// then called with each band [y0, y1) of the run, and may keep what it needs
// from one band to the next.
using BandWorker = std::function<void(int y0, int y1)>;
void inBands(int height, int band, const std::function<BandWorker(int start, int end)>& worker);

}  // namespace negdev
