// The working colour space of the frames: ITU-R BT.709 RGB (the primaries and
// white of sRGB with the BT.709 transfer curve), so the tone values drawn into
// a frame are the ones the BT.709-tagged video carries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace duoreel {

struct WorkingColorSpace {
    std::string name;  // "ITU-R BT.709" or "sRGB"
    // 8-bit sRGB-encoded value -> 8-bit value in this space.
    std::array<std::uint8_t, 256> fromSRGB{};
};

// The curve is computed here, so BT.709 is always available; the optional
// keeps room for a space that cannot be made.
std::optional<WorkingColorSpace> makeWorkingColorSpace();

}  // namespace duoreel
