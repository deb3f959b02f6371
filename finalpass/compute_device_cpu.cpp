// The processor as compute device. A dispatch is a 1-D grid of exactly
// gridSize invocations, handed out in tiles to one worker per core (the
// calling thread is one of them); passes of a pass list run one after
// another, each finished before the next starts. Every pixel is computed by
// the same pure function whichever worker runs it, so the result does not
// depend on the number of workers.
#include "compute_device.hpp"

#include "common/cores.hpp"
#include "common/huge_pages.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace finalpass {
namespace {

// Invocations per tile taken by a worker at a time: large enough to keep the
// hand-out cheap and to give kernels whole rows to share work across, small
// enough (about 16 tiles per worker) to balance uneven pixels across workers.
constexpr uint64_t kMinTile = 16384, kMaxTile = 262144;
// Images from this size on get huge pages and are kept between jobs.
constexpr std::size_t kLargeBuffer = std::size_t{4} << 20;

// Large image buffers that one job has released, kept for the next: a fresh
// mapping costs a page fault and a zeroed page for every page touched, which
// a server's next export of the same size would pay all over again. Bounded
// in count and bytes; what does not fit goes back to the system at once.
class PageCache {
  public:
    static constexpr std::size_t kMaxBytes = std::size_t{512} << 20;
    static constexpr std::size_t kMaxBuffers = 2;

    ~PageCache() {
        for (const auto& [data, length] : kept_) ::munmap(data, length);
    }
    // A kept mapping of exactly `length` bytes, or nullptr.
    void* take(std::size_t length) {
        std::lock_guard lock(mutex_);
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->second != length) continue;
            void* data = it->first;
            kept_.erase(it);
            bytes_ -= length;
            return data;
        }
        return nullptr;
    }
    // Keeps the mapping, dropping the oldest to make room; unmaps it instead
    // when it is too small to be worth keeping or too large to keep.
    void give(void* data, std::size_t length) {
        if (length < kLargeBuffer || length > kMaxBytes) {
            ::munmap(data, length);
            return;
        }
        // An idle server must not pin these pages: the kernel may take them
        // back under memory pressure (they then return as zero pages, which
        // the unspecified contents allow), and otherwise they come back as
        // they were, without a fault.
        ::madvise(data, length, MADV_FREE);
        std::lock_guard lock(mutex_);
        while (!kept_.empty() && (kept_.size() >= kMaxBuffers || bytes_ + length > kMaxBytes)) {
            ::munmap(kept_.front().first, kept_.front().second);
            bytes_ -= kept_.front().second;
            kept_.erase(kept_.begin());
        }
        kept_.emplace_back(data, length);
        bytes_ += length;
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<void*, std::size_t>> kept_;
    std::size_t bytes_ = 0;
};

class HostBuffer : public DeviceBuffer {
  public:
    HostBuffer(void* data, std::size_t length, std::shared_ptr<PageCache> owner)
        : data_(data), length_(length), owner_(std::move(owner)) {}
    ~HostBuffer() override {
        if (owner_ && data_ != nullptr) owner_->give(data_, length_);
    }
    void* data() override { return data_; }
    std::size_t length() const override { return length_; }

  private:
    void* data_;
    std::size_t length_;
    std::shared_ptr<PageCache> owner_;  // null for memory the buffer does not own
};

// Page-backed storage straight from the system (or kept from an earlier job,
// its old contents still in it): large images never sit in the allocator's
// heap, and what the cache does not keep returns to the system at once.
std::unique_ptr<DeviceBuffer> allocatePages(const std::shared_ptr<PageCache>& cache, std::size_t length) {
    if (length == 0) return std::make_unique<HostBuffer>(nullptr, 0, nullptr);
    if (void* kept = cache->take(length)) return std::make_unique<HostBuffer>(kept, length, cache);
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (length >= kLargeBuffer) common::adviseHugePages(p, length);
    return std::make_unique<HostBuffer>(p, length, cache);
}

std::string processorModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                auto start = line.find_first_not_of(" \t", colon + 1);
                if (start != std::string::npos) return line.substr(start);
            }
        }
    }
    return "Processor";
}

struct Dispatch {
    KernelEntry entry = nullptr;
    KernelSlot slots[kMaxKernelSlots];
    uint64_t gridSize = 0;
};

// Workers that wait for a dispatch, take tiles until the grid is used up and
// report back; the caller works along and returns when all have finished.
class WorkerPool {
  public:
    explicit WorkerPool(unsigned workers) {
        helpers_.reserve(workers - 1);
        for (unsigned i = 1; i < workers; ++i) helpers_.emplace_back([this] { helperLoop(); });
    }
    ~WorkerPool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : helpers_) t.join();
    }
    unsigned workers() const { return static_cast<unsigned>(helpers_.size()) + 1; }

    void run(const Dispatch& d) {
        {
            std::lock_guard lock(mutex_);
            current_ = &d;
            tile_ = std::clamp<uint64_t>(d.gridSize / (workers() * 16), kMinTile, kMaxTile);
            next_.store(0, std::memory_order_relaxed);
            busy_ = static_cast<unsigned>(helpers_.size());
            ++generation_;
        }
        wake_.notify_all();
        work(d);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
        current_ = nullptr;
    }

  private:
    void work(const Dispatch& d) {
        for (;;) {
            uint64_t begin = next_.fetch_add(tile_, std::memory_order_relaxed);
            if (begin >= d.gridSize) return;
            d.entry(d.slots, d.gridSize, begin, std::min(d.gridSize, begin + tile_));
        }
    }

    void helperLoop() {
        uint64_t seen = 0;
        for (;;) {
            const Dispatch* d;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) return;
                seen = generation_;
                d = current_;
            }
            work(*d);
            {
                std::lock_guard lock(mutex_);
                if (--busy_ == 0) done_.notify_one();
            }
        }
    }

    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const Dispatch* current_ = nullptr;
    std::atomic<uint64_t> next_{0};
    uint64_t tile_ = kMinTile;
    unsigned busy_ = 0;
    uint64_t generation_ = 0;
    bool stopping_ = false;
};

class CpuPassList : public PassList {
  public:
    explicit CpuPassList(WorkerPool& pool) : pool_(pool) {}

    bool add(const Kernel& kernel, const std::vector<DeviceBuffer*>& slots, uint64_t gridSize) override {
        if (kernel.entry == nullptr || slots.size() > kMaxKernelSlots || ran_) return false;
        Dispatch d;
        d.entry = kernel.entry;
        d.gridSize = gridSize;
        for (std::size_t i = 0; i < slots.size(); ++i)
            if (slots[i] != nullptr) d.slots[i] = {slots[i]->data(), slots[i]->length()};
        passes_.push_back(d);
        return true;
    }

    void runAll() override {
        ran_ = true;
        auto start = std::chrono::steady_clock::now();
        for (const Dispatch& d : passes_)
            if (d.gridSize > 0) pool_.run(d);
        seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        completed_ = true;
    }
    bool completed() const override { return completed_; }
    std::optional<std::string> error() const override { return std::nullopt; }
    double elapsedSeconds() const override { return seconds_; }

  private:
    WorkerPool& pool_;
    std::vector<Dispatch> passes_;
    bool ran_ = false;
    bool completed_ = false;
    double seconds_ = 0.0;
};

class CpuDevice : public ComputeDevice {
  public:
    explicit CpuDevice(unsigned threads) : pool_(threads) {
        name_ = processorModel() + " (CPU, " + std::to_string(pool_.workers()) +
                (pool_.workers() == 1 ? " thread)" : " threads)");
    }
    std::string name() const override { return name_; }
    Kernel loadKernel(std::string_view function) override {
        KernelEntry e = findKernel(function);
        if (e == nullptr) throw DeviceError("No kernel named \"" + std::string(function) + "\" in the kernel library.");
        return {std::string(function), e};
    }
    std::unique_ptr<DeviceBuffer> allocate(std::size_t length) override { return allocatePages(pages_, length); }
    std::unique_ptr<DeviceBuffer> allocateCopy(const void* bytes, std::size_t length) override {
        auto b = allocatePages(pages_, length);
        if (b && length > 0) std::memcpy(b->data(), bytes, length);
        return b;
    }
    std::unique_ptr<DeviceBuffer> wrapHostMemory(const void* bytes, std::size_t length) override {
        return std::make_unique<HostBuffer>(const_cast<void*>(bytes), length, nullptr);
    }
    std::unique_ptr<PassList> newPassList() override { return std::make_unique<CpuPassList>(pool_); }

  private:
    WorkerPool pool_;
    std::string name_;
    std::shared_ptr<PageCache> pages_ = std::make_shared<PageCache>();
};

}  // namespace

std::unique_ptr<ComputeDevice> makeCpuDevice(unsigned threads) {
    unsigned n = threads == 0 ? common::availableCores() : threads;
    try {
        return std::make_unique<CpuDevice>(n);
    } catch (const std::system_error& e) {
        throw DeviceError(std::string("Cannot start the compute workers: ") + e.code().message());
    }
}

}  // namespace finalpass
