// The export kernels: pure per-pixel functions in 32-bit floats, evaluated
// exactly as written (this module is compiled with -ffp-contract=off and
// without fast-math, so no multiply-add fusion or reassociation changes a bit).
// Nothing here knows about threads, files or the device that runs it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "parameter_block.hpp"

namespace finalpass::kernels {

struct float2 {
    float x, y;
};
struct float3 {
    float r, g, b;
};

inline float2 operator+(float2 a, float2 b) { return {a.x + b.x, a.y + b.y}; }
inline float2 operator-(float2 a, float2 b) { return {a.x - b.x, a.y - b.y}; }
inline float2 operator*(float2 a, float2 b) { return {a.x * b.x, a.y * b.y}; }
inline float2 operator/(float2 a, float2 b) { return {a.x / b.x, a.y / b.y}; }
inline float2 operator+(float2 a, float s) { return {a.x + s, a.y + s}; }
inline float2 operator-(float2 a, float s) { return {a.x - s, a.y - s}; }
inline float2 operator*(float2 a, float s) { return {a.x * s, a.y * s}; }
inline float2 operator/(float2 a, float s) { return {a.x / s, a.y / s}; }

inline float3 operator+(float3 a, float3 b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }
inline float3 operator-(float3 a, float3 b) { return {a.r - b.r, a.g - b.g, a.b - b.b}; }
inline float3 operator+(float3 a, float s) { return {a.r + s, a.g + s, a.b + s}; }
inline float3 operator-(float3 a, float s) { return {a.r - s, a.g - s, a.b - s}; }
inline float3 operator*(float3 a, float s) { return {a.r * s, a.g * s, a.b * s}; }
inline float3 operator+(float s, float3 a) { return {s + a.r, s + a.g, s + a.b}; }

// GPU-style clamp: a NaN comes out as the lower bound, so a degenerate
// parameter block can never push a position or grey level out of range.
inline float clampf(float v, float lo, float hi) {
    v = v > lo ? v : lo;
    return v < hi ? v : hi;
}
inline float2 clamp2(float2 v, float lo, float hi) { return {clampf(v.x, lo, hi), clampf(v.y, lo, hi)}; }
inline float3 clamp3(float3 v, float lo, float hi) {
    return {clampf(v.r, lo, hi), clampf(v.g, lo, hi), clampf(v.b, lo, hi)};
}
inline float maxf(float a, float b) { return a > b ? a : b; }
inline float minf(float a, float b) { return a < b ? a : b; }

// Float to integer conversion that saturates instead of being undefined for
// values out of range (NaN gives 0), as GPU conversions do.
inline int64_t toInt64(float v) {
    if (!(v == v)) return 0;
    if (v >= 9.2233715e18f) return std::numeric_limits<int64_t>::max();
    if (v <= -9.2233715e18f) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}
inline uint32_t toUint32(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

inline float luma(float3 c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }
inline float smoothstep01(float t) { return t * t * (3.0f - 2.0f * t); }
inline float max3(float3 c) { return maxf(maxf(c.r, c.g), c.b); }
inline float min3(float3 c) { return minf(minf(c.r, c.g), c.b); }

// Keys cubic convolution weight, a = -0.5 (Catmull-Rom).
inline float cubic(float d) {
    float x = std::fabs(d);
    if (x < 1.0f) return 1.5f * x * x * x - 2.5f * x * x + 1.0f;
    if (x < 2.0f) return -0.5f * x * x * x + 2.5f * x * x - 4.0f * x + 2.0f;
    return 0.0f;
}

// The working source as the kernels see it: interleaved 16-bit R, G, B.
struct Source {
    const uint16_t* samples;
    int64_t width;   // source width truncated to an integer
    int64_t height;  // source height truncated to an integer
};

inline Source makeSource(const uint16_t* samples, const float* p) {
    return {samples, toInt64(p[param::sourceWidth]), toInt64(p[param::sourceHeight])};
}

// Continuous source position of output pixel `xy`: the inverse of lens, crop,
// straighten, warp, flip and quarter-turn, in that order.
inline float2 sourcePosition(float2 xy, const float* p) {
    if (p[param::geometryMode] == 0.0f) {
        const float2 origin{p[param::affineOriginX], p[param::affineOriginY]};
        const float2 column{p[param::affineColumnX], p[param::affineColumnY]};
        const float2 row{p[param::affineRowX], p[param::affineRowY]};
        return origin + column * xy.x + row * xy.y;
    }
    const float2 rect{p[param::rectX], p[param::rectY]};
    const float2 size{p[param::rectWidth], p[param::rectHeight]};
    const float2 oriented{p[param::orientedWidth], p[param::orientedHeight]};
    const float2 cropOrigin{p[param::cropOriginX], p[param::cropOriginY]};
    const float2 cropSize{p[param::cropWidth], p[param::cropHeight]};

    float2 center = xy + 0.5f;
    if (p[param::lens] != 0.0f) {
        float2 mid = rect + size * 0.5f;
        float2 radius{maxf(1.0f, size.x * 0.5f), maxf(1.0f, size.y * 0.5f)};
        float2 n = ((center - mid) / radius) * p[param::lensScale];
        float r2 = n.x * n.x + n.y * n.y;
        float radial = 1.0f + p[param::lensR2] * r2 + p[param::lensR4] * (r2 * r2);
        center = mid + n * radial * radius;
    }

    float2 point = cropOrigin * oriented + ((center - rect) / size) * (cropSize * oriented) - 0.5f;

    {
        float2 mid = (oriented - 1.0f) * 0.5f;
        float2 d = (point - mid) / p[param::straightenScale];
        const float cosine = p[param::straightenCos], sine = p[param::straightenSin];
        point = mid + float2{d.x * cosine + d.y * sine, -d.x * sine + d.y * cosine};
    }

    if (p[param::warp] != 0.0f) {
        float2 uv = clamp2((point + 0.5f) / oriented, 0.0f, 1.0f);
        if (std::fabs(p[param::warpRadial]) > 0.0000001f) {
            float2 d = (uv - 0.5f) * 2.0f;
            float radial = (1.0f + p[param::warpRadial] * (d.x * d.x + d.y * d.y)) * p[param::warpRadialScale];
            uv = clamp2(float2{0.5f, 0.5f} + d * radial * 0.5f, 0.0f, 1.0f);
        }
        float u = uv.x, v = uv.y;
        float den = p[param::projectiveDu] * u + p[param::projectiveDv] * v + 1.0f;
        if (std::fabs(den) < 1e-12f) den = den < 0.0f ? -1e-12f : 1e-12f;
        const float pu = p[param::projectiveXu] * u + p[param::projectiveXv] * v + p[param::projectiveX1];
        const float pv = p[param::projectiveYu] * u + p[param::projectiveYv] * v + p[param::projectiveY1];
        uv = clamp2(float2{pu / den, pv / den}, 0.0f, 1.0f);
        point = uv * oriented - 0.5f;
    }

    if (p[param::flip] != 0.0f) point.x = oriented.x - 1.0f - point.x;

    const float W = p[param::sourceWidth], H = p[param::sourceHeight];
    if (p[param::quarterTurn] == 1.0f) return {point.y, H - 1.0f - point.x};
    if (p[param::quarterTurn] == 2.0f) return {W - 1.0f - point.x, H - 1.0f - point.y};
    if (p[param::quarterTurn] == 3.0f) return {W - 1.0f - point.y, point.x};
    return point;
}

inline bool outsideImage(float2 center, const float* p) {
    const float x0 = p[param::rectX], y0 = p[param::rectY];
    return center.x < x0 || center.y < y0 || center.x >= x0 + p[param::rectWidth] ||
           center.y >= y0 + p[param::rectHeight];
}

inline int64_t clampIndex(int64_t v, int64_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

// Colour of output pixel `xy` before any treatment: 4x4 bicubic sample of the
// source at the inverse-mapped position, channels in 0..255.
inline float3 rawAt(float2 xy, Source src, const float* p) {
    float2 center = xy + 0.5f;
    if (outsideImage(center, p)) return {p[param::fillGrey], p[param::fillGrey], p[param::fillGrey]};

    float2 pos = sourcePosition(xy, p);
    pos.x = clampf(pos.x, 0.0f, p[param::sourceWidth] - 1.0f);
    pos.y = clampf(pos.y, 0.0f, p[param::sourceHeight] - 1.0f);
    // pos is clamped to >= 0 (NaN included), where truncation is floor.
    const int64_t bx = toInt64(pos.x);
    const int64_t by = toInt64(pos.y);

    // The weights depend only on the offset, so each axis is evaluated once.
    float wx[4], wy[4];
    for (int k = 0; k < 4; ++k) {
        wx[k] = cubic(pos.x - static_cast<float>(bx + k - 1));
        wy[k] = cubic(pos.y - static_cast<float>(by + k - 1));
    }
    const int64_t maxX = src.width - 1, maxY = src.height - 1;
    int64_t tx[4];
    for (int k = 0; k < 4; ++k) tx[k] = clampIndex(bx + k - 1, maxX) * 3;

    // Red, green, blue and the weight total accumulate side by side in the
    // four lanes of one vector: each lane sees the same operations in the same
    // order as a separate sum would (the total's lane multiplies by 1).
    typedef float lanes __attribute__((vector_size(16)));
    typedef uint16_t samples4 __attribute__((vector_size(8)));
    // Four consecutive samples as floats; `at` + 3 must lie inside the source.
    auto load4 = [](const uint16_t* at) {
        samples4 s;
        std::memcpy(&s, at, sizeof s);
        return __builtin_convertvector(s, lanes);
    };
    const lanes one = {1.0f, 1.0f, 1.0f, 1.0f};
    lanes sum = {0.0f, 0.0f, 0.0f, 0.0f};
    if (bx >= 1 && bx + 2 <= maxX) {
        // The four columns are neighbours in memory: twelve samples, read as
        // four overlapping groups that never reach past the fourth pixel.
        for (int ky = 0; ky < 4; ++ky) {
            const uint16_t* row = src.samples + clampIndex(by + ky - 1, maxY) * src.width * 3 + tx[0];
            const lanes px[4] = {__builtin_shufflevector(load4(row), one, 0, 1, 2, 4),
                                 __builtin_shufflevector(load4(row + 3), one, 0, 1, 2, 4),
                                 __builtin_shufflevector(load4(row + 6), one, 0, 1, 2, 4),
                                 __builtin_shufflevector(load4(row + 8), one, 1, 2, 3, 4)};
            // A tap of weight 0 adds a zero, which changes no sum: no need to skip it.
            for (int kx = 0; kx < 4; ++kx) sum += px[kx] * (wy[ky] * wx[kx]);
        }
    } else {
        for (int ky = 0; ky < 4; ++ky) {
            const uint16_t* row = src.samples + clampIndex(by + ky - 1, maxY) * src.width * 3;
            for (int kx = 0; kx < 4; ++kx) {
                const float weight = wy[ky] * wx[kx];
                if (weight == 0.0f) continue;
                const uint16_t* px = row + tx[kx];
                const lanes v = {static_cast<float>(px[0]), static_cast<float>(px[1]), static_cast<float>(px[2]), 1.0f};
                sum += v * weight;
            }
        }
    }
    const float t = sum[3] == 0.0f ? 1.0f : sum[3];
    const float scale = 255.0f / 65535.0f / t;
    return clamp3(float3{sum[0] * scale, sum[1] * scale, sum[2] * scale}, 0.0f, 255.0f);
}

// Edge-aware sharpen (amount > 0) or soften (amount < 0) of one value against
// its four neighbours above, below, left and right.
inline float sharpen(float c, float n, float s, float w, float e, float amount) {
    float strength = minf(1.0f, std::fabs(amount) / 100.0f);
    if (amount < 0.0f) return c + ((c + n + s + w + e) / 5.0f - c) * strength;
    float range = maxf(maxf(maxf(maxf(c, n), s), w), e) - minf(minf(minf(minf(c, n), s), w), e);
    if (range <= 3.0f) return c;
    float detail = 4.0f * c - n - s - w - e;
    float magnitude = std::fabs(detail) - 2.5f;
    if (magnitude <= 0.0f) return c;
    float sign = detail > 0.0f ? 1.0f : (detail < 0.0f ? -1.0f : 0.0f);
    float delta = sign * magnitude * (0.4598f * strength) * minf(1.0f, (range - 3.0f) / 14.0f);
    float limit = 1.0f + 16.0f * strength;
    return clampf(c + clampf(delta, -limit, limit), 0.0f, 255.0f);
}

// Whether a channel is sharpened or softened, and the pop amount as 0 to 1.
inline bool sharpens(const float* p, param::Slot channel) { return std::fabs(p[channel]) > kAmountThreshold; }
inline float popAmount(const float* p) { return clampf(p[param::pop], 0.0f, 100.0f) / 100.0f; }
// True when colorAt looks at neighbours (sharpening or pop is on).
inline bool needsNeighbours(const float* p) {
    return sharpens(p, param::sharpenRed) || sharpens(p, param::sharpenGreen) || sharpens(p, param::sharpenBlue) ||
           popAmount(p) > kAmountThreshold;
}

// Treated colour of output pixel `xy`. `fetch(dx, dy)` yields the untreated
// colour at `xy` + (dx, dy); it must equal rawAt there (callers may serve it
// from samples already computed for the same position).
template <class Fetch>
inline float3 colorAtWith(float2 xy, const float* p, Fetch&& fetch) {
    const float3 c = fetch(0, 0);
    float3 out = c;
    const float pop = popAmount(p);
    if (!needsNeighbours(p)) return out;

    const float3 n = fetch(0, -1);
    const float3 s = fetch(0, 1);
    const float3 w = fetch(-1, 0);
    const float3 e = fetch(1, 0);

    if (sharpens(p, param::sharpenRed)) out.r = sharpen(c.r, n.r, s.r, w.r, e.r, p[param::sharpenRed]);
    if (sharpens(p, param::sharpenGreen)) out.g = sharpen(c.g, n.g, s.g, w.g, e.g, p[param::sharpenGreen]);
    if (sharpens(p, param::sharpenBlue)) out.b = sharpen(c.b, n.b, s.b, w.b, e.b, p[param::sharpenBlue]);

    if (pop <= kAmountThreshold) return out;

    // Local contrast on luma, protected towards black and white.
    const float3 fine = (n + s + w + e) * 0.25f;
    const float l = luma(out);
    const float fineLuma = luma(fine);
    float broad = fineLuma;
    const float cx = xy.x + 0.5f, cy = xy.y + 0.5f;
    const float x0 = p[param::rectX], y0 = p[param::rectY];
    const bool nearEdge = cx < x0 + 2.0f || cy < y0 + 2.0f || cx >= x0 + p[param::rectWidth] - 2.0f ||
                          cy >= y0 + p[param::rectHeight] - 2.0f;
    if (!nearEdge) {
        broad = luma((fetch(0, -2) + fetch(0, 2) + fetch(-2, 0) + fetch(2, 0)) * 0.25f);
    }
    const float protection = 0.16f + 0.84f * (1.0f - minf(1.0f, std::fabs(l - 127.5f) / 127.5f));
    const float fineDetail = l - fineLuma;
    const float edge = smoothstep01(clampf((std::fabs(fineDetail) - 1.25f) / 7.25f, 0.0f, 1.0f));
    const float micro = pop * (1.0f + 3.0f * pop * pop);
    const float drive = pop * (0.95f + 1.05f * pop);
    const float delta = clampf(
        (l - broad) * (0.44f * micro) * protection + fineDetail * (0.22f * micro) * edge * protection, -48.0f, 48.0f);
    out = clamp3(out + delta, 0.0f, 255.0f);

    // Colour separation against the neighbourhood's own colour cast.
    {
        const float base = luma(out);
        const float chroma = max3(out) - min3(out);
        const float confidence = smoothstep01(clampf((chroma - 4.0f) / 20.0f, 0.0f, 1.0f));
        const float k = 0.32f * drive * protection * confidence;
        out = out + ((out - base) - (fine - fineLuma)) * k;
        out = out + (base - luma(out));
    }

    // Saturation, spared for nearly grey and already strongly coloured pixels.
    const float base = luma(out);
    const float chroma = max3(out) - min3(out);
    const float chroma01 = clampf(chroma / 255.0f, 0.0f, 1.0f);
    const float low = smoothstep01(clampf((chroma01 - 0.025f) / 0.095f, 0.0f, 1.0f));
    const float high = smoothstep01(clampf((chroma01 - 0.72f) / 0.24f, 0.0f, 1.0f));
    const float factor = (1.0f + 0.06f * drive) * (1.0f + 0.42f * drive * low * (1.0f - high) * protection);
    return clamp3(base + (out - base) * factor, 0.0f, 255.0f);
}

inline float3 colorAt(float2 xy, Source src, const float* p) {
    return colorAtWith(xy, p, [&](int dx, int dy) {
        return rawAt(xy + float2{static_cast<float>(dx), static_cast<float>(dy)}, src, p);
    });
}

inline uint32_t idx(uint32_t r, uint32_t g, uint32_t b, uint32_t n) { return (r * n + g) * n + b; }

// Mono mix (trilinear in the n*n*n table) and tone curve (linear in m points)
// of one treated colour. Requires lut to hold n*n*n values (n >= 1) and m >= 2.
inline float monoTone(float3 rgb, const float* lut, const float* tone, uint32_t n, uint32_t m) {
    const float scale = static_cast<float>(n - 1) / 255.0f;
    const float qr = clampf(rgb.r, 0.0f, 255.0f) * scale;
    const float qg = clampf(rgb.g, 0.0f, 255.0f) * scale;
    const float qb = clampf(rgb.b, 0.0f, 255.0f) * scale;
    const uint32_t top = n - 1;
    // q never exceeds n - 1; the bound is kept anyway so no block can index past the table.
    auto lower = [top](float q) {  // q >= 0: truncation is floor
        uint32_t i = toUint32(q);
        return i < top ? i : top;
    };
    auto upper = [top](uint32_t i) { return i + 1 < top ? i + 1 : top; };
    const uint32_t lr = lower(qr), lg = lower(qg), lb = lower(qb);
    const uint32_t hr = upper(lr), hg = upper(lg), hb = upper(lb);
    const float fr = qr - static_cast<float>(lr), fg = qg - static_cast<float>(lg), fb = qb - static_cast<float>(lb);

    const float a = lut[idx(lr, lg, lb, n)], b = lut[idx(lr, lg, hb, n)];
    const float c = lut[idx(lr, hg, lb, n)], d = lut[idx(lr, hg, hb, n)];
    const float e = lut[idx(hr, lg, lb, n)], g = lut[idx(hr, lg, hb, n)];
    const float h = lut[idx(hr, hg, lb, n)], j = lut[idx(hr, hg, hb, n)];
    const float ab = a + (b - a) * fb, cd = c + (d - c) * fb;
    const float eg = e + (g - e) * fb, hj = h + (j - h) * fb;
    const float lo = ab + (cd - ab) * fg, hi = eg + (hj - eg) * fg;
    const float v = lo + (hi - lo) * fr;

    const float pos = clampf(v, 0.0f, 255.0f) * (static_cast<float>(m - 1) / 255.0f);
    uint32_t ti = toUint32(pos);  // pos >= 0: truncation is floor
    if (ti > m - 2) ti = m - 2;
    return clampf(tone[ti] + (tone[ti + 1] - tone[ti]) * (pos - static_cast<float>(ti)), 0.0f, 255.0f);
}

// Everything "baseMono" is bound to.
struct BaseMonoArgs {
    Source src;
    float* dst;
    const float* p;     // 46 floats
    const float* lut;   // sizes[0]^3 floats
    const float* tone;  // sizes[1] floats
    uint32_t n, m;      // the sizes block
};

// One invocation of "baseMono".
inline void baseMono(uint64_t id, const BaseMonoArgs& a) {
    const uint32_t width = toUint32(a.p[param::outputWidth]), height = toUint32(a.p[param::outputHeight]);
    if (width == 0 || id >= static_cast<uint64_t>(width) * height) return;
    const float2 xy{static_cast<float>(id % width), static_cast<float>(id / width)};
    a.dst[id] = monoTone(colorAt(xy, a.src, a.p), a.lut, a.tone, a.n, a.m);
}

// Everything "detailMono" is bound to.
struct DetailMonoArgs {
    const float* src;
    float* dst;
    const float* p;  // [width, height, mode, amount, radius]
};

// The band along each edge that a detail pass leaves as it is.
inline int64_t borderWidth(const DetailMonoArgs& a) {
    if (toInt64(a.p[detailParam::mode]) != 2) return 1;
    const int64_t radius = toInt64(a.p[detailParam::radius]);
    return radius > 1 ? radius : 1;
}

// Invocation `id` of "detailMono", at (x, y) = (id mod w, id div w) of a
// w x h image (callers walking rows pass x and y along).
inline void detailMonoAt(uint64_t id, int64_t x, int64_t y, int64_t w, int64_t h, const DetailMonoArgs& a) {
    const float c = a.src[id];
    a.dst[id] = c;
    const int64_t mode = toInt64(a.p[detailParam::mode]);
    const float amount = a.p[detailParam::amount];
    const int64_t r = borderWidth(a);
    if (x < r || y < r || r >= w - x || r >= h - y) return;
    auto at = [&](int64_t dx, int64_t dy) { return a.src[(y + dy) * w + (x + dx)]; };
    if (mode == 1) {
        float local =
            (at(-1, -1) + at(0, -1) + at(1, -1) + at(-1, 0) + at(1, 0) + at(-1, 1) + at(0, 1) + at(1, 1)) / 8.0f;
        float weight = 0.28f + 0.72f * (1.0f - minf(1.0f, std::fabs(c - 128.0f) / 128.0f));
        a.dst[id] = clampf(c + (c - local) * (amount / 100.0f * 0.44f) * weight, 0.0f, 255.0f);
    } else if (mode == 2) {
        float local = (at(-r, 0) + at(r, 0) + at(0, -r) + at(0, r) + 2.0f * c) / 6.0f;
        float weight = 0.35f + 0.65f * (1.0f - minf(1.0f, std::fabs(c - 128.0f) / 128.0f));
        a.dst[id] = clampf(c + (c - local) * (amount / 100.0f * 0.58f) * weight, 0.0f, 255.0f);
    } else {
        a.dst[id] = sharpen(c, at(0, -1), at(0, 1), at(-1, 0), at(1, 0), amount);
    }
}

// One invocation of "detailMono".
inline void detailMono(uint64_t id, const DetailMonoArgs& a) {
    const uint32_t w = toUint32(a.p[detailParam::width]), h = toUint32(a.p[detailParam::height]);
    if (w == 0 || id >= static_cast<uint64_t>(w) * h) return;
    detailMonoAt(id, static_cast<int64_t>(id % w), static_cast<int64_t>(id / w), w, h, a);
}

}  // namespace finalpass::kernels
