// Lanczos resampling of the images of a decode, from a plane or from rows
// made on demand.
#pragma once

#include "image/image.hpp"

#include <functional>
#include <memory>

namespace negdev {

// The image scaled by `scale` in both directions with a Lanczos filter (the
// high-quality downsample): the extent becomes exactly width × scale by
// height × scale and the pixels cover its whole-pixel part. The image must
// have whole-pixel edges at the origin.
Image scaledImage(const Image& image, double scale);

// Resamples a plane to exactly width × height with a Lanczos filter.
std::shared_ptr<PixelPlane> resampledPlane(const PixelPlane& plane, int width, int height);

// The source of a resampling given row by row instead of as a plane: each
// worker makes its own reader, which writes source row `y` as interleaved
// RGB floats (0..65535). A worker asks for its rows in increasing order
// (a row may be asked for again), so a reader can make them band by band.
using RowReader = std::function<void(int y, float* rgb)>;
using RowReaderFactory = std::function<RowReader()>;

// Resamples a sourceWidth × sourceHeight image read through `rows` to exactly
// width × height with the same filter as resampledPlane.
std::shared_ptr<PixelPlane> resampledRows(int sourceWidth, int sourceHeight, const RowReaderFactory& rows, int width,
                                          int height);

}  // namespace negdev
