// The unpacked sensor image of an open LibRaw decoder as the mosaic our own
// development reads.
#pragma once

#include "develop/bayer_develop.hpp"

#include <libraw/libraw.h>

#include <optional>

namespace negdev {

// The mosaic after unpack, when our development serves the file: a 2 × 2
// colour-filter pattern with three colours and nothing LibRaw would have to
// reshape (rotated Fuji sensors, non-square pixels, per-row or per-column
// black data). None otherwise.
std::optional<BayerMosaic> bayerMosaic(const libraw_data_t& data);

// LibRaw's camera-to-sRGB matrix and orientation bits, for the rendering.
void takeColorAndOrientation(const libraw_data_t& data, BayerRendering& rendering);

}  // namespace negdev
