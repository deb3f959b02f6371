// The export kernels evaluated for several pixels at once in vector lanes:
// 8 pixels side by side in AVX2 registers, or the same code in two halves of
// 4 with SSE4.1. Every lane performs exactly the operations of the scalar
// functions in kernels.hpp, in the same order (no multiply-add fusion, no
// reassociation, no approximate reciprocals), so the results are the same
// bits; the scalar functions remain the reference. The set of lanes is chosen
// once from what the processor offers.
#pragma once

#include "kernels.hpp"

#include <cstdint>

namespace finalpass::kernels {

enum class LaneSet { none, sse41, avx2 };

// Pixels a lane function handles per step.
inline constexpr int kLanes = 8;

// The widest lane set the processor supports.
LaneSet processorLanes();
// The lane set the kernels use: processorLanes(). Defined weak, so that a
// program linked with the lanes double (kernels_lanes_double.hpp) runs the
// kernels with the set the double chooses; the program itself has only this
// definition.
LaneSet activeLanes();

// Which jobs the lane functions can take: every coordinate and table index
// they convert must be exact in a float and fit a 32-bit integer.
bool lanesFit(const BaseMonoArgs& a, uint64_t outputWidth, uint64_t outputHeight);

// Untreated colours (rawAt) of pixels x .. x + count - 1 of row y, as three
// planes; x may be negative and the pixels may run past the canvas.
void rawRun(LaneSet set, const BaseMonoArgs& a, int64_t x, int64_t y, int count, float* r, float* g, float* b);

// colorAtWith for pixels x .. x + count - 1 of row y (sharpening or pop on),
// their untreated colours read from a table of three planes: the pixel's own
// at r[0], g[0], b[0], its neighbour (dx, dy) at offset dy * stride + dx,
// with every cell up to two pixels around filled and kLanes readable cells
// after the last.
void colorRun(LaneSet set, const float* p, int64_t x, int64_t y, int count, const float* r, const float* g,
              const float* b, int64_t stride, float* outR, float* outG, float* outB);

// monoTone of `count` colours given as planes, into dst[0 .. count - 1].
void monoToneRun(LaneSet set, const BaseMonoArgs& a, const float* r, const float* g, const float* b, int count,
                 float* dst);

// "detailMono" for pixels x .. x + count - 1 of row y, all of them at least
// the pass's border width inside the image (detailMonoAt for the others).
void detailRun(LaneSet set, const DetailMonoArgs& a, int64_t x, int64_t y, int64_t w, int64_t h, int count);

}  // namespace finalpass::kernels
