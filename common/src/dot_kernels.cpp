#include "common/dot_kernels.hpp"

#include "common/cpu_features.hpp"
#include "common/half_float.hpp"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace common {
namespace {

// The plain and AVX2 builds sum alike: lane j of eight gathers the products
// of indices j, j + 8, ...; the AVX2 build keeps one accumulator per row so
// the multiply-adds do not wait on each other.
void floatDotsPlain(const float* block, std::size_t rows, const float* const* queries, std::size_t nq,
                    std::size_t stride, float* out) {
    for (std::size_t q = 0; q < nq; ++q)
        for (std::size_t r = 0; r < rows; ++r) {
            const float* row = block + r * stride;
            const float* v = queries[q];
            float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            for (std::size_t i = 0; i < stride; i += 8)
                for (std::size_t j = 0; j < 8; ++j) acc[j] += row[i + j] * v[i + j];
            out[q * rows + r] = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
        }
}

// Half-precision rows: widened into a float block, then the float kernel.
void halfDotsPlain(const std::uint16_t* block, std::size_t rows, const float* const* queries, std::size_t nq,
                   std::size_t stride, float* out) {
    float wide[kDotBlockRows * kMaxDotStride];
    if (stride > kMaxDotStride) return;
    for (std::size_t i = 0; i < rows * stride; ++i) wide[i] = halfToFloat(block[i]);
    floatDotsPlain(wide, rows, queries, nq, stride, out);
}

#if defined(__x86_64__)
// The eight accumulators' horizontal sums at once (transpose and add).
__attribute__((target("avx2"))) inline void storeSums(const __m256* acc, float* out) {
    __m256 s01 = _mm256_hadd_ps(acc[0], acc[1]), s23 = _mm256_hadd_ps(acc[2], acc[3]);
    __m256 s45 = _mm256_hadd_ps(acc[4], acc[5]), s67 = _mm256_hadd_ps(acc[6], acc[7]);
    __m256 s0123 = _mm256_hadd_ps(s01, s23), s4567 = _mm256_hadd_ps(s45, s67);
    __m256 lo = _mm256_permute2f128_ps(s0123, s4567, 0x20), hi = _mm256_permute2f128_ps(s0123, s4567, 0x31);
    _mm256_storeu_ps(out, _mm256_add_ps(lo, hi));
}

// Eight elements of a stored row as floats: the one step in which the
// element types differ.
__attribute__((target("avx2"))) inline __m256 loadEight(const float* p) { return _mm256_loadu_ps(p); }
__attribute__((target("avx2,f16c"))) inline __m256 loadEight(const std::uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// F16C is allowed for both element types, but only the half rows' load uses
// it: the float build runs on any processor with AVX2 and FMA.
template <class Element,
          void (*Plain)(const Element*, std::size_t, const float* const*, std::size_t, std::size_t, float*)>
__attribute__((target("avx2,fma,f16c"))) void dotsAvx2(const Element* block, std::size_t rows,
                                                       const float* const* queries, std::size_t nq,
                                                       std::size_t stride, float* out) {
    if (rows != kDotBlockRows) {
        Plain(block, rows, queries, nq, stride, out);
        return;
    }
    for (std::size_t q = 0; q < nq; ++q) {
        const float* v = queries[q];
        __m256 acc[kDotBlockRows];
        for (std::size_t r = 0; r < kDotBlockRows; ++r) acc[r] = _mm256_setzero_ps();
        for (std::size_t i = 0; i < stride; i += 8) {
            __m256 x = _mm256_loadu_ps(v + i);
            for (std::size_t r = 0; r < kDotBlockRows; ++r)
                acc[r] = _mm256_fmadd_ps(loadEight(block + r * stride + i), x, acc[r]);
        }
        storeSums(acc, out + q * kDotBlockRows);
    }
}
#endif

// The table's entries take the rows untyped; each kernel knows its type.
template <class Element,
          void (*Kernel)(const Element*, std::size_t, const float* const*, std::size_t, std::size_t, float*)>
void untyped(const void* block, std::size_t rows, const float* const* queries, std::size_t nq, std::size_t stride,
             float* out) {
    Kernel(static_cast<const Element*>(block), rows, queries, nq, stride, out);
}

using Table = std::array<DotTraits, kElementTypeCount>;

Table buildTable() {
    Table table{};
    table[static_cast<std::size_t>(ElementType::Float32)] = {sizeof(float), untyped<float, floatDotsPlain>};
    table[static_cast<std::size_t>(ElementType::Float16)] = {sizeof(std::uint16_t),
                                                             untyped<std::uint16_t, halfDotsPlain>};
#if defined(__x86_64__)
    if (cpuHasAvx2Fma())
        table[static_cast<std::size_t>(ElementType::Float32)].blockDots = untyped<float, dotsAvx2<float, floatDotsPlain>>;
    if (cpuHasAvx2FmaF16c())
        table[static_cast<std::size_t>(ElementType::Float16)].blockDots = untyped<std::uint16_t, dotsAvx2<std::uint16_t, halfDotsPlain>>;
#endif
    return table;
}

}  // namespace

const DotTraits& dotTraits(ElementType type) {
    static const Table table = buildTable();
    return table[static_cast<std::size_t>(type)];
}

}  // namespace common
