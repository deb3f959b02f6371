// White balance as correlated colour temperature and tint, converted to and
// from a camera's channel multipliers through its XYZ-to-camera matrix and
// the CIE 1931 xy chromaticity, the way DNG processors do. The temperature
// comes from Robertson's method on the CIE 1960 uv diagram; the tint is the
// signed distance from the Planckian locus along the isotherm, scaled by
// -3000 (the usual ±150 scale; a larger tint renders toward magenta).
#pragma once

#include <array>
#include <optional>

namespace negdev {

struct Chromaticity {
    double x = 0, y = 0;
};

struct TemperatureTint {
    double temperature = 0;  // kelvin
    double tint = 0;
};

// Robertson's isotherm table covers 1667 K up to (but not including) infinity.
inline constexpr double kMinimumTemperature = 1e6 / 600.0;
inline constexpr double kMaximumTemperature = 1e6;

TemperatureTint temperatureTintFromChromaticity(Chromaticity xy);
Chromaticity chromaticityFromTemperatureTint(TemperatureTint tt);

using Matrix3 = std::array<double, 9>;  // row-major

class CameraWhiteBalance {
  public:
    // `xyzToCamera` maps XYZ to the camera's raw RGB; none when singular.
    static std::optional<CameraWhiteBalance> make(const Matrix3& xyzToCamera);

    // Multipliers (R, G, B; any common scale) that make a neutral surface
    // neutral, to temperature and tint. None for unusable multipliers.
    std::optional<TemperatureTint> fromMultipliers(const std::array<double, 3>& multipliers) const;
    // The multipliers for a temperature and tint, normalised to green 1.
    // None when the light has no usable camera response.
    std::optional<std::array<double, 3>> multipliersFor(TemperatureTint tt) const;

  private:
    Matrix3 xyzToCamera_{};
    Matrix3 cameraToXyz_{};
};

}  // namespace negdev
