// Range entries of the two kernels: bind the slots, then run each invocation
// of the range. Bindings that would let a kernel index outside its buffers are
// refused here as well, so no caller can make a kernel read out of bounds.
#include "kernel_entry.hpp"
#include "kernels.hpp"
#include "kernels_lanes.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace finalpass {
namespace {

using namespace kernels;

bool fits(const KernelSlot& s, uint64_t count, uint64_t elementSize) {
    return s.data != nullptr && count <= s.length / elementSize;
}

// Every integer below this is exactly a float, so pixel (x, y) + (dx, dy)
// lands on the same float coordinates as pixel (x + dx, y + dy) itself.
constexpr uint64_t kExactFloatInts = uint64_t{1} << 24;

// Invocations begin .. end - 1 of "baseMono", walking rows instead of
// dividing every id by the width.
// Colours are computed for a short run of pixels before any is mixed and
// toned: each stage then loops over independent pixels, so the processor
// overlaps one pixel's table reads with the next one's arithmetic.
constexpr uint64_t kRun = 64;

void runPlain(const BaseMonoArgs& a, uint64_t w, uint64_t begin, uint64_t end) {
    uint64_t y = begin / w, x = begin % w;
    float3 colours[kRun];
    for (uint64_t id0 = begin; id0 < end; id0 += kRun) {
        const uint64_t count = std::min(kRun, end - id0);
        for (uint64_t i = 0; i < count; ++i) {
            colours[i] = colorAt(float2{static_cast<float>(x), static_cast<float>(y)}, a.src, a.p);
            if (++x == w) x = 0, ++y;
        }
        for (uint64_t i = 0; i < count; ++i) a.dst[id0 + i] = monoTone(colours[i], a.lut, a.tone, a.n, a.m);
    }
}

// The same in vector lanes, one stretch of a row at a time.
void runPlainLanes(LaneSet set, const BaseMonoArgs& a, uint64_t w, uint64_t begin, uint64_t end) {
    float r[kRun], g[kRun], b[kRun];
    for (uint64_t id = begin; id < end;) {
        const uint64_t y = id / w, x = id % w;
        const int count = static_cast<int>(std::min({kRun, w - x, end - id}));
        rawRun(set, a, static_cast<int64_t>(x), static_cast<int64_t>(y), count, r, g, b);
        monoToneRun(set, a, r, g, b, count, a.dst + id);
        id += static_cast<uint64_t>(count);
    }
}

// With sharpening or pop every pixel looks at up to eight neighbours, which
// are other pixels' own samples. A block of pixels therefore shares one table
// of untreated colours, each computed once by rawAt at its own coordinates:
// the same values, in a fraction of the time. The table is bounded, never
// the size of the image.
constexpr int64_t kBlockCells = 16384;
constexpr int64_t kMaxBlockRows = 64;

void runShared(const BaseMonoArgs& a, uint64_t w, uint64_t begin, uint64_t end) {
    float3 values[kBlockCells];
    bool filled[kBlockCells];
    const int64_t W = static_cast<int64_t>(w);
    const int64_t firstRow = static_cast<int64_t>(begin / w), lastRow = static_cast<int64_t>((end - 1) / w);
    const int64_t firstX = static_cast<int64_t>(begin % w), lastEnd = static_cast<int64_t>((end - 1) % w) + 1;

    for (int64_t y0 = firstRow; y0 <= lastRow; y0 += kMaxBlockRows) {
        const int64_t y1 = std::min(lastRow + 1, y0 + kMaxBlockRows);
        const int64_t stride = std::max<int64_t>(8, kBlockCells / (y1 - y0 + 4) - 4) + 4;
        const int64_t rows = y1 - y0 + 4;
        for (int64_t x0 = 0; x0 < W; x0 += stride - 4) {
            const int64_t x1 = std::min(W, x0 + stride - 4);
            bool any = false;
            for (int64_t y = y0; y < y1 && !any; ++y)
                any = std::max(x0, y == firstRow ? firstX : 0) < std::min(x1, y == lastRow ? lastEnd : W);
            if (!any) continue;
            std::fill(filled, filled + stride * rows, false);
            for (int64_t y = y0; y < y1; ++y) {
                const int64_t xs = std::max(x0, y == firstRow ? firstX : 0);
                const int64_t xe = std::min(x1, y == lastRow ? lastEnd : W);
                float3 colours[kRun];
                for (int64_t run = xs; run < xe; run += kRun) {
                    const int64_t runEnd = std::min<int64_t>(xe, run + kRun);
                    for (int64_t x = run; x < runEnd; ++x) {
                        auto fetch = [&](int dx, int dy) -> float3 {
                            const int64_t cell = (y + dy - y0 + 2) * stride + (x + dx - x0 + 2);
                            if (!filled[cell]) {
                                values[cell] =
                                    rawAt(float2{static_cast<float>(x + dx), static_cast<float>(y + dy)}, a.src, a.p);
                                filled[cell] = true;
                            }
                            return values[cell];
                        };
                        const float2 xy{static_cast<float>(x), static_cast<float>(y)};
                        colours[x - run] = colorAtWith(xy, a.p, fetch);
                    }
                    for (int64_t x = run; x < runEnd; ++x)
                        a.dst[y * W + x] = monoTone(colours[x - run], a.lut, a.tone, a.n, a.m);
                }
            }
        }
    }
}

// runShared in vector lanes: the table is three planes of untreated colours,
// filled a whole row at a time, so a pixel's neighbours are plain loads.
//
// A block is kLaneStripe pixels wide. Each stripe recomputes a two-pixel band
// of untreated colours on both sides, which favours wide stripes; the table
// holds (kLaneBlockRows + 4) x (kLaneStripe + 4) cells per plane, which must
// stay in a core's second-level cache together with the source rows it reads.
// 316 gives a row stride of 320 floats (whole 8-lane vectors) and three planes
// of 255 KiB. Measured with callgrind (--cache-sim=yes, 32 KiB first-level
// data cache, 512 KiB last level as a core's own second level) on the
// benchmark's treated 6000 x 4000 export, the kernel entry alone over its
// first four 262144-pixel tiles, AVX2 lanes, per pixel:
//   stripe    instructions   D1 misses   L2 misses
//       60          264.1        0.72        0.17
//      188          250.2        0.69        0.17
//      316          247.9        0.86        0.18
//      508          247.0        1.71        0.23
//     1020          247.4        2.71        0.62
// 316 is within half a percent of the fewest instructions, before the table
// starts to leave the second level (with a 256 KiB one it already has: 0.37).
constexpr int64_t kLaneBlockRows = 64, kLaneStripe = 316;

void runSharedLanes(LaneSet set, const BaseMonoArgs& a, uint64_t w, uint64_t begin, uint64_t end) {
    const int64_t stride = kLaneStripe + 4;
    const int64_t cells = (kLaneBlockRows + 4) * stride + kLanes;
    std::vector<float> planes(static_cast<size_t>(cells) * 3, 0.0f);
    float* const r = planes.data();
    float* const g = r + cells;
    float* const b = g + cells;
    float cr[kRun], cg[kRun], cb[kRun];
    const int64_t W = static_cast<int64_t>(w);
    const int64_t firstRow = static_cast<int64_t>(begin / w), lastRow = static_cast<int64_t>((end - 1) / w);
    const int64_t firstX = static_cast<int64_t>(begin % w), lastEnd = static_cast<int64_t>((end - 1) % w) + 1;
    for (int64_t y0 = firstRow; y0 <= lastRow; y0 += kLaneBlockRows) {
        const int64_t y1 = std::min(lastRow + 1, y0 + kLaneBlockRows);
        for (int64_t x0 = 0; x0 < W; x0 += kLaneStripe) {
            const int64_t x1 = std::min(W, x0 + kLaneStripe);
            if ((y0 == lastRow && x0 >= lastEnd) || (y1 - 1 == firstRow && x1 <= firstX)) continue;
            for (int64_t row = 0; row < y1 - y0 + 4; ++row)
                rawRun(set, a, x0 - 2, y0 - 2 + row, static_cast<int>(x1 - x0 + 4), r + row * stride, g + row * stride,
                       b + row * stride);
            for (int64_t y = y0; y < y1; ++y) {
                const int64_t xs = std::max(x0, y == firstRow ? firstX : 0);
                const int64_t xe = std::min(x1, y == lastRow ? lastEnd : W);
                for (int64_t x = xs; x < xe; x += kRun) {
                    const int count = static_cast<int>(std::min<int64_t>(kRun, xe - x));
                    const int64_t cell = (y - y0 + 2) * stride + (x - x0 + 2);
                    colorRun(set, a.p, x, y, count, r + cell, g + cell, b + cell, stride, cr, cg, cb);
                    monoToneRun(set, a, cr, cg, cb, count, a.dst + y * W + x);
                }
            }
        }
    }
}

void baseMonoEntry(const KernelSlot* slots, uint64_t gridSize, uint64_t begin, uint64_t end) {
    using namespace baseMonoSlot;
    if (!fits(slots[params], param::count, sizeof(float)) || !fits(slots[sizes], 2, sizeof(uint32_t))) return;
    const float* p = static_cast<const float*>(slots[params].data);
    uint32_t sizesBlock[2];
    std::memcpy(sizesBlock, slots[sizes].data, sizeof sizesBlock);
    const uint64_t n = sizesBlock[0], m = sizesBlock[1];
    const int64_t sw = toInt64(p[param::sourceWidth]), sh = toInt64(p[param::sourceHeight]);
    const uint64_t w = toUint32(p[param::outputWidth]), h = toUint32(p[param::outputHeight]);
    if (n < 1 || m < 2 || n * n * n > UINT32_MAX || !fits(slots[lut], n * n * n, sizeof(float)) ||
        !fits(slots[tone], m, sizeof(float)) || sw < 1 || sh < 1 || !fits(slots[destination], w * h, sizeof(float)) ||
        static_cast<uint64_t>(sw) > slots[source].length / 6 / static_cast<uint64_t>(sh) ||
        slots[source].data == nullptr)
        return;

    BaseMonoArgs a{makeSource(static_cast<const uint16_t*>(slots[source].data), p),
                   static_cast<float*>(slots[destination].data),
                   p,
                   static_cast<const float*>(slots[lut].data),
                   static_cast<const float*>(slots[tone].data),
                   static_cast<uint32_t>(n),
                   static_cast<uint32_t>(m)};
    if (end > gridSize) end = gridSize;
    if (end > w * h) end = w * h;
    if (begin >= end) return;
    const LaneSet set = lanesFit(a, w, h) ? activeLanes() : LaneSet::none;
    if (needsNeighbours(p) && set != LaneSet::none) runSharedLanes(set, a, w, begin, end);
    else if (needsNeighbours(p) && w + 4 < kExactFloatInts && h + 4 < kExactFloatInts) runShared(a, w, begin, end);
    else if (set != LaneSet::none && !needsNeighbours(p)) runPlainLanes(set, a, w, begin, end);
    else runPlain(a, w, begin, end);
}

void detailMonoEntry(const KernelSlot* slots, uint64_t gridSize, uint64_t begin, uint64_t end) {
    using namespace detailMonoSlot;
    if (!fits(slots[params], detailParam::count, sizeof(float))) return;
    const float* p = static_cast<const float*>(slots[params].data);
    const uint64_t w = toUint32(p[detailParam::width]), h = toUint32(p[detailParam::height]);
    if (!fits(slots[source], w * h, sizeof(float)) || !fits(slots[destination], w * h, sizeof(float))) return;
    DetailMonoArgs a{static_cast<const float*>(slots[source].data), static_cast<float*>(slots[destination].data), p};
    end = std::min({end, gridSize, w * h});
    if (begin >= end) return;
    const int64_t W = static_cast<int64_t>(w), H = static_cast<int64_t>(h);
    const LaneSet set = activeLanes();
    if (set == LaneSet::none) {
        int64_t x = static_cast<int64_t>(begin % w), y = static_cast<int64_t>(begin / w);
        for (uint64_t id = begin; id < end; ++id) {
            detailMonoAt(id, x, y, W, H, a);
            if (++x == W) x = 0, ++y;
        }
        return;
    }
    constexpr int64_t kDetailRun = 1 << 20;
    // The border band keeps its values (detailMonoAt); lanes take the rest
    // of each row.
    const int64_t r = borderWidth(a);
    for (uint64_t id = begin; id < end;) {
        const int64_t y = static_cast<int64_t>(id / w), x = static_cast<int64_t>(id % w);
        const int64_t xe = std::min<int64_t>(W, x + static_cast<int64_t>(end - id));
        int64_t lo = std::max(x, r), hi = std::min(xe, W - r);
        if (y < r || y >= H - r || lo >= hi) lo = hi = xe;
        for (int64_t k = x; k < lo; ++k) detailMonoAt(y * W + k, k, y, W, H, a);
        for (int64_t k = lo; k < hi; k += kDetailRun) {
            const int count = static_cast<int>(std::min(kDetailRun, hi - k));
            detailRun(set, a, k, y, W, H, count);
        }
        for (int64_t k = hi; k < xe; ++k) detailMonoAt(y * W + k, k, y, W, H, a);
        id += static_cast<uint64_t>(xe - x);
    }
}

}  // namespace

KernelEntry findKernel(std::string_view name) {
    if (name == "baseMono") return baseMonoEntry;
    if (name == "detailMono") return detailMonoEntry;
    return nullptr;
}

}  // namespace finalpass
