#include "ranking.hpp"

#include "common/cpu_features.hpp"
#include "common/half_float.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <immintrin.h>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <system_error>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// The same kernel with AVX2, F16C and FMA, chosen at run time. Scores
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

bool haveAvx2() {
    static const bool yes = common::cpuHasAvx2FmaF16c();
    return yes;
}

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

// The copy of a row's embedding. The batches are few and small enough to
// stay in this processor's cache, but the scoring thread has read each line
// since it was last written here, so a plain store would wait for the line
// to come back; the next row's slot is therefore claimed for writing one row
// ahead, while SQLite steps.
__attribute__((target("avx2"))) void copyEmbeddingAvx2(std::uint8_t* to, const std::uint8_t* from) {
    static_assert(kEmbeddingBytes % 64 == 0);
#pragma GCC unroll 24
    for (int i = 0; i < kEmbeddingBytes; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i + 32));
        _mm256_store_si256(reinterpret_cast<__m256i*>(to + i), a);
        _mm256_store_si256(reinterpret_cast<__m256i*>(to + i + 32), b);
    }
}

inline void claimForWriting(const std::uint8_t* slot) {
#pragma GCC unroll 24
    for (int i = 0; i < kEmbeddingBytes; i += 64) __builtin_prefetch(slot + i, 1, 3);
}

// Texts are mostly short: copied with a few overlapping word moves instead
// of a call to memcpy for each.
inline void copyText(char* to, const char* from, std::size_t n) {
    const auto move = [&](std::size_t at, auto word) {
        std::memcpy(&word, from + at, sizeof word);
        std::memcpy(to + at, &word, sizeof word);
    };
    if (n > 32) {
        std::memcpy(to, from, n);
    } else if (n > 16) {
        move(0, std::uint64_t{});
        move(8, std::uint64_t{});
        move(n - 16, std::uint64_t{});
        move(n - 8, std::uint64_t{});
    } else if (n >= 8) {
        move(0, std::uint64_t{});
        move(n - 8, std::uint64_t{});
    } else if (n >= 4) {
        move(0, std::uint32_t{});
        move(n - 4, std::uint32_t{});
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

struct AlignedDelete {
    void operator()(std::uint8_t* p) const { ::operator delete[](p, std::align_val_t{64}); }
};

// A run of consecutive rows copied out of the scan: the embeddings side by
// side, and the three texts of each row end to end. A row's texts are gone
// once the scan steps on, and whether they are needed is only known once the
// row is scored, so they are copied with the embedding.
struct RowBatch {
    static constexpr int kRows = 32;
    // A row whose texts do not fit hands the batch over early; the room only
    // grows for a row whose texts alone are longer.
    static constexpr std::size_t kTextBytes = 16 * 1024;

    // Whole cache lines per row; not zeroed: rows are written before they
    // are read.
    std::unique_ptr<std::uint8_t[], AlignedDelete> embeddings{static_cast<std::uint8_t*>(
        ::operator new[](static_cast<std::size_t>(kRows) * kEmbeddingBytes, std::align_val_t{64}))};
    std::unique_ptr<char[]> texts{new char[kTextBytes]};
    std::size_t textCapacity = kTextBytes;
    std::size_t textSize = 0;
    std::array<std::size_t, 3 * kRows> textEnds{};  // end of each text in `texts`
    int rows = 0;

    const std::uint8_t* embedding(int row) const {
        return embeddings.get() + static_cast<std::size_t>(row) * kEmbeddingBytes;
    }
    std::string text(int row, int column) const {
        const std::size_t k = static_cast<std::size_t>(3 * row + column);
        const std::size_t begin = k == 0 ? 0 : textEnds[k - 1];
        return std::string(texts.get() + begin, textEnds[k] - begin);
    }
    void clear() {
        textSize = 0;
        rows = 0;
    }
};

// Batches waiting in hand-over order; never holds more than the pool.
template <std::size_t N>
class BatchQueue {
  public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    void push(RowBatch* b) { slots_[(head_ + size_++) % N] = b; }
    RowBatch* pop() {
        RowBatch* b = slots_[head_];
        head_ = (head_ + 1) % N;
        --size_;
        return b;
    }

  private:
    std::array<RowBatch*, N> slots_{};
    std::size_t head_ = 0, size_ = 0;
};

// The stepping thread only copies each row into a batch; a scoring thread
// scores the batches, folds every score into the statistics and keeps the
// best rows, in row order, while the stepping thread goes on with SQLite.
// Batches come from a small fixed pool, so memory stays the same whatever
// the table's size. When the pool runs dry (the scoring thread is not
// getting a processor) the stepping thread folds the oldest waiting batch
// itself instead of sleeping, and without a thread it folds every batch:
// batches are always folded one at a time, in the order they were handed
// over, so the kept set and the statistics do not depend on who folds.
class ScoringPipeline {
  public:
    ScoringPipeline(const float* q, int keep, ScoringKernel kernel)
        : q_(q), keep_(static_cast<std::size_t>(std::max(keep, 0))), kernel_(kernel) {
        heap_.reserve(keep_);
        for (auto& b : pool_) free_.push(&b);
        try {
            worker_ = std::thread([this] { work(); });
        } catch (const std::system_error&) {
            // No thread: the stepping thread folds every batch.
        }
    }
    ~ScoringPipeline() { stop(true); }
    ScoringPipeline(const ScoringPipeline&) = delete;
    ScoringPipeline& operator=(const ScoringPipeline&) = delete;

    // Copies one row; `embedding` holds kEmbeddingBytes bytes.
    void add(const std::uint8_t* embedding, std::string_view photoId, std::string_view pathHint,
             std::string_view sourceId) {
        if (!current_) acquire();
        const std::size_t textBytes = photoId.size() + pathHint.size() + sourceId.size();
        if (textBytes > current_->textCapacity - current_->textSize) makeRoom(textBytes);
        RowBatch& b = *current_;
        std::uint8_t* to = b.embeddings.get() + static_cast<std::size_t>(b.rows) * kEmbeddingBytes;
        if (avx2_) copyEmbeddingAvx2(to, embedding);
        else std::memcpy(to, embedding, kEmbeddingBytes);
        if (b.rows + 1 < RowBatch::kRows) claimForWriting(to + kEmbeddingBytes);
        std::size_t* ends = &b.textEnds[static_cast<std::size_t>(3 * b.rows)];
        std::size_t at = b.textSize;
        for (const std::string_view t : {photoId, pathHint, sourceId}) {
            copyText(b.texts.get() + at, t.data(), t.size());
            at += t.size();
            *ends++ = at;
        }
        b.textSize = at;
        if (++b.rows == RowBatch::kRows) submit();
    }

    // Every row handed over so far, folded; the kept hits best first.
    // Rethrows a failure of the scoring thread.
    void finish(RankingOutcome& outcome) {
        if (current_) submit();
        stop(false);
        while (foldNext()) {}  // without a thread
        if (failure_) std::rethrow_exception(failure_);
        if (!sorted_) sortHits();
        outcome.hits = std::move(heap_);
        outcome.count = stats_.count;
        outcome.mean = stats_.mean;
        outcome.m2 = stats_.m2;
    }

  private:
    // 16 batches of 32 rows: 768 KiB of embeddings, which stay in the
    // stepping processor's cache.
    static constexpr int kBatches = 16;
    // Waking the scoring thread costs the thread that wakes it a system
    // call, so the scoring thread looks in at its own pace (a pool lasts
    // the stepping thread well over twice the first pause), and the
    // stepping thread wakes it only when three quarters of the pool wait.
    static constexpr std::size_t kWakeAt = kBatches * 3 / 4;
    static constexpr std::chrono::microseconds kFirstLook{200}, kLongestLook{10000};

    void acquire() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!free_.empty()) {
                    current_ = free_.pop();
                    return;
                }
            }
            foldNext();
        }
    }
    // Room for `bytes` of texts in the current batch: a fresh batch, grown
    // if one row's texts are longer than a whole batch's room.
    void makeRoom(std::size_t bytes) {
        if (current_->rows > 0) {
            submit();
            acquire();
        }
        RowBatch& b = *current_;
        if (bytes > b.textCapacity) {
            b.texts.reset();  // the old room goes before the new is taken
            b.textCapacity = 0;
            b.texts.reset(new char[bytes]);
            b.textCapacity = bytes;
        }
    }
    void submit() {
        RowBatch* b = std::exchange(current_, nullptr);
        std::size_t waiting = 0;
        {
            std::lock_guard lock(mutex_);
            ready_.push(b);
            waiting = ready_.size();
        }
        if (!worker_.joinable()) foldNext();
        else if (waiting == kWakeAt) changed_.notify_one();
    }
    // Folds the oldest waiting batch, if any, and returns it to the pool.
    // `folding_` keeps the batches in order when both threads fold.
    bool foldNext() {
        std::lock_guard order(folding_);
        RowBatch* b = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (ready_.empty()) return false;
            b = ready_.pop();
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
        free_.push(b);
        return true;
    }
    // Ends the scoring thread: after folding every waiting batch, or at once
    // when the results are dropped.
    void stop(bool dropping) {
        if (!worker_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            dropping_ = dropping;
        }
        changed_.notify_one();
        worker_.join();
    }
    void work() {
        auto pause = kFirstLook;
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait_for(lock, pause, [&] { return ready_.size() >= kWakeAt || closing_; });
            if (dropping_) return;
            const bool found = !ready_.empty();
            if (!found && closing_) break;
            // Looks in less often while SQLite keeps the stepping thread
            // waiting (a locked index), at the first pace again once rows come.
            pause = found ? kFirstLook : std::min(pause * 2, kLongestLook);
            lock.unlock();
            while (foldNext()) {}
            lock.lock();
        }
        lock.unlock();
        // Everything is folded and the stepping thread waits for this one:
        // the sort is done here too.
        sortHits();
    }
    void sortHits() {
        std::sort_heap(heap_.begin(), heap_.end(), LowestScoreFirst{});
        sorted_ = true;
    }
    // Not inlined, so that a profile tells folding from stepping.
    __attribute__((noinline)) void fold(const RowBatch& b) {
        for (int r = 0; r < b.rows; ++r) rowPointers_[static_cast<std::size_t>(r)] = b.embedding(r);
        scoreEmbeddings(q_, rowPointers_.data(), b.rows, scores_.data(), kernel_);
        for (int r = 0; r < b.rows; ++r) {
            const double x = scores_[static_cast<std::size_t>(r)];
            if (!std::isfinite(x)) continue;
            stats_.add(x);
            if (keep_ == 0 || (heap_.size() == keep_ && !(x > heap_.front().score))) continue;
            SearchHit hit{x, b.text(r, 0), b.text(r, 1), b.text(r, 2)};
            if (heap_.size() == keep_) {
                std::pop_heap(heap_.begin(), heap_.end(), LowestScoreFirst{});
                heap_.pop_back();
            }
            heap_.push_back(std::move(hit));
            std::push_heap(heap_.begin(), heap_.end(), LowestScoreFirst{});
        }
    }

    const bool avx2_ = haveAvx2();
    const float* q_;
    const std::size_t keep_;
    const ScoringKernel kernel_;
    std::array<RowBatch, kBatches> pool_;
    RowBatch* current_ = nullptr;  // the stepping thread's
    std::mutex mutex_;             // guards the two queues and the two flags
    std::condition_variable changed_;
    BatchQueue<kBatches> free_, ready_;
    bool closing_ = false, dropping_ = false;
    // Whoever holds `folding_` owns what follows.
    std::mutex folding_;
    Welford stats_;
    std::vector<SearchHit> heap_;
    bool sorted_ = false;
    std::exception_ptr failure_;
    std::array<const std::uint8_t*, RowBatch::kRows> rowPointers_{};
    std::array<double, RowBatch::kRows> scores_{};
    std::thread worker_;  // last: it starts once everything above is built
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
    RankingOutcome outcome;
    ScoringPipeline pipeline(q, keep, kernel);
    IndexScan::Step st;
    // Nothing but SQLite's stepping and the copy of the row on this thread:
    // it is the one that bounds the search.
    while ((st = scan.step()) == IndexScan::Step::Row) {
        const auto e = scan.embedding();
        if (e.size() != static_cast<std::size_t>(kEmbeddingBytes)) continue;
        pipeline.add(e.data(), scan.text(0), scan.text(1), scan.text(2));
    }
    if (st == IndexScan::Step::Failed) {
        outcome.error = scan.errorMessage();
        return outcome;  // the pipeline drops what it holds
    }
    pipeline.finish(outcome);
    outcome.ok = true;
    return outcome;
}

}  // namespace vecseek
