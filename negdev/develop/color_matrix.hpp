// The colour matrix a decode applies in linear light.
#pragma once

#include <array>

namespace negdev {

// A colour matrix applied to linear RGBA pixels: each output channel is its
// vector dotted with (r, g, b, a) plus the matching bias component.
struct LinearColorMatrix {
    std::array<double, 4> red{1, 0, 0, 0};
    std::array<double, 4> green{0, 1, 0, 0};
    std::array<double, 4> blue{0, 0, 1, 0};
    std::array<double, 4> alpha{0, 0, 0, 1};
    std::array<double, 4> bias{0, 0, 0, 0};
    bool operator==(const LinearColorMatrix&) const = default;
};

}  // namespace negdev
