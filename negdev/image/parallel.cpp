#include "image/parallel.hpp"

#include "common/cores.hpp"

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace negdev {

int workerThreads() { return int(std::min(common::availableCores(), 8u)); }

void parallelFor(int count, const std::function<void(int, int)>& fn) {
    const int workers = std::min(workerThreads(), std::max(1, count / 16));
    if (workers <= 1) {
        fn(0, count);
        return;
    }
    std::vector<std::thread> threads;
    for (int w = 1; w < workers; ++w)
        threads.emplace_back(fn, int(std::int64_t(count) * w / workers), int(std::int64_t(count) * (w + 1) / workers));
    fn(0, int(std::int64_t(count) / workers));
    for (auto& t : threads) t.join();
}

}  // namespace negdev
