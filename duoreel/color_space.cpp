/*
 * Builds the table from 8-bit sRGB values to 8-bit BT.709 ones by decoding each to linear light
 * and encoding that with the BT.709 curve; 0 and 255 map to themselves.
 */
#include "color_space.hpp"

#include <cmath>

namespace duoreel {

namespace {

double srgbToLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

double linearToBT709(double l) { return l < 0.018 ? 4.5 * l : 1.099 * std::pow(l, 0.45) - 0.099; }

}  // namespace

std::optional<WorkingColorSpace> makeWorkingColorSpace() {
    WorkingColorSpace space;
    space.name = "ITU-R BT.709";
    for (int i = 0; i < 256; ++i) {
        double v = linearToBT709(srgbToLinear(i / 255.0));
        space.fromSRGB[i] = static_cast<std::uint8_t>(std::lround(std::fmin(1.0, std::fmax(0.0, v)) * 255.0));
    }
    return space;
}

}  // namespace duoreel
