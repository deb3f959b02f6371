// The base characteristics profile applied in linear space during a RAW
// decode: an identity colour matrix named after the camera.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace negdev {

using Vector4 = std::array<double, 4>;  // x, y, z, w

struct VXBaseCharacteristicsProfile {
    std::string identifier;
    std::string displayName;
    std::string calibrationState;
    std::string cameraMake;
    std::string cameraModel;
    Vector4 redVector{1, 0, 0, 0};
    Vector4 greenVector{0, 1, 0, 0};
    Vector4 blueVector{0, 0, 1, 0};
    Vector4 alphaVector{0, 0, 0, 1};
    Vector4 biasVector{0, 0, 0, 0};
};

VXBaseCharacteristicsProfile identityBaseCharacteristics(std::string_view make, std::string_view model);

// Lower-cased letters, marks and digits; every other run of characters
// becomes one "-", none at either end.
std::string profileSlug(std::string_view text);

// The colour matrix applied to one RGBA pixel: each output channel is its
// vector dotted with the pixel, plus the matching bias component.
std::array<double, 4> applyColorMatrix(const VXBaseCharacteristicsProfile& profile, const std::array<double, 4>& pixel);

}  // namespace negdev
