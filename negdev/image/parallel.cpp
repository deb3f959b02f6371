#include "image/parallel.hpp"

#include "common/cores.hpp"

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace negdev {
namespace {

struct RowRun {
    int start, end;
};

// [0, count) in one run per worker, at least `minimumRows` rows each but for
// a single run.
std::vector<RowRun> rowRuns(int count, int minimumRows) {
    const int workers = std::min(workerThreads(), std::max(1, count / minimumRows));
    std::vector<RowRun> runs(static_cast<std::size_t>(workers));
    for (int w = 0; w < workers; ++w)
        runs[std::size_t(w)] = {int(std::int64_t(count) * w / workers), int(std::int64_t(count) * (w + 1) / workers)};
    return runs;
}

// work(i) for every run i: the first on the calling thread, the others on
// threads of their own.
void onWorkers(std::size_t runs, const std::function<void(std::size_t)>& work) {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < runs; ++i) threads.emplace_back(work, i);
    work(0);
    for (auto& t : threads) t.join();
}

}  // namespace

int workerThreads() { return int(std::min(common::availableCores(), 8u)); }

void parallelFor(int count, const std::function<void(int, int)>& fn) {
    const std::vector<RowRun> runs = rowRuns(count, 16);
    onWorkers(runs.size(), [&](std::size_t i) { fn(runs[i].start, runs[i].end); });
}

void inBands(int height, int band, const std::function<BandWorker(int start, int end)>& worker) {
    const std::vector<RowRun> runs = rowRuns(height, band);
    std::vector<BandWorker> workers;
    for (const RowRun& run : runs) workers.push_back(worker(run.start, run.end));
    onWorkers(runs.size(), [&](std::size_t i) {
        for (int y0 = runs[i].start; y0 < runs[i].end; y0 += band) workers[i](y0, std::min(runs[i].end, y0 + band));
    });
}

}  // namespace negdev
