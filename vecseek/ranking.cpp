#include "ranking.hpp"

#include "half_float.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace vecseek {

namespace {

const float* halfTable() {
    static float table[65536];
    static std::once_flag once;
    std::call_once(once, [] {
        for (std::uint32_t h = 0; h < 65536; ++h) table[h] = halfToFloat(static_cast<std::uint16_t>(h));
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

Estimate estimateScore(const float* q, const std::uint8_t* e, const float* table) {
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

// Bound on |estimate - exact score|: each lane adds 96 rounded products and
// the lanes are combined in 3 more steps, so fewer than 200 roundings of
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

// Rows whose exact score is only needed for the statistics wait here, so that
// several are scored together; the statistics still see every score in row order.
class DeferredScores {
  public:
    DeferredScores(const float* q, Welford& stats) : q_(q), stats_(stats) { entries_.reserve(kMaxEntries); }
    void addKnown(double score) {
        entries_.push_back({score, -1});
        if (entries_.size() == kMaxEntries) flush();
    }
    void addDeferred(const std::uint8_t* embedding) {
        std::memcpy(rows_ + static_cast<std::size_t>(pending_) * kEmbeddingBytes, embedding, kEmbeddingBytes);
        entries_.push_back({0, pending_++});
        if (pending_ == kGroup || entries_.size() == kMaxEntries) flush();
    }
    void flush() {
        if (pending_ > 0) {
            const std::uint8_t* ptrs[kGroup];
            for (int r = 0; r < pending_; ++r) ptrs[r] = rows_ + static_cast<std::size_t>(r) * kEmbeddingBytes;
            double scores[kGroup];
            scoreEmbeddings(q_, ptrs, pending_, scores);
            for (auto& en : entries_)
                if (en.slot >= 0) en.score = scores[en.slot];
        }
        for (const auto& en : entries_)
            if (std::isfinite(en.score)) stats_.add(en.score);
        entries_.clear();
        pending_ = 0;
    }

  private:
    static constexpr std::size_t kMaxEntries = 256;
    struct Entry {
        double score;
        int slot;
    };
    const float* q_;
    Welford& stats_;
    std::vector<Entry> entries_;
    alignas(64) std::uint8_t rows_[kGroup * kEmbeddingBytes];
    int pending_ = 0;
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
    for (int i = 0; i < kEmbeddingDimension; ++i) s += static_cast<double>(q[i]) * static_cast<double>(table[halfAt(e, i)]);
    return s;
}

void scoreEmbeddings(const float* q, const std::uint8_t* const* e, int count, double* scores) {
    const float* table = halfTable();
    int r = 0;
    for (; r + kGroup <= count; r += kGroup) scoreGroup(q, e + r, scores + r, table);
    if (r < count) {
        // Pad the last group with copies of its first row.
        const std::uint8_t* ptrs[kGroup];
        double out[kGroup];
        for (int k = 0; k < kGroup; ++k) ptrs[k] = e[r + std::min(k, count - r - 1)];
        scoreGroup(q, ptrs, out, table);
        for (int k = 0; r + k < count; ++k) scores[r + k] = out[k];
    }
}

RankingOutcome rankIndex(IndexScan& scan, const float* q, int keep) {
    const float* table = halfTable();
    RankingOutcome outcome;
    Welford stats;
    auto deferred = std::make_unique<DeferredScores>(q, stats);
    std::vector<SearchHit> heap;
    heap.reserve(static_cast<std::size_t>(keep));
    const auto full = static_cast<std::size_t>(keep);
    double top = 0;  // lowest kept score once the heap is full

    IndexScan::Step st;
    while ((st = scan.step()) == IndexScan::Step::Row) {
        const auto e = scan.embedding();
        if (e.size() != static_cast<std::size_t>(kEmbeddingBytes)) continue;
        if (heap.size() == full) {
            const Estimate est = estimateScore(q, e.data(), table);
            if (static_cast<double>(est.dot) + estimateMargin(est.squares) <= top) {
                deferred->addDeferred(e.data());
                continue;
            }
        }
        const double x = scoreEmbedding(q, e.data());
        if (!std::isfinite(x)) continue;
        deferred->addKnown(x);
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
    deferred->flush();
    std::sort_heap(heap.begin(), heap.end(), LowestScoreFirst{});
    outcome.ok = true;
    outcome.hits = std::move(heap);
    outcome.count = stats.count;
    outcome.mean = stats.mean;
    outcome.m2 = stats.m2;
    return outcome;
}

}  // namespace vecseek
