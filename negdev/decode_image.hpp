// The images of a decode: linear-light RGB pixels (extended linear sRGB
// primaries, 16 bits per channel, 65535 = 1.0) with an extent that places them
// on the plane. Cropping and moving only change the extent and the view;
// resampling makes new pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace negdev {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};

struct PixelPlane {
    int width = 0;
    int height = 0;
    std::vector<std::uint16_t> rgb;  // interleaved R, G, B; row-major

    PixelPlane() = default;
    PixelPlane(int w, int h) : width(w), height(h), rgb(std::size_t(w) * std::size_t(h) * 3) {}
    std::uint16_t* row(int y) { return rgb.data() + std::size_t(y) * std::size_t(width) * 3; }
    const std::uint16_t* row(int y) const { return rgb.data() + std::size_t(y) * std::size_t(width) * 3; }
};

class Image {
  public:
    Image() = default;
    // The whole plane at the origin.
    explicit Image(std::shared_ptr<const PixelPlane> plane);
    Image(std::shared_ptr<const PixelPlane> plane, Rect extent, int originX, int originY)
        : extent_(extent), plane_(std::move(plane)), originX_(originX), originY_(originY) {}

    const Rect& extent() const { return extent_; }
    const std::shared_ptr<const PixelPlane>& plane() const { return plane_; }
    // Plane pixel (i, j) covers [originX + i, originX + i + 1) × [originY + j, ...).
    int originX() const { return originX_; }
    int originY() const { return originY_; }

    // The rectangle must have whole-pixel edges inside the plane.
    Image cropped(int x, int y, int width, int height) const;
    Image translated(int dx, int dy) const;

    // Row `y` (0 at the extent's top) of an image whose extent has whole-pixel
    // edges, as a pointer to its first pixel.
    const std::uint16_t* row(int y) const;
    int width() const { return int(extent_.width); }
    int height() const { return int(extent_.height); }

  private:
    Rect extent_;
    std::shared_ptr<const PixelPlane> plane_;
    int originX_ = 0;
    int originY_ = 0;
};

// The image scaled by `scale` in both directions with a Lanczos filter (the
// high-quality downsample): the extent becomes exactly width × scale by
// height × scale and the pixels cover its whole-pixel part. The image must
// have whole-pixel edges at the origin.
Image scaledImage(const Image& image, double scale);

// Resamples a plane to exactly width × height with a Lanczos filter.
std::shared_ptr<PixelPlane> resampledPlane(const PixelPlane& plane, int width, int height);

}  // namespace negdev
