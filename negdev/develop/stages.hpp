// The rendering stages our RAW decoder runs after demosaicing, on linear
// light (extended linear sRGB, 65535 = 1.0). Each is a documented filter:
// - noise reduction works on square-root encoded values (where photon noise
//   is about level-independent): luminance through a self-guided filter (He,
//   Sun and Tang's guided filter with the image as its own guide; the
//   amount sets the variance below which detail counts as noise), colour by
//   blending the two colour-difference planes toward a box-filtered copy;
// - the local tone map divides by a coarse, blurred luminance raised to a
//   power (a base/detail split on a 32-pixel grid);
// - the linear-space colour matrix (the base characteristics profile);
// - boost blends in a rational base tone curve x(1 + k)/(x + k), k = 2, which
//   lifts the midtones and rolls off the highlights;
// - contrast is an S-curve (smoothstep) on gamma-2.2 encoded luminance;
// - detail and sharpness are unsharp masks on square-root luminance, radius
//   2.5 and 0.8 pixels at full scale.
// Luminance changes are applied as a ratio to R, G and B, so hue is kept.
#pragma once

#include "develop/color_matrix.hpp"
#include "image/image.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace negdev {

struct StageSettings {
    float boost = 0;
    float localToneMap = 0;
    float contrast = 0;
    float detail = 0;
    float sharpness = 0;
    float luminanceNoiseReduction = 0;
    float colorNoiseReduction = 0;
    std::optional<LinearColorMatrix> colorMatrix;
    bool operator==(const StageSettings&) const = default;
};

// Runs every stage whose amount is not zero, in the order above. `scale` is
// the plane's scale relative to the full-resolution image (radii follow it).
void applyStages(PixelPlane& plane, const StageSettings& settings, double scale);

// A sample value rounded to the nearest 16-bit step and clamped to 0..65535,
// without branches so that the loops around it vectorise; NaN gives 0
// (std::max keeps its first argument when the comparison fails).
inline std::uint16_t roundedSample16(float v) { return std::uint16_t(std::min(std::max(0.0f, v + 0.5f), 65535.0f)); }

}  // namespace negdev
