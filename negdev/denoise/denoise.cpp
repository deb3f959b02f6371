// Edge-preserving noise reduction. Each colour pixel becomes a weighted mean
// of its 5 × 5 neighbourhood: a spatial Gaussian times a range weight that
// falls off with the neighbour's colour distance, in units of the noise
// level. Differences well below the level (grain) are averaged away;
// differences well above it (edges, texture) keep their own value. Working on
// gamma-encoded values makes the level roughly perceptual, like the amount
// the host sets. Sharpness adds back that many times the difference between
// the result and its own Gaussian mean (0 leaves the result as it is).
#include "denoise/denoise.hpp"

#include "errors.hpp"
#include "raster/raster_io_vips.hpp"
#include "raster/raster_tiff.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace negdev {

namespace {

constexpr int kRadius = 2;
constexpr int kTaps = 2 * kRadius + 1;
constexpr double kSpatialSigma = 1.5;
constexpr int kRangeTable = 4096;    // range weights by squared distance / (3 × level²)
constexpr double kRangeLimit = 9.0;  // beyond 3 levels the weight is taken as 0

std::array<float, kTaps * kTaps> spatialWeights() {
    std::array<float, kTaps * kTaps> w{};
    for (int dy = -kRadius; dy <= kRadius; ++dy) {
        for (int dx = -kRadius; dx <= kRadius; ++dx) {
            w[(dy + kRadius) * kTaps + dx + kRadius] =
                static_cast<float>(std::exp(-(dx * dx + dy * dy) / (2 * kSpatialSigma * kSpatialSigma)));
        }
    }
    return w;
}

}  // namespace

float noiseLevelForAmount(float amount) {
    if (std::isnan(amount)) return 0.1f;
    return 0.1f * std::clamp(amount, 0.0f, 1.0f);
}

std::vector<std::uint16_t> reduceNoise(const std::vector<std::uint16_t>& rgba, int width, int height,
                                       const NoiseReductionSettings& settings) {
    std::vector<std::uint16_t> out = rgba;
    if (width < 1 || height < 1) return out;
    const auto spatial = spatialWeights();
    const float level = settings.noiseLevel;
    const std::size_t stride = static_cast<std::size_t>(width) * 4;

    if (level > 0) {
        std::array<float, kRangeTable + 1> range{};
        for (int i = 0; i <= kRangeTable; ++i) {
            const double t = kRangeLimit * i / kRangeTable;  // squared distance in level units
            range[i] = i == kRangeTable ? 0.0f : static_cast<float>(std::exp(-0.5 * t));
        }
        // Mean squared channel difference, in units of level², indexes the table.
        const float toIndex =
            static_cast<float>(kRangeTable / kRangeLimit) / (3.0f * level * level * 65535.0f * 65535.0f);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::uint16_t* p = &rgba[y * stride + static_cast<std::size_t>(x) * 4];
                float sum[3] = {0, 0, 0};
                float total = 0;
                for (int dy = -kRadius; dy <= kRadius; ++dy) {
                    const int yy = std::clamp(y + dy, 0, height - 1);
                    for (int dx = -kRadius; dx <= kRadius; ++dx) {
                        const int xx = std::clamp(x + dx, 0, width - 1);
                        const std::uint16_t* q = &rgba[yy * stride + static_cast<std::size_t>(xx) * 4];
                        const float dr = static_cast<float>(q[0]) - p[0];
                        const float dg = static_cast<float>(q[1]) - p[1];
                        const float db = static_cast<float>(q[2]) - p[2];
                        const float index = (dr * dr + dg * dg + db * db) * toIndex;
                        if (index >= kRangeTable) continue;
                        const float w = spatial[(dy + kRadius) * kTaps + dx + kRadius] * range[static_cast<int>(index)];
                        sum[0] += w * q[0];
                        sum[1] += w * q[1];
                        sum[2] += w * q[2];
                        total += w;
                    }
                }
                std::uint16_t* o = &out[y * stride + static_cast<std::size_t>(x) * 4];
                // The centre always counts fully, so total > 0.
                for (int c = 0; c < 3; ++c) {
                    o[c] = static_cast<std::uint16_t>(std::clamp(sum[c] / total + 0.5f, 0.0f, 65535.0f));
                }
            }
        }
    }

    if (settings.sharpness != 0) {
        const std::vector<std::uint16_t> base = out;
        float spatialTotal = 0;
        for (float w : spatial) spatialTotal += w;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                float mean[3] = {0, 0, 0};
                for (int dy = -kRadius; dy <= kRadius; ++dy) {
                    const int yy = std::clamp(y + dy, 0, height - 1);
                    for (int dx = -kRadius; dx <= kRadius; ++dx) {
                        const int xx = std::clamp(x + dx, 0, width - 1);
                        const std::uint16_t* q = &base[yy * stride + static_cast<std::size_t>(xx) * 4];
                        const float w = spatial[(dy + kRadius) * kTaps + dx + kRadius];
                        for (int c = 0; c < 3; ++c) mean[c] += w * q[c];
                    }
                }
                const std::size_t at = y * stride + static_cast<std::size_t>(x) * 4;
                for (int c = 0; c < 3; ++c) {
                    const float v = base[at + c] + settings.sharpness * (base[at + c] - mean[c] / spatialTotal);
                    out[at + c] = static_cast<std::uint16_t>(std::clamp(v + 0.5f, 0.0f, 65535.0f));
                }
            }
        }
    }
    return out;
}

void denoiseRaster(const std::filesystem::path& input, const std::filesystem::path& output, float amount) {
    auto image = readDenoiseSource(input);
    if (!image || image->width < 1 || image->height < 1) {
        throw NegdevError::unsupported(messages::noiseReductionUnavailable);
    }
    NoiseReductionSettings settings;
    settings.noiseLevel = noiseLevelForAmount(amount);
    settings.sharpness = 0.0f;
    // The filter reads only inside the image (edges are clamped), so its
    // result already has the input's extent.
    const auto filtered = reduceNoise(image->rgba, image->width, image->height, settings);
    if (filtered.size() != image->rgba.size()) throw NegdevError::output(messages::noiseReductionFailed);
    writeRgba16SrgbTiff(output, image->width, image->height, filtered);
}

}  // namespace negdev
