// The lane kernels compiled once per instruction set, and the choice among
// them. Only the functions of these namespaces use the wider instructions;
// they are called only when the processor has them.
#include "kernels_lanes.hpp"

#include <cstring>

namespace finalpass::kernels {

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
#include "kernels_lanes_impl.hpp"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("sse4.1")
namespace sse41 {
#include "kernels_lanes_impl.hpp"
}  // namespace sse41
#pragma GCC pop_options

namespace {

// A float holds every integer up to 2^24 = 16777216 exactly; 16777217 already rounds back to it.
constexpr uint64_t kExact = uint64_t{1} << 24;

}  // namespace

LaneSet processorLanes() {
    // The widest set is tested first, since a processor with AVX2 reports SSE4.1 too. The static
    // keeps the first answer for later calls.
    static const LaneSet best = __builtin_cpu_supports("avx2")     ? LaneSet::avx2
                                : __builtin_cpu_supports("sse4.1") ? LaneSet::sse41
                                                                   : LaneSet::none;
    return best;
}

__attribute__((weak)) LaneSet activeLanes() { return processorLanes(); }

bool lanesFit(const BaseMonoArgs& a, uint64_t outputWidth, uint64_t outputHeight) {
    const float sw = a.p[param::sourceWidth], sh = a.p[param::sourceHeight];
    // The margin of 2 * kLanes covers lanes computed past the end of a row: width 16777199 gives
    // 16777215 and fits, 16777200 does not. A NaN source size fails its comparison, so the job is
    // refused.
    return outputWidth + 2 * kLanes < kExact && outputHeight + 2 * kLanes < kExact && sw < float(kExact) &&
           sh < float(kExact) && a.m < kExact;
}

// The set is taken as given: one the processor lacks would run instructions it cannot execute.
// LaneSet::none falls through to the scalar loop.
void rawRun(LaneSet set, const BaseMonoArgs& a, int64_t x, int64_t y, int count, float* r, float* g, float* b) {
    if (set == LaneSet::avx2) return avx2::rawRunImpl(a, x, y, count, r, g, b);
    if (set == LaneSet::sse41) return sse41::rawRunImpl(a, x, y, count, r, g, b);
    for (int i = 0; i < count; ++i) {
        const float3 c = rawAt(float2{static_cast<float>(x + i), static_cast<float>(y)}, a.src, a.p);
        r[i] = c.r, g[i] = c.g, b[i] = c.b;
    }
}

void colorRun(LaneSet set, const float* p, int64_t x, int64_t y, int count, const float* r, const float* g,
              const float* b, int64_t stride, float* outR, float* outG, float* outB) {
    // A lane step loads eight cells even for a short tail, hence the slack cells, but stores only
    // the pixels left.
    if (set == LaneSet::avx2) return avx2::colorRunImpl(p, x, y, count, r, g, b, stride, outR, outG, outB);
    if (set == LaneSet::sse41) return sse41::colorRunImpl(p, x, y, count, r, g, b, stride, outR, outG, outB);
    for (int i = 0; i < count; ++i) {
        const float3 c = colorAtWith(float2{static_cast<float>(x + i), static_cast<float>(y)}, p, [&](int dx, int dy) {
            // The offset is signed, as the planes point inside the table: i = 5, dx = -1, dy = -2
            // and stride 100 give -196.
            const int64_t at = i + dy * stride + dx;
            return float3{r[at], g[at], b[at]};
        });
        outR[i] = c.r, outG[i] = c.g, outB[i] = c.b;
    }
}

void monoToneRun(LaneSet set, const BaseMonoArgs& a, const float* r, const float* g, const float* b, int count,
                 float* dst) {
    // A tail shorter than kLanes is copied into zeroed lanes, so these planes need no slack,
    // unlike those of colorRun.
    if (set == LaneSet::avx2) return avx2::monoToneRunImpl(a, r, g, b, count, dst);
    if (set == LaneSet::sse41) return sse41::monoToneRunImpl(a, r, g, b, count, dst);
    for (int i = 0; i < count; ++i) dst[i] = monoTone(float3{r[i], g[i], b[i]}, a.lut, a.tone, a.n, a.m);
}

void detailRun(LaneSet set, const DetailMonoArgs& a, int64_t x, int64_t y, int64_t w, int64_t h, int count) {
    // Eight results are stored before the next step loads its left neighbours, so a.src and a.dst
    // must not overlap. A count of 20 takes two lane steps and leaves four pixels to detailMonoAt.
    if (set == LaneSet::avx2) return avx2::detailRunImpl(a, x, y, w, h, count);
    if (set == LaneSet::sse41) return sse41::detailRunImpl(a, x, y, w, h, count);
    for (int i = 0; i < count; ++i) detailMonoAt(y * w + x + i, x + i, y, w, h, a);
}

}  // namespace finalpass::kernels
