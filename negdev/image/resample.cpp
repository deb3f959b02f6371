#include "image/resample.hpp"

#include "image/parallel.hpp"
#include "image/pixel_kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace negdev {
namespace {

constexpr double kLanczosLobes = 3;

double lanczos(double x) {
    x = std::abs(x);
    if (x < 1e-9) return 1;
    if (x >= kLanczosLobes) return 0;
    const double px = M_PI * x;
    return kLanczosLobes * std::sin(px) * std::sin(px / kLanczosLobes) / (px * px);
}

// The taps of a Lanczos-3 resampling along one axis: for each output pixel,
// `taps` source indices (edges repeated) and weights that sum to one. When
// shrinking, the kernel widens by the reduction so that it also filters.
struct AxisTaps {
    int taps = 0;
    std::vector<int> first;  // each output's first source index, before clamping
    std::vector<int> index;
    std::vector<float> weight;

    AxisTaps(int in, int out) {
        const double scale = double(out) / in;
        const double stretch = scale < 1 ? 1 / scale : 1;
        const double support = kLanczosLobes * stretch;
        taps = int(std::ceil(2 * support)) + 1;
        first.resize(std::size_t(out));
        index.resize(std::size_t(out) * std::size_t(taps));
        weight.resize(index.size());
        std::vector<double> w(static_cast<std::size_t>(taps));
        for (int i = 0; i < out; ++i) {
            const double centre = (i + 0.5) / scale - 0.5;
            const int first = int(std::floor(centre - support)) + 1;
            this->first[std::size_t(i)] = first;
            double sum = 0;
            for (int t = 0; t < taps; ++t) {
                w[std::size_t(t)] = lanczos((first + t - centre) / stretch);
                sum += w[std::size_t(t)];
            }
            for (int t = 0; t < taps; ++t) {
                const std::size_t k = std::size_t(i) * std::size_t(taps) + std::size_t(t);
                index[k] = std::clamp(first + t, 0, in - 1);
                weight[k] = float(sum != 0 ? w[std::size_t(t)] / sum : (t == 0));
            }
        }
    }
    const int* indices(int i) const { return index.data() + std::size_t(i) * std::size_t(taps); }
    const float* weights(int i) const { return weight.data() + std::size_t(i) * std::size_t(taps); }
};

// One output row across from the padded, vertically resampled row: each
// pixel's three channels as one vector.
void resampleAcrossBaseline(const float* column, const AxisTaps& across, std::uint16_t* dst, int from, int width) {
    for (int x = from; x < width; ++x) {
        const float* src = column + 3 * std::ptrdiff_t(across.first[std::size_t(x)]);
        const float* colWeights = across.weights(x);
        __m128 acc = _mm_setzero_ps();
        for (int t = 0; t < across.taps; ++t)
            acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(colWeights[t]), _mm_loadu_ps(src + 3 * t)));
        // As roundedSample16: v + 0.5 clamped to 0..65535 (NaN to 0), truncated.
        acc = _mm_min_ps(_mm_max_ps(_mm_add_ps(acc, _mm_set1_ps(0.5f)), _mm_setzero_ps()), _mm_set1_ps(65535.0f));
        alignas(16) std::int32_t rgb[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(rgb), _mm_cvttps_epi32(acc));
        dst[3 * x] = std::uint16_t(rgb[0]);
        dst[3 * x + 1] = std::uint16_t(rgb[1]);
        dst[3 * x + 2] = std::uint16_t(rgb[2]);
    }
}

// The weights of two neighbouring output pixels side by side, each
// repeated over a half of an eight-float vector, for the AVX2 pass.
std::vector<float> pairedWeights(const AxisTaps& across, int width) {
    std::vector<float> w(std::size_t(width / 2) * std::size_t(across.taps) * 8);
    for (int p = 0; p < width / 2; ++p)
        for (int t = 0; t < across.taps; ++t)
            for (int k = 0; k < 8; ++k)
                w[(std::size_t(p) * std::size_t(across.taps) + std::size_t(t)) * 8 + std::size_t(k)] =
                    across.weights(2 * p + k / 4)[t];
    return w;
}

// Two output pixels per vector; the same products and sums in the same
// order as the baseline pass, so the same samples.
__attribute__((target("avx2"))) void resampleAcrossAvx2(const float* column, const AxisTaps& across, const float* pairs,
                                                        std::uint16_t* dst, int width) {
    const int taps = across.taps;
    int x = 0;
    for (; x + 2 <= width; x += 2) {
        const float* a = column + 3 * std::ptrdiff_t(across.first[std::size_t(x)]);
        const float* b = column + 3 * std::ptrdiff_t(across.first[std::size_t(x) + 1]);
        const float* w = pairs + std::size_t(x / 2) * std::size_t(taps) * 8;
        __m256 acc = _mm256_setzero_ps();
        for (int t = 0; t < taps; ++t)
            acc =
                _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(w + 8 * t), _mm256_loadu2_m128(b + 3 * t, a + 3 * t)));
        acc = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(acc, _mm256_set1_ps(0.5f)), _mm256_setzero_ps()),
                            _mm256_set1_ps(65535.0f));
        alignas(32) std::int32_t rgb[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(rgb), _mm256_cvttps_epi32(acc));
        dst[3 * x] = std::uint16_t(rgb[0]);
        dst[3 * x + 1] = std::uint16_t(rgb[1]);
        dst[3 * x + 2] = std::uint16_t(rgb[2]);
        dst[3 * x + 3] = std::uint16_t(rgb[4]);
        dst[3 * x + 4] = std::uint16_t(rgb[5]);
        dst[3 * x + 5] = std::uint16_t(rgb[6]);
    }
    resampleAcrossBaseline(column, across, dst, x, width);
}

void resampleAcross(const float* column, const AxisTaps& across, const std::vector<float>& pairs, std::uint16_t* dst,
                    int width) {
    if (!pairs.empty()) resampleAcrossAvx2(column, across, pairs.data(), dst, width);
    else resampleAcrossBaseline(column, across, dst, 0, width);
}

}  // namespace

std::shared_ptr<PixelPlane> resampledPlane(const PixelPlane& plane, int width, int height) {
    if (width < 1 || height < 1 || plane.width < 1 || plane.height < 1)
        throw std::invalid_argument("resampling needs at least one pixel");
    if (width == plane.width && height == plane.height) {
        auto out = std::make_shared<PixelPlane>(width, height);
        out->rgb = plane.rgb;
        return out;
    }
    const std::size_t values = std::size_t(plane.width) * 3;
    return resampledRows(
        plane.width, plane.height,
        [&]() -> RowReader { return [&](int y, float* rgb) { kernels::floatFromSamples(plane.row(y), rgb, values); }; },
        width, height);
}

std::shared_ptr<PixelPlane> resampledRows(int sourceWidth, int sourceHeight, const RowReaderFactory& rows, int width,
                                          int height) {
    if (width < 1 || height < 1 || sourceWidth < 1 || sourceHeight < 1)
        throw std::invalid_argument("resampling needs at least one pixel");
    auto out = std::make_shared<PixelPlane>(width, height);
    const AxisTaps across(sourceWidth, width), down(sourceHeight, height);
    const std::size_t sourceValues = std::size_t(sourceWidth) * 3;
    // Down first, on whole source rows (contiguous, so it vectorises), then
    // across on one row per output row: across is the costlier pass, and it
    // then runs on the fewer rows. Each worker's output rows are consecutive,
    // so the source rows they read move forward: the last few are kept as
    // floats. Across, the three channels of a pixel are one vector, and the
    // row is padded with copies of its edge pixels so that every tap reads
    // consecutive pixels.
    const int pad = across.taps + 1;
    static const bool avx2 = __builtin_cpu_supports("avx2");
    const std::vector<float> pairs = avx2 ? pairedWeights(across, width) : std::vector<float>{};
    parallelFor(height, [&](int y0, int y1) {
        const int slots = down.taps + 1;
        std::vector<float> ring(std::size_t(slots) * sourceValues);
        std::vector<int> held(std::size_t(slots), -1);
        const RowReader read = rows();
        auto sourceRow = [&](int s) {
            float* row = ring.data() + std::size_t(s % slots) * sourceValues;
            if (held[std::size_t(s % slots)] != s) {
                read(s, row);
                held[std::size_t(s % slots)] = s;
            }
            return row;
        };
        // One float more than the padded row holds: the last pixel's vector reads it.
        std::vector<float> padded(std::size_t(sourceWidth + 2 * pad) * 3 + 1, 0.0f);
        float* column = padded.data() + 3 * std::size_t(pad);
        for (int y = y0; y < y1; ++y) {
            const int* rows = down.indices(y);
            const float* rowWeights = down.weights(y);
            std::fill(column, column + sourceValues, 0.0f);
            for (int t = 0; t < down.taps; ++t)
                kernels::addScaled(column, sourceRow(rows[t]), rowWeights[t], sourceValues);
            for (int k = 0; k < pad; ++k) {
                std::copy_n(column, 3, padded.data() + 3 * std::size_t(k));
                std::copy_n(column + sourceValues - 3, 3, column + sourceValues + 3 * std::size_t(k));
            }
            resampleAcross(column, across, pairs, out->row(y), width);
        }
    });
    return out;
}

Image scaledImage(const Image& image, double scale) {
    const double w = image.extent().width * scale;
    const double h = image.extent().height * scale;
    const int pw = std::max(1, int(std::floor(w)));
    const int ph = std::max(1, int(std::floor(h)));
    std::shared_ptr<const PixelPlane> source = image.plane();
    if (image.extent().x != image.originX() || image.extent().y != image.originY() || image.width() != source->width ||
        image.height() != source->height) {
        auto copy = std::make_shared<PixelPlane>(image.width(), image.height());
        for (int y = 0; y < image.height(); ++y)
            std::memcpy(copy->row(y), image.row(y), std::size_t(image.width()) * 3 * sizeof(std::uint16_t));
        source = copy;
    }
    auto plane = resampledPlane(*source, pw, ph);
    return Image(std::move(plane), Rect{image.extent().x * scale, image.extent().y * scale, w, h},
                 int(std::floor(image.extent().x * scale)), int(std::floor(image.extent().y * scale)));
}

}  // namespace negdev
