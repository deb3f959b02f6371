// Raster noise reduction: an edge-preserving smoothing driven by a noise
// level (differences below it count as noise) and a sharpness amount.
#pragma once

#include "raster/raster_io_vips.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace negdev {

// 0.1 × the amount clamped to 0..1 (NaN counts as 1).
float noiseLevelForAmount(float amount);

struct NoiseReductionSettings {
    float noiseLevel = 0.0f;  // 0 .. 0.1, on gamma-encoded values in 0..1
    float sharpness = 0.0f;   // unsharp amount added back on edges
};

// Filters interleaved RGBA 16-bit pixels (alpha kept), width × height.
std::vector<std::uint16_t> reduceNoise(const std::vector<std::uint16_t>& rgba, int width, int height,
                                       const NoiseReductionSettings& settings);

// The image to filter: RAW files developed by LibRaw, other files read by
// libvips; upright 16-bit RGBA sRGB. Nothing when unreadable.
std::optional<Image16> readDenoiseSource(const std::filesystem::path& input);

// Reads `input` upright, filters it with 0.1 × amount, and writes a 16-bit
// RGBA sRGB TIFF of the same size to `output`.
void denoiseRaster(const std::filesystem::path& input, const std::filesystem::path& output, float amount);

}  // namespace negdev
