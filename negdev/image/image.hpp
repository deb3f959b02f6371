// The images of a decode: linear-light RGB pixels (extended linear sRGB
// primaries, 16 bits per channel, 65535 = 1.0) with an extent that places them
// on the plane. An image may be a recipe whose pixels are rendered the first
// time they are needed, so that taking a decoder's full-size output to learn
// its extent costs nothing. Cropping and moving only change the extent and
// the view; resampling makes new pixels.
#pragma once

#include "image/large_plane.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace negdev {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};

struct PixelPlane {
    int width = 0;
    int height = 0;
    std::vector<std::uint16_t, UninitializedAllocator<std::uint16_t>> rgb;  // interleaved R, G, B; row-major

    PixelPlane() = default;
    PixelPlane(int w, int h) : width(w), height(h), rgb(std::size_t(w) * std::size_t(h) * 3) {}
    std::uint16_t* row(int y) { return rgb.data() + std::size_t(y) * std::size_t(width) * 3; }
    const std::uint16_t* row(int y) const { return rgb.data() + std::size_t(y) * std::size_t(width) * 3; }
};

// Pixels rendered on first use and then kept. The render function throws
// when the pixels cannot be made.
class PixelSource {
  public:
    using Render = std::function<std::shared_ptr<const PixelPlane>()>;
    explicit PixelSource(std::shared_ptr<const PixelPlane> plane) : plane_(std::move(plane)) {}
    explicit PixelSource(Render render) : render_(std::move(render)) {}
    const std::shared_ptr<const PixelPlane>& plane();

  private:
    std::mutex mutex_;
    Render render_;
    std::shared_ptr<const PixelPlane> plane_;
};

class Image {
  public:
    Image() = default;
    // The whole plane at the origin.
    explicit Image(std::shared_ptr<const PixelPlane> plane);
    Image(std::shared_ptr<const PixelPlane> plane, Rect extent, int originX, int originY);
    // A recipe: `render` gives pixels covering [originX, ...) × [originY, ...).
    Image(PixelSource::Render render, Rect extent, int originX, int originY);

    const Rect& extent() const { return extent_; }
    // Renders the pixels if that has not happened yet; may throw.
    const std::shared_ptr<const PixelPlane>& plane() const { return source_->plane(); }
    // Plane pixel (i, j) covers [originX + i, originX + i + 1) × [originY + j, ...).
    int originX() const { return originX_; }
    int originY() const { return originY_; }

    // The rectangle must have whole-pixel edges inside the plane.
    Image cropped(int x, int y, int width, int height) const;
    Image translated(int dx, int dy) const;

    // Row `y` (0 at the extent's top) of an image whose extent has whole-pixel
    // edges inside its pixels, as a pointer to its first pixel. Renders.
    const std::uint16_t* row(int y) const;
    int width() const { return int(extent_.width); }
    int height() const { return int(extent_.height); }

  private:
    Rect extent_;
    std::shared_ptr<PixelSource> source_;
    int originX_ = 0;
    int originY_ = 0;
};

}  // namespace negdev
