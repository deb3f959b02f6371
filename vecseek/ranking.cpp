#include "ranking.hpp"

#include "common/cpu_features.hpp"
#include "common/half_float.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <immintrin.h>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace vecseek {

namespace {

const float* halfTable() {
    static float table[65536];
    static std::once_flag once;
    std::call_once(once, [] {
        for (std::uint32_t h = 0; h < 65536; ++h) table[h] = common::halfToFloat(static_cast<std::uint16_t>(h));
    });
    return table;
}

inline std::uint16_t halfAt(const std::uint8_t* e, int i) {
    return static_cast<std::uint16_t>(e[2 * i] | (e[2 * i + 1] << 8));
}

constexpr int kGroup = 16;

// kGroup rows side by side: each s[r] is its own strictly sequential sum, the
// rows only share the loop so that their additions overlap in the pipeline.
void scoreGroup(const float* q, const std::uint8_t* const* e, double* out, const float* table) {
    double s[kGroup] = {};
    for (int i = 0; i < kEmbeddingDimension; ++i) {
        const double qi = q[i];
        for (int r = 0; r < kGroup; ++r) s[r] += qi * static_cast<double>(table[halfAt(e[r], i)]);
    }
    for (int r = 0; r < kGroup; ++r) out[r] = s[r];
}

// A quick single-precision score in a different order of additions, with the
// sum of squares of the stored vector. Only used to prove that a row cannot
// enter the kept set; the exact score is still computed for the statistics.
struct Estimate {
    float dot;
    float squares;
};

// Both kernels also copy the row to `copy` while it is in the cache, for the
// case where its exact score is left to the scoring thread.
Estimate estimateScore(const float* q, const std::uint8_t* e, const float* table, std::uint8_t* copy) {
    std::memcpy(copy, e, kEmbeddingBytes);
    float dot[8] = {}, sq[8] = {};
    for (int i = 0; i < kEmbeddingDimension; i += 8)
        for (int j = 0; j < 8; ++j) {
            const float h = table[halfAt(e, i + j)];
            dot[j] += q[i + j] * h;
            sq[j] += h * h;
        }
    return {((dot[0] + dot[1]) + (dot[2] + dot[3])) + ((dot[4] + dot[5]) + (dot[6] + dot[7])),
            ((sq[0] + sq[1]) + (sq[2] + sq[3])) + ((sq[4] + sq[5]) + (sq[6] + sq[7]))};
}

// The same two kernels with AVX2, F16C and FMA, chosen at run time. Scores
// stay bit-identical: the product of a float and a half is exact in double,
// so a fused multiply-add rounds exactly as the plain loop's addition does,
// and each row's additions still happen one at a time in index order (rows
// sit in the vector lanes, never indices).
__attribute__((target("avx2,f16c,fma"))) inline void transpose8(__m256* r) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Blocks of 8 rows by 8 indices: the halves are widened to float, transposed
// so that lane r holds row r, and widened again to double from memory (the
// memory form of the conversion keeps it off the shuffle port, which the
// transpose already keeps busy).
__attribute__((target("avx2,f16c,fma"))) void scoreGroupAvx2(const double* qd, const std::uint8_t* const* e,
                                                             double* out) {
    static_assert(kGroup == 16 && kEmbeddingDimension % 8 == 0);
    __m256d acc[4];
    for (auto& v : acc) v = _mm256_setzero_pd();
    alignas(32) float lanes[8][8];
    for (int i = 0; i < kEmbeddingDimension; i += 8) {
#pragma GCC unroll 2
        for (int b = 0; b < 2; ++b) {
            __m256 r[8];
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k)
                r[k] = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e[8 * b + k] + 2 * i)));
            transpose8(r);
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) _mm256_store_ps(lanes[k], r[k]);
            // Keeps the compiler from turning the reloads back into shuffles.
            __asm__ volatile("" : : "m"(lanes) : "memory");
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) {
                const __m256d q = _mm256_broadcast_sd(qd + i + k);
                acc[2 * b] = _mm256_fmadd_pd(q, _mm256_cvtps_pd(_mm_load_ps(lanes[k])), acc[2 * b]);
                acc[2 * b + 1] = _mm256_fmadd_pd(q, _mm256_cvtps_pd(_mm_load_ps(lanes[k] + 4)), acc[2 * b + 1]);
            }
        }
    }
    for (int k = 0; k < 4; ++k) _mm256_storeu_pd(out + 4 * k, acc[k]);
}

__attribute__((target("avx2,f16c,fma"))) inline float sumLanes(const __m256* v) {
    const __m256 a = _mm256_add_ps(_mm256_add_ps(v[0], v[1]), _mm256_add_ps(v[2], v[3]));
    __m128 x = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    x = _mm_add_ps(x, _mm_movehl_ps(x, x));
    x = _mm_add_ss(x, _mm_movehdup_ps(x));
    return _mm_cvtss_f32(x);
}

__attribute__((target("avx2,f16c,fma"))) Estimate estimateScoreAvx2(const float* q, const std::uint8_t* e,
                                                                    std::uint8_t* copy) {
    __m256 dot[4], sq[4];
    for (int k = 0; k < 4; ++k) dot[k] = sq[k] = _mm256_setzero_ps();
    for (int i = 0; i < kEmbeddingDimension; i += 32)
#pragma GCC unroll 4  // keeps the eight sums in registers
        for (int k = 0; k < 4; ++k) {
            const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + 2 * (i + 8 * k)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(copy + 2 * (i + 8 * k)), raw);
            const __m256 h = _mm256_cvtph_ps(raw);
            dot[k] = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 8 * k), h, dot[k]);
            sq[k] = _mm256_fmadd_ps(h, h, sq[k]);
        }
    return {sumLanes(dot), sumLanes(sq)};
}

bool haveAvx2() {
    static const bool yes = common::cpuHasAvx2FmaF16c();
    return yes;
}

// Bound on |estimate - exact score|: each lane adds at most 96 rounded
// products and the lanes are combined in at most 5 more steps, so fewer than 200 roundings of
// relative size 2^-24 touch any term; by Cauchy-Schwarz the sum of |q_i h_i| is
// at most |q| |h| with |q| = 1 (to float rounding). 2.5e-5 > 200 * 2^-24 with
// room for the rounding of the squares and of the exact double sum.
inline double estimateMargin(float squares) { return 2.5e-5 * std::sqrt(static_cast<double>(squares)) + 1e-30; }

struct Welford {
    std::int64_t count = 0;
    double mean = 0;
    double m2 = 0;
    void add(double x) {
        ++count;
        const double d = x - mean;
        mean = mean + d / static_cast<double>(count);
        m2 = std::fma(d, x - mean, m2);
    }
};

// The exact scores, in row order, that the statistics fold in: either known
// already (the row was a candidate for the kept set) or still to be computed
// from a copy of its embedding.
struct ScoreBatch {
    static constexpr int kEntries = 128;
    struct Entry {
        double score;
        int slot;  // row in `rows` whose score is still to be computed, or -1
    };
    std::vector<Entry> entries;
    std::unique_ptr<std::uint8_t[]> rows{new std::uint8_t[static_cast<std::size_t>(kEntries) * kEmbeddingBytes]};
    int pending = 0;

    ScoreBatch() { entries.reserve(kEntries); }
    bool full() const { return entries.size() == static_cast<std::size_t>(kEntries); }
    void clear() {
        entries.clear();
        pending = 0;
    }
};

// Scores the deferred rows of each batch and folds every score into the
// statistics in row order, on a thread of its own so that the scoring
// overlaps the stepping of the index. Batches come from a small fixed pool,
// so memory stays the same whatever the table's size. When the pool runs dry
// (the worker is not getting a processor) the stepping thread folds the
// oldest waiting batch itself instead of sleeping, and without a worker
// thread it folds every batch: batches are always folded one at a time, in
// the order they were handed over.
class StatisticsPipeline {
  public:
    StatisticsPipeline(const float* q, ScoringKernel kernel) : q_(q), kernel_(kernel) {
        for (auto& b : pool_) free_.push_back(&b);
        try {
            worker_ = std::thread([this] { work(); });
        } catch (const std::system_error&) {
            // No thread: the stepping thread folds every batch.
        }
    }
    ~StatisticsPipeline() { stop(); }
    StatisticsPipeline(const StatisticsPipeline&) = delete;
    StatisticsPipeline& operator=(const StatisticsPipeline&) = delete;

    void addKnown(double score) {
        current().entries.push_back({score, -1});
        if (current_->full()) submit();
    }
    // Where the next deferred row's copy goes; it counts once commitDeferred
    // is called, and is simply overwritten otherwise.
    std::uint8_t* deferredSlot() {
        ScoreBatch& b = current();
        return b.rows.get() + static_cast<std::size_t>(b.pending) * kEmbeddingBytes;
    }
    void commitDeferred() {
        ScoreBatch& b = current();
        b.entries.push_back({0, b.pending++});
        if (b.full()) submit();
    }
    // Every score handed over so far, folded. Rethrows a failure of the worker.
    Welford finish() {
        if (current_ && !current_->entries.empty()) submit();
        while (foldNext()) {}
        stop();
        if (failure_) std::rethrow_exception(failure_);
        return stats_;
    }

  private:
    static constexpr int kBatches = 8;
    static constexpr std::size_t kWakeAt = kBatches / 2;

    ScoreBatch& current() {
        while (!current_) {
            {
                std::lock_guard lock(mutex_);
                if (!free_.empty()) {
                    current_ = free_.front();
                    free_.pop_front();
                    break;
                }
            }
            foldNext();
        }
        return *current_;
    }
    void submit() {
        ScoreBatch* b = std::exchange(current_, nullptr);
        std::size_t waiting = 0;
        {
            std::lock_guard lock(mutex_);
            ready_.push_back(b);
            waiting = ready_.size();
        }
        // Waking the worker for every batch would cost more than it saves.
        if (!worker_.joinable()) foldNext();
        else if (waiting == kWakeAt) changed_.notify_one();
    }
    // Folds the oldest waiting batch, if any, and returns it to the pool.
    // `folding_` keeps the batches in order when both threads fold.
    bool foldNext() {
        std::lock_guard order(folding_);
        ScoreBatch* b = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (ready_.empty()) return false;
            b = ready_.front();
            ready_.pop_front();
        }
        if (!failure_) {
            try {
                fold(*b);
            } catch (...) {
                failure_ = std::current_exception();
            }
        }
        b->clear();
        std::lock_guard lock(mutex_);
        free_.push_back(b);
        return true;
    }
    void stop() {
        if (!worker_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_one();
        worker_.join();
    }
    void work() {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return ready_.size() >= kWakeAt || closing_; });
                if (closing_) return;  // finish() folds what is left
            }
            while (foldNext()) {}
        }
    }
    void fold(ScoreBatch& b) {
        if (b.pending > 0) {
            for (int r = 0; r < b.pending; ++r)
                rowPointers_[static_cast<std::size_t>(r)] =
                    b.rows.get() + static_cast<std::size_t>(r) * kEmbeddingBytes;
            scoreEmbeddings(q_, rowPointers_.data(), b.pending, scores_.data(), kernel_);
            for (auto& en : b.entries)
                if (en.slot >= 0) en.score = scores_[static_cast<std::size_t>(en.slot)];
        }
        for (const auto& en : b.entries)
            if (std::isfinite(en.score)) stats_.add(en.score);
    }

    const float* q_;
    ScoringKernel kernel_;
    std::array<ScoreBatch, kBatches> pool_;
    ScoreBatch* current_ = nullptr;  // the stepping thread's
    std::mutex mutex_;               // guards the two queues and closing_
    std::condition_variable changed_;
    std::deque<ScoreBatch*> free_, ready_;
    bool closing_ = false;
    // Whoever holds `folding_` owns what follows.
    std::mutex folding_;
    Welford stats_;
    std::exception_ptr failure_;
    std::array<const std::uint8_t*, ScoreBatch::kEntries> rowPointers_{};
    std::array<double, ScoreBatch::kEntries> scores_{};
    std::thread worker_;
};

}  // namespace

int resultsToKeep(std::int64_t limit) {
    if (limit <= 0) return 1200;
    if (limit >= 2500) return 2500;
    return static_cast<int>(limit);
}

double scoreEmbedding(const float* q, const std::uint8_t* e) {
    const float* table = halfTable();
    double s = 0;
    for (int i = 0; i < kEmbeddingDimension; ++i)
        s += static_cast<double>(q[i]) * static_cast<double>(table[halfAt(e, i)]);
    return s;
}

void scoreEmbeddings(const float* q, const std::uint8_t* const* e, int count, double* scores, ScoringKernel kernel) {
    const float* table = halfTable();
    const bool avx2 = kernel == ScoringKernel::Best && haveAvx2();
    double qd[kEmbeddingDimension];
    if (avx2)
        for (int i = 0; i < kEmbeddingDimension; ++i) qd[i] = q[i];
    const auto group = [&](const std::uint8_t* const* rows, double* out) {
        if (avx2) scoreGroupAvx2(qd, rows, out);
        else scoreGroup(q, rows, out, table);
    };
    int r = 0;
    for (; r + kGroup <= count; r += kGroup) group(e + r, scores + r);
    if (r < count) {
        // Pad the last group with copies of its last row.
        const std::uint8_t* ptrs[kGroup];
        double out[kGroup];
        for (int k = 0; k < kGroup; ++k) ptrs[k] = e[r + std::min(k, count - r - 1)];
        group(ptrs, out);
        for (int k = 0; r + k < count; ++k) scores[r + k] = out[k];
    }
}

RankingOutcome rankIndex(IndexScan& scan, const float* q, int keep, ScoringKernel kernel) {
    const float* table = halfTable();
    const bool avx2 = kernel == ScoringKernel::Best && haveAvx2();
    RankingOutcome outcome;
    StatisticsPipeline statistics(q, kernel);
    std::vector<SearchHit> heap;
    heap.reserve(static_cast<std::size_t>(keep));
    const auto full = static_cast<std::size_t>(keep);
    double top = 0;  // lowest kept score once the heap is full

    IndexScan::Step st;
    while ((st = scan.step()) == IndexScan::Step::Row) {
        const auto e = scan.embedding();
        if (e.size() != static_cast<std::size_t>(kEmbeddingBytes)) continue;
        if (heap.size() == full) {
            std::uint8_t* copy = statistics.deferredSlot();
            const Estimate est = avx2 ? estimateScoreAvx2(q, e.data(), copy) : estimateScore(q, e.data(), table, copy);
            if (static_cast<double>(est.dot) + estimateMargin(est.squares) <= top) {
                statistics.commitDeferred();
                continue;
            }
        }
        const double x = scoreEmbedding(q, e.data());
        if (!std::isfinite(x)) continue;
        statistics.addKnown(x);
        if (heap.size() < full || x > top) {
            SearchHit hit{x, scan.text(0), scan.text(1), scan.text(2)};
            if (heap.size() == full) {
                std::pop_heap(heap.begin(), heap.end(), LowestScoreFirst{});
                heap.pop_back();
            }
            heap.push_back(std::move(hit));
            std::push_heap(heap.begin(), heap.end(), LowestScoreFirst{});
            top = heap.front().score;
        }
    }
    if (st == IndexScan::Step::Failed) {
        outcome.error = scan.errorMessage();
        return outcome;
    }
    const Welford stats = statistics.finish();
    std::sort_heap(heap.begin(), heap.end(), LowestScoreFirst{});
    outcome.ok = true;
    outcome.hits = std::move(heap);
    outcome.count = stats.count;
    outcome.mean = stats.mean;
    outcome.m2 = stats.m2;
    return outcome;
}

}  // namespace vecseek
