// Precomputes neighbour candidates for the most frequent words of a .vxemb
// word-vector file, so that `scenecue expand` re-scores a short list instead
// of scanning the whole vocabulary. Built and run once by
// scripts/models/english-words.sh.
//
// For each of the first N rows (the file is in frequency order) it keeps the
// K rows of highest cosine (the row itself left out) and the (K+1)-th cosine
// as a bound: every row outside the list scores at most that, up to rounding.
// scenecue re-scores the K rows exactly and trusts the list only when its own
// tenth best clears the bound by a margin far above any rounding difference,
// so the answer is always that of the full scan.
//
// Output ("VXWNBR1\0", little-endian):
//   0 magic   8 u32 K   12 u32 N   16 u32 embedding row count   20 u32 0
//  24 u64 embedding file size   32 u64 file size
//  64 N records of { f32 bound, K u32 rows, best first }
//
// usage: word_neighbours <in.vxemb> <out.vxnbr> <N> <K>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

template <class T>
T at(const std::vector<char>& b, std::size_t off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

float halfToFloat(uint16_t h) {
    uint32_t sign = uint32_t(h & 0x8000) << 16, exp = (h >> 10) & 0x1f, man = h & 0x3ff;
    float f;
    if (exp == 0) f = std::ldexp(float(man), -24);
    else if (exp == 31) f = man ? NAN : INFINITY;
    else f = std::ldexp(float(man | 0x400), int(exp) - 25);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    bits |= sign;
    std::memcpy(&f, &bits, 4);
    return f;
}

float dot(const float* a, const float* b, uint32_t stride) {
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // stride is a multiple of 8
    for (uint32_t i = 0; i < stride; i += 8)
        for (uint32_t j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

#if defined(__x86_64__)
// Eight rows against one query, one accumulator per row.
__attribute__((target("avx2,fma"))) void dots8Avx2(const float* rows, const float* q, uint32_t stride, float* out) {
    __m256 acc[8];
    for (auto& a : acc) a = _mm256_setzero_ps();
    for (uint32_t i = 0; i < stride; i += 8) {
        __m256 x = _mm256_loadu_ps(q + i);
        for (uint32_t r = 0; r < 8; ++r) acc[r] = _mm256_fmadd_ps(_mm256_loadu_ps(rows + r * stride + i), x, acc[r]);
    }
    // The eight horizontal sums at once (transpose and add).
    __m256 s01 = _mm256_hadd_ps(acc[0], acc[1]), s23 = _mm256_hadd_ps(acc[2], acc[3]);
    __m256 s45 = _mm256_hadd_ps(acc[4], acc[5]), s67 = _mm256_hadd_ps(acc[6], acc[7]);
    __m256 s0123 = _mm256_hadd_ps(s01, s23), s4567 = _mm256_hadd_ps(s45, s67);
    __m256 lo = _mm256_permute2f128_ps(s0123, s4567, 0x20), hi = _mm256_permute2f128_ps(s0123, s4567, 0x31);
    _mm256_storeu_ps(out, _mm256_add_ps(lo, hi));
}
#endif

struct Hit {
    float sim;
    uint32_t row;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: word_neighbours <in.vxemb> <out.vxnbr> <N> <K>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < 64 || std::memcmp(file.data(), "VXWEMB1\0", 8) != 0) {
        std::fprintf(stderr, "%s is not a word-vector file\n", argv[1]);
        return 1;
    }
    uint32_t stride = at<uint32_t>(file, 12), count = at<uint32_t>(file, 16), type = at<uint32_t>(file, 20);
    uint64_t vecOff = at<uint64_t>(file, 24);
    std::size_t esize = type == 1 ? 2 : 4;
    if (vecOff + uint64_t(count) * stride * esize > file.size() || stride % 8) {
        std::fprintf(stderr, "%s is truncated\n", argv[1]);
        return 1;
    }
    uint32_t n = std::min<uint32_t>(uint32_t(std::stoul(argv[3])), count);
    uint32_t k = uint32_t(std::stoul(argv[4]));
    if (k == 0 || k + 1 >= count) {
        std::fprintf(stderr, "K must be between 1 and the vocabulary size - 2\n");
        return 1;
    }

    std::vector<float> vecs(std::size_t(count) * stride);
    for (std::size_t i = 0; i < vecs.size(); ++i) {
        if (type == 1) vecs[i] = halfToFloat(at<uint16_t>(file, vecOff + 2 * i));
        else vecs[i] = at<float>(file, vecOff + 4 * i);
    }
    std::vector<char>().swap(file);

    // One record per query row: bound, then K rows.
    std::vector<uint32_t> records(std::size_t(n) * (k + 1));
    constexpr uint32_t kQueries = 16, kRows = 256;
    bool avx2 = false;
#if defined(__x86_64__)
    __builtin_cpu_init();
    avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
    auto work = [&](uint32_t first, uint32_t step) {
        std::vector<float> sims(std::size_t(kQueries) * kRows);
        std::vector<std::vector<Hit>> best(kQueries);
        for (uint32_t q0 = first * kQueries; q0 < n; q0 += step * kQueries) {
            uint32_t nq = std::min(kQueries, n - q0);
            for (auto& b : best) b.clear();
            for (uint32_t r0 = 0; r0 < count; r0 += kRows) {
                uint32_t nr = std::min(kRows, count - r0);
                for (uint32_t q = 0; q < nq; ++q) {
                    const float* qv = &vecs[std::size_t(q0 + q) * stride];
                    uint32_t r = 0;
#if defined(__x86_64__)
                    if (avx2)
                        for (; r + 8 <= nr; r += 8)
                            dots8Avx2(&vecs[std::size_t(r0 + r) * stride], qv, stride, &sims[q * kRows + r]);
#endif
                    for (; r < nr; ++r) sims[q * kRows + r] = dot(&vecs[std::size_t(r0 + r) * stride], qv, stride);
                }
                for (uint32_t q = 0; q < nq; ++q) {
                    auto& b = best[q];
                    for (uint32_t r = 0; r < nr; ++r) {
                        float s = sims[q * kRows + r];
                        uint32_t row = r0 + r;
                        if (row == q0 + q || std::isnan(s)) continue;
                        if (b.size() == k + 1 && s <= b.back().sim) continue;
                        Hit h{s, row};
                        b.insert(std::upper_bound(b.begin(), b.end(), h,
                                                  [](const Hit& a, const Hit& c) { return a.sim > c.sim; }),
                                 h);
                        if (b.size() > k + 1) b.pop_back();
                    }
                }
            }
            for (uint32_t q = 0; q < nq; ++q) {
                uint32_t* rec = &records[std::size_t(q0 + q) * (k + 1)];
                const auto& b = best[q];
                float bound = b.size() > k ? b[k].sim : -INFINITY;
                std::memcpy(rec, &bound, 4);
                for (uint32_t j = 0; j < k; ++j) rec[1 + j] = j < b.size() ? b[j].row : b[0].row;
            }
        }
    };
    unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work, t, threads);
    for (auto& t : pool) t.join();

    std::string header(64, '\0');
    uint64_t embSize = 0;
    {
        std::ifstream e(argv[1], std::ios::binary | std::ios::ate);
        embSize = uint64_t(e.tellg());
    }
    uint64_t total = 64 + uint64_t(records.size()) * 4;
    std::memcpy(&header[0], "VXWNBR1\0", 8);
    std::memcpy(&header[8], &k, 4);
    std::memcpy(&header[12], &n, 4);
    std::memcpy(&header[16], &count, 4);
    std::memcpy(&header[24], &embSize, 8);
    std::memcpy(&header[32], &total, 8);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(header.data(), 64);
    out.write(reinterpret_cast<const char*>(records.data()), std::streamsize(records.size() * 4));
    if (!out.flush()) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
