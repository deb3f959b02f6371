// Exact ranking of stored half-precision embeddings against a query vector.
#pragma once

#include "index_scan.hpp"
#include "shapes.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vecseek {

inline constexpr int kEmbeddingBytes = kEmbeddingDimension * 2;

struct SearchHit {
    double score = 0;
    std::string photoId;
    std::string pathHint;
    std::string sourceId;
};

// Heap order that keeps the lowest score at the top of a standard binary heap.
struct LowestScoreFirst {
    bool operator()(const SearchHit& a, const SearchHit& b) const { return a.score > b.score; }
};

struct RankingOutcome {
    bool ok = false;
    std::string error;
    std::vector<SearchHit> hits;  // best first
    std::int64_t count = 0;
    double mean = 0;
    double m2 = 0;
};

// Number of results kept for a request's limit.
int resultsToKeep(std::int64_t limit);

// The reference score: sum over i of q[i] * half i, both widened to double,
// added one after the other in index order from 0.
double scoreEmbedding(const float* q, const std::uint8_t* embedding);

// Best: the vector kernels when the processor has AVX2, F16C and FMA.
// Portable: plain C++ only (the results are the same; tests compare the two).
enum class ScoringKernel { Best, Portable };

// Scores `count` stored embeddings at once; each score is bit-identical to
// scoreEmbedding (each row keeps its own sequential order of additions).
void scoreEmbeddings(const float* q, const std::uint8_t* const* embeddings, int count, double* scores,
                     ScoringKernel kernel = ScoringKernel::Best);

// Scans every row; rows whose embedding is not 1536 bytes, or whose score is
// not finite, are skipped and not counted.
RankingOutcome rankIndex(IndexScan& scan, const float* q, int keep, ScoringKernel kernel = ScoringKernel::Best);

}  // namespace vecseek
