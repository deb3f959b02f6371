// Still-image decoding behind a small interface: the first image of a file,
// pixels as stored (no orientation applied), scaled and colour-converted once
// into premultiplied B, G, R, A memory in the working colour space.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "color_space.hpp"

namespace duoreel {

struct RectD {
    double x = 0, y = 0, width = 0, height = 0;
};

// 32-bit native-endian premultiplied ARGB words: B, G, R, A in memory.
struct Bitmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // width * height, rows packed
    int stride() const { return width * 4; }
    bool empty() const { return width == 0 || height == 0; }
};

// A part of a scaled picture and the frame rectangle it covers (which may be a
// fraction of a pixel off the bitmap's own size; the drawer scales it there).
struct PlacedBitmap {
    Bitmap bitmap;
    RectD placement;
};

class SourceImage {
  public:
    virtual ~SourceImage() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // Scales the whole picture to `target` (frame coordinates, fractional) and
    // returns only what falls inside the window 0..windowWidth x 0..windowHeight
    // (plus a small margin), so a picture scaled far past the frame costs no
    // more than the frame. Call once per image. Throws ComparisonVideoError
    // ::image with the file name when the pixels cannot be decoded.
    virtual PlacedBitmap render(const RectD& target, int windowWidth, int windowHeight,
                                const WorkingColorSpace& space) = 0;
};

// Opens the first image of the file; throws ComparisonVideoError::image with
// the file name when it cannot be opened or holds no decodable image.
std::unique_ptr<SourceImage> loadImage(const std::string& path);

}  // namespace duoreel
