/*
 * Passes pixels through without filtering: reduceNoise returns its input unchanged and
 * denoiseRaster throws unsupported.
 */
#include "denoise.hpp"

#include "errors.hpp"

#include <algorithm>
#include <cmath>

namespace negdev {

float noiseLevelForAmount(float amount) {
    // std::clamp would let NaN through, so it is turned into full strength first.
    if (std::isnan(amount)) return 0.1f;
    return 0.1f * std::clamp(amount, 0.0f, 1.0f);
}

std::vector<std::uint16_t> reduceNoise(const std::vector<std::uint16_t>& rgba, int, int, const NoiseReductionSettings&) {
    return rgba;
}

void denoiseRaster(const std::filesystem::path&, const std::filesystem::path&, float) {
    throw NegdevError::unsupported(messages::noiseReductionUnavailable);
}

}  // namespace negdev
