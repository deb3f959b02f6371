/*
 * Row-level arithmetic for the pixel loops, working on buffers that the caller supplies and sizes.
 * For noise reduction, squareRootEncode splits pixels into luma and two differences, windowSums
 * feeds guidedCoefficients, whose outputs are summed again for guidedResult, blendToward smooths a
 * plane toward its window mean, and squareRootDecode rebuilds the pixels. For a sensor mosaic,
 * scaleMosaicRow levels the samples, greenRow must fill in green before redBlueRow can use it, and
 * cameraToSamples mixes the three colours into output samples.
 */
#include "image/pixel_kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

// Compiles a function twice, for AVX2 and for the baseline processor, and the right one is picked
// at run time.
#define NEGDEV_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))

namespace negdev::kernels {
namespace {
// The Rec. 709 luminance weights; they add up to 1, so a grey pixel's luminance equals its channel
// value.
constexpr float kWr = 0.2126f, kWg = 0.7152f, kWb = 0.0722f;
constexpr float kToUnit = 1.0f / 65535.0f;

// v[x] replaced by the table linearly interpolated at v[x] (0 <= v[x] <= the
// table's last index - 1), eight at a time with the gather of AVX2.
__attribute__((target("avx2"))) void interpolateAvx2(const float* table, float* v, int n) {
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m256 l = _mm256_loadu_ps(v + x);
        // Truncation equals rounding down here because the values are not negative, so f stays in
        // [0, 1).
        const __m256i i = _mm256_cvttps_epi32(l);
        const __m256 f = _mm256_sub_ps(l, _mm256_cvtepi32_ps(i));
        const __m256 a = _mm256_i32gather_ps(table, i, 4);
        const __m256 b = _mm256_i32gather_ps(table + 1, i, 4);
        const __m256 one = _mm256_set1_ps(1.0f);
        _mm256_storeu_ps(v + x, _mm256_add_ps(_mm256_mul_ps(a, _mm256_sub_ps(one, f)), _mm256_mul_ps(b, f)));
    }
    // The last n % 8 values, by the same formula.
    for (; x < n; ++x) {
        const int i = int(v[x]);
        const float f = v[x] - float(i);
        v[x] = table[i] * (1 - f) + table[i + 1] * f;
    }
}

void interpolateBaseline(const float* table, float* v, int n) {
    for (int x = 0; x < n; ++x) {
        const int i = int(v[x]);
        const float f = v[x] - float(i);
        v[x] = table[i] * (1 - f) + table[i + 1] * f;
    }
}

void interpolate(const float* table, float* v, int n) {
    // The processor is asked once, on the first call; interpolateAvx2 would fault on one without
    // AVX2.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    (avx2 ? interpolateAvx2 : interpolateBaseline)(table, v, n);
}

}  // namespace

NEGDEV_VECTOR_CLONES void unitFromSamples(const std::uint16_t* src, float* dst, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = float(src[i]) * kToUnit;
}

// Adding 0.5 makes the truncating cast round to nearest: 0.5 gives 32767.5 + 0.5 = 32768. Clamping
// comes before the cast, since a float outside the 16-bit range has no defined conversion.
NEGDEV_VECTOR_CLONES void samplesFromUnit(const float* src, std::uint16_t* dst, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        dst[i] = std::uint16_t(std::min(std::max(0.0f, src[i] * 65535.0f + 0.5f), 65535.0f));
}

// The buffers must not overlap: four samples are written for three read, so expanding in place
// would overwrite pixels still to be read.
NEGDEV_VECTOR_CLONES void rgbToRgba(const std::uint16_t* rgb, std::uint16_t alpha, std::uint16_t* __restrict rgba,
                                    int width) {
    for (int x = 0; x < width; ++x) {
        rgba[4 * x] = rgb[3 * x];
        rgba[4 * x + 1] = rgb[3 * x + 1];
        rgba[4 * x + 2] = rgb[3 * x + 2];
        rgba[4 * x + 3] = alpha;
    }
}

NEGDEV_VECTOR_CLONES void floatFromSamples(const std::uint16_t* src, float* dst, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = float(src[i]);
}

// Called once per source row, this builds a weighted sum of rows; acc must hold valid values
// before the first call.
NEGDEV_VECTOR_CLONES void addScaled(float* acc, const float* src, float weight, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) acc[i] += weight * src[i];
}

// The fourth column is an offset added after the mix, in the same units as the pixels. Results are
// not clamped, so they may leave 0..1.
NEGDEV_VECTOR_CLONES void applyMatrix(float* rgb, int width, const float (&m)[3][4]) {
    for (int x = 0; x < width; ++x) {
        float* p = rgb + 3 * std::size_t(x);
        // All three are read before any is written, as each output needs the old values.
        const float r = p[0], g = p[1], b = p[2];
        p[0] = m[0][0] * r + m[0][1] * g + m[0][2] * b + m[0][3];
        p[1] = m[1][0] * r + m[1][1] * g + m[1][2] * b + m[1][3];
        p[2] = m[2][0] * r + m[2][1] * g + m[2][2] * b + m[2][3];
    }
}

// Three loops, so that the two without the table lookup vectorise.
NEGDEV_VECTOR_CLONES void applyLuminanceGain(float* rgb, int width, const float* table, int size, float* scratch) {
    // Luminance 1 lands on index `size`, and interpolation also reads the entry after it, so the
    // table needs size + 2 entries. With size 10, luminance 0.25 gives 2.5, halfway between
    // entries 2 and 3.
    const float top = float(size);
    for (int x = 0; x < width; ++x)
        scratch[x] =
            std::min(std::max(0.0f, kWr * rgb[3 * x] + kWg * rgb[3 * x + 1] + kWb * rgb[3 * x + 2]), 1.0f) * top;
    // scratch goes in as table positions and comes out as gains, one per pixel.
    interpolate(table, scratch, width);
    // One gain for all three channels keeps their ratios. A pixel brighter than 1 gets the gain
    // for 1 and is not clipped here.
    for (int x = 0; x < width; ++x) {
        rgb[3 * x] *= scratch[x];
        rgb[3 * x + 1] *= scratch[x];
        rgb[3 * x + 2] *= scratch[x];
    }
}

NEGDEV_VECTOR_CLONES void clampUnit(float* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) v[i] = std::min(std::max(0.0f, v[i]), 1.0f);
}

// The root of the weighted linear light; a negative sum, possible with out-of-range colours,
// counts as 0 so that the root is not NaN.
NEGDEV_VECTOR_CLONES void squareRootLuma(const float* rgb, float* luma, int width) {
    for (int x = 0; x < width; ++x)
        luma[x] = std::sqrt(std::max(0.0f, kWr * rgb[3 * x] + kWg * rgb[3 * x + 1] + kWb * rgb[3 * x + 2]));
}

NEGDEV_VECTOR_CLONES void sharpenedSamples(const float* rgb, const float* luma, const float* fine, float s,
                                           const float* coarse, float d, std::uint16_t* out, int width) {
    for (int x = 0; x < width; ++x) {
        const float l0 = luma[x];
        // Adds back the differences from the two other rows, weighted by s and d. With l0 = 0.5,
        // fine = 0.4, s = 1 and d = 0, l is 0.6.
        const float l = std::max(0.0f, l0 + s * (l0 - fine[x]) + d * (l0 - coarse[x]));
        // luma is a square root while rgb is linear, so the ratio is squared: 0.36 / 0.25 = 1.44
        // in that example. Near black the pixel is left as it is, which avoids dividing by almost
        // nothing.
        const float k = l0 > 1e-4f ? (l * l) / (l0 * l0) : 1.0f;
        for (int c = 0; c < 3; ++c)
            out[3 * x + c] = std::uint16_t(std::min(std::max(0.0f, rgb[3 * x + c] * k * 65535.0f + 0.5f), 65535.0f));
    }
}

NEGDEV_VECTOR_CLONES void squareRootEncode(const std::uint16_t* rgb, float* __restrict luma, float* __restrict dr,
                                           float* __restrict db, int width) {
    for (int x = 0; x < width; ++x) {
        const float r = std::sqrt(float(rgb[3 * x]) * kToUnit), g = std::sqrt(float(rgb[3 * x + 1]) * kToUnit),
                    b = std::sqrt(float(rgb[3 * x + 2]) * kToUnit);
        // A weighted sum of the roots, unlike squareRootLuma, which takes the root of the weighted
        // sum; squareRootDecode relies on this form.
        const float l = kWr * r + kWg * g + kWb * b;
        luma[x] = l;
        // Green needs no plane of its own, because it follows from luma, red and blue.
        dr[x] = r - l;
        db[x] = b - l;
    }
}

NEGDEV_VECTOR_CLONES void squareRootDecode(const float* luma, const float* dr, const float* db,
                                           std::uint16_t* __restrict rgb, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float l = luma[i];
        const float r = std::max(0.0f, l + dr[i]), b = std::max(0.0f, l + db[i]);
        // Solves the luma sum for green, using the clamped red and blue so that luma is kept where
        // possible. For l = 0.5 and zero differences, (0.5 - 0.1063 - 0.0361) / 0.7152 = 0.5.
        const float g = std::max(0.0f, (l - kWr * r - kWb * b) / kWg);
        rgb[3 * i] = std::uint16_t(std::min(std::max(0.0f, r * r * 65535.0f + 0.5f), 65535.0f));
        rgb[3 * i + 1] = std::uint16_t(std::min(std::max(0.0f, g * g * 65535.0f + 0.5f), 65535.0f));
        rgb[3 * i + 2] = std::uint16_t(std::min(std::max(0.0f, b * b * 65535.0f + 0.5f), 65535.0f));
    }
}

// Each output is the plain sum of `taps` values `stride` apart, starting at its own position.
// Stride 1 sums along a row, and a row's length sums down a column. The last read is at width - 1
// + (taps - 1) * stride, so src must reach that far.
NEGDEV_VECTOR_CLONES void windowSums(const float* src, float* __restrict out, int width, int taps, std::size_t stride) {
    for (int x = 0; x < width; ++x) out[x] = src[x];
    for (int i = 1; i < taps; ++i) {
        const float* s = src + std::size_t(i) * stride;
        for (int x = 0; x < width; ++x) out[x] += s[x];
    }
}

NEGDEV_VECTOR_CLONES void squareInPlace(float* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) v[i] *= v[i];
}

// Turns window sums of values and of their squares into a line a * v + b per position, overwriting
// both inputs. norm is 1 over the number of values summed.
NEGDEV_VECTOR_CLONES void guidedCoefficients(float* __restrict sumToA, float* __restrict sumSqToB, float norm,
                                             float eps, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float m = sumToA[i] * norm;
        // Rounding can push the variance of a flat window slightly below 0.
        const float var = std::max(0.0f, sumSqToB[i] * norm - m * m);
        // eps must be positive, or a flat window divides 0 by 0. With mean 0.5, mean square 0.26
        // and eps 0.01, the variance is 0.01, a is 0.5 and b is 0.25.
        const float a = var / (var + eps);
        sumToA[i] = a;
        sumSqToB[i] = (1 - a) * m;
    }
}

NEGDEV_VECTOR_CLONES void guidedResult(const float* sumA, const float* sumB, float norm, float* __restrict guide,
                                       std::size_t n) {
    // Where the averaged a is near 1 the value is kept; near 0 it becomes the local mean.
    for (std::size_t i = 0; i < n; ++i) guide[i] = (sumA[i] * norm) * guide[i] + sumB[i] * norm;
}

NEGDEV_VECTOR_CLONES void blendToward(float* __restrict v, const float* sum, float norm, float amount, std::size_t n) {
    // Amount 0 changes nothing and 1 gives the window mean; 0.2 with mean 0.4 and amount 0.5
    // becomes 0.3.
    for (std::size_t i = 0; i < n; ++i) v[i] += amount * (sum[i] * norm - v[i]);
}

}  // namespace negdev::kernels

namespace negdev::kernels {
namespace {
inline int clip16(int v) { return std::min(std::max(v, 0), 65535); }
}  // namespace

NEGDEV_VECTOR_CLONES void scaleMosaicRow(const std::uint16_t* src, int* dst, int width, const unsigned (&black)[2],
                                         const float (&scale)[2]) {
    const int b0 = int(black[0]), b1 = int(black[1]);
    const float s0 = scale[0], s1 = scale[1];
    int x = 0;
    for (; x + 1 < width; x += 2) {
        // Values below black become 0 before scaling, and the product is truncated: 1000 with
        // black 200 and scale 2 gives 1600.
        dst[x] = clip16(int(float(std::max(int(src[x]) - b0, 0)) * s0));
        dst[x + 1] = clip16(int(float(std::max(int(src[x + 1]) - b1, 0)) * s1));
    }
    // An odd width ends on an even column, which takes the first black level and scale.
    if (x < width) dst[x] = clip16(int(float(std::max(int(src[x]) - b0, 0)) * s0));
}

NEGDEV_VECTOR_CLONES unsigned largestAboveBlack(const std::uint16_t* src, int width, const unsigned (&black)[2]) {
    const int b0 = int(black[0]), b1 = int(black[1]);
    // Starting at 0 makes a row entirely at or below black return 0, so the unsigned result cannot
    // wrap.
    int m0 = 0, m1 = 0;
    int x = 0;
    for (; x + 1 < width; x += 2) {
        m0 = std::max(m0, int(src[x]) - b0);
        m1 = std::max(m1, int(src[x + 1]) - b1);
    }
    if (x < width) m0 = std::max(m0, int(src[x]) - b0);
    return unsigned(std::max(m0, m1));
}

// Each formula is worked out at every column and the column's own kept, so
// that the loops have no branches.
NEGDEV_VECTOR_CLONES void greenRow(const int* p, std::ptrdiff_t W, int* __restrict green, int parity, int from, int to,
                                   bool ppg) {
    // The plain variant averages the four direct neighbours, so it needs a margin of one row and
    // column.
    if (!ppg) {
        for (int x = from; x < to; ++x) {
            const int v = (p[x - 1] + p[x + 1] + p[x - W] + p[x + W]) / 4;
            green[x] = (x & 1) == parity ? v : p[x];
        }
        return;
    }
    // This variant reads three samples in every direction, so from and to must leave three columns
    // free and p needs three rows above and below, W apart.
    for (int x = from; x < to; ++x) {
        const int c = p[x];
        const int l1 = p[x - 1], r1 = p[x + 1], l2 = p[x - 2], r2 = p[x + 2], l3 = p[x - 3], r3 = p[x + 3];
        const int u1 = p[x - W], d1 = p[x + W], u2 = p[x - 2 * W], d2 = p[x + 2 * W], u3 = p[x - 3 * W],
                  d3 = p[x + 3 * W];
        // Four times the estimate: the mean of the two neighbours, corrected by how the site's own
        // colour bends. With l1 = 100, r1 = 120, c = 80 and l2 = r2 = 70, it is 460, which gives
        // 115.
        const int guessH = (l1 + c + r1) * 2 - l2 - r2;
        const int diffH =
            (std::abs(l2 - c) + std::abs(r2 - c) + std::abs(l1 - r1)) * 3 + (std::abs(r3 - r1) + std::abs(l3 - l1)) * 2;
        const int guessV = (u1 + c + d1) * 2 - u2 - d2;
        const int diffV =
            (std::abs(u2 - c) + std::abs(d2 - c) + std::abs(u1 - d1)) * 3 + (std::abs(d3 - d1) + std::abs(u3 - u1)) * 2;
        // The direction with less change wins, so that the estimate runs along an edge and not
        // across it; a tie goes to horizontal.
        const bool vertical = diffH > diffV;
        const int guess = (vertical ? guessV : guessH) >> 2;
        const int a = vertical ? d1 : r1, b = vertical ? u1 : l1;
        const int lo = std::min(a, b), hi = std::max(a, b);
        // Holding the guess between the two neighbours stops overshoot: between 100 and 120, a
        // guess of 130 becomes 120.
        const int v = std::min(std::max(guess, lo), hi);
        green[x] = (x & 1) == parity ? v : c;
    }
}

NEGDEV_VECTOR_CLONES void redBlueRow(const int* cu, const int* cm, const int* cd, const int* gu, const int* gm,
                                     const int* gd, int parity, int from, int to, bool ppg, int* __restrict horizontal,
                                     int* __restrict vertical) {
    if (!ppg) {
        for (int x = from; x < to; ++x) {
            // Columns of this parity hold a red or blue sample: it is kept in `horizontal`, and
            // the other colour comes from the diagonals. The remaining columns take one colour
            // from the sides and the other from above and below.
            const bool own = (x & 1) == parity;
            const int h = (cm[x - 1] + cm[x + 1]) / 2, v = (cu[x] + cd[x]) / 2;
            const int d = (cu[x - 1] + cu[x + 1] + cd[x - 1] + cd[x + 1]) / 4;
            horizontal[x] = own ? cm[x] : h;
            vertical[x] = own ? d : v;
        }
        return;
    }
    // The outputs never overlap the rows read.
#pragma GCC ivdep
    for (int x = from; x < to; ++x) {
        const bool own = (x & 1) == parity;
        const int g0 = gm[x];
        // Interpolates the colour's difference from green, so gu, gm and gd must already be filled
        // in. Sides 100 and 120 with greens 90 and 110 around g0 = 105 give (220 + 210 - 200) / 2
        // = 115.
        const int h = clip16((cm[x - 1] + cm[x + 1] + 2 * g0 - gm[x - 1] - gm[x + 1]) >> 1);
        const int v = clip16((cu[x] + cd[x] + 2 * g0 - gu[x] - gd[x]) >> 1);
        // The other colour of a red or blue site lies on the diagonals.
        const int d0 = std::abs(cu[x - 1] - cd[x + 1]) + std::abs(gu[x - 1] - g0) + std::abs(gd[x + 1] - g0);
        const int d1 = std::abs(cu[x + 1] - cd[x - 1]) + std::abs(gu[x + 1] - g0) + std::abs(gd[x - 1] - g0);
        // e0 and e1 are each twice the estimate along one diagonal, which the shifts below undo.
        const int e0 = cu[x - 1] + cd[x + 1] + 2 * g0 - gu[x - 1] - gd[x + 1];
        const int e1 = cu[x + 1] + cd[x - 1] + 2 * g0 - gu[x + 1] - gd[x - 1];
        // The diagonal with the smaller difference is used; on a tie both are averaged, hence the
        // shift by 2.
        const int d = d0 != d1 ? clip16((d0 > d1 ? e1 : e0) >> 1) : clip16((e0 + e1) >> 2);
        horizontal[x] = own ? cm[x] : h;
        vertical[x] = own ? d : v;
    }
}

NEGDEV_VECTOR_CLONES void cameraToSamples(const int* r, const int* g, const int* b, const float (&m)[9],
                                          std::uint16_t* __restrict out, int width) {
    for (int x = 0; x < width; ++x) {
        const float cr = float(r[x]), cg = float(g[x]), cb = float(b[x]);
        // The sum is truncated, not rounded, and becomes an int before clipping, so it must fit
        // one.
        out[3 * x] = std::uint16_t(clip16(int(m[0] * cr + m[1] * cg + m[2] * cb)));
        out[3 * x + 1] = std::uint16_t(clip16(int(m[3] * cr + m[4] * cg + m[5] * cb)));
        out[3 * x + 2] = std::uint16_t(clip16(int(m[6] * cr + m[7] * cg + m[8] * cb)));
    }
}

}  // namespace negdev::kernels
