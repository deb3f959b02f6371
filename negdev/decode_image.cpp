/*
 * Gives images a movable extent over 16-bit RGB planes that may be rendered only on first use.
 * Crops and translations copy just the geometry and share one pixel source, so a single render
 * serves them all. Row access maps the extent back to plane memory through the origin, and scaling
 * resamples the visible pixels into a new plane.
 */
#include "decode_image.hpp"

#include "decode_vips.hpp"

#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace negdev {

const std::shared_ptr<const PixelPlane>& PixelSource::plane() {
    // Held during the render, so concurrent callers wait and receive the same plane. The render
    // callback must not ask this source for its plane, or it would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!plane_ && render_) {
        plane_ = render_();
        // The callback is still set at this point, so a later call tries the render again.
        if (!plane_) throw std::runtime_error("The image could not be rendered.");
        // Releases whatever the callback captured once its result is stored.
        render_ = nullptr;
    }
    return plane_;
}

Image::Image(std::shared_ptr<const PixelPlane> plane)
    : extent_{0, 0, double(plane ? plane->width : 0), double(plane ? plane->height : 0)},
      source_(std::make_shared<PixelSource>(std::move(plane))) {}

Image::Image(std::shared_ptr<const PixelPlane> plane, Rect extent, int originX, int originY)
    : extent_(extent), source_(std::make_shared<PixelSource>(std::move(plane))), originX_(originX), originY_(originY) {}

Image::Image(PixelSource::Render render, Rect extent, int originX, int originY)
    : extent_(extent), source_(std::make_shared<PixelSource>(std::move(render))), originX_(originX), originY_(originY) {}

// The position is in the extent's own coordinates, not relative to its corner. Nothing is checked
// here; an area outside the plane shows up when a row is read.
Image Image::cropped(int x, int y, int width, int height) const {
    Image out = *this;
    out.extent_ = Rect{double(x), double(y), double(width), double(height)};
    return out;
}

Image Image::translated(int dx, int dy) const {
    Image out = *this;
    out.extent_ = Rect{extent_.x + dx, extent_.y + dy, extent_.width, extent_.height};
    // The origin moves with the extent, so the same pixels stay selected: extent x 10 over origin
    // 0, moved by -10, becomes 0 over -10, still plane column 10.
    out.originX_ += dx;
    out.originY_ += dy;
    return out;
}

const std::uint16_t* Image::row(int y) const {
    const auto& p = plane();
    const int planeX = int(extent_.x) - originX_;
    const int planeY = int(extent_.y) + y - originY_;
    if (planeX < 0 || planeY < 0 || planeY >= p->height || planeX + width() > p->width)
        throw std::runtime_error("The image extent lies outside its pixels.");
    return p->row(planeY) + std::size_t(planeX) * 3;
}

std::shared_ptr<PixelPlane> resampledPlane(const PixelPlane& plane, int width, int height) {
    if (width < 1 || height < 1 || plane.width < 1 || plane.height < 1)
        throw std::invalid_argument("resampling needs at least one pixel");
    auto out = std::make_shared<PixelPlane>(width, height);
    // An equal size is a plain copy, which needs neither libvips nor any filtering.
    if (width == plane.width && height == plane.height) {
        out->rgb = plane.rgb;
        return out;
    }
    ensureVips();
    // libvips wraps this memory without copying it, so the source plane must stay alive until the
    // write below has finished.
    vips::VImage in = vips::VImage::new_from_memory(const_cast<std::uint16_t*>(plane.rgb.data()),
                                                    plane.rgb.size() * sizeof(std::uint16_t), plane.width,
                                                    plane.height, 3, VIPS_FORMAT_USHORT);
    in = in.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    // Each axis has its own factor because the target sides are rounded separately: 101 by 50 to
    // 50 by 25 needs about 0.495 and exactly 0.5.
    const double hscale = double(width) / plane.width;
    const double vscale = double(height) / plane.height;
    vips::VImage r = in.resize(hscale, vips::VImage::option()
                                           ->set("vscale", vscale)
                                           ->set("kernel", VIPS_KERNEL_LANCZOS3));
    // Rounding inside the resampler may leave a pixel more or less: fix the size exactly.
    if (r.width() != width || r.height() != height) {
        // Padding comes before trimming, so one side may be short while the other is long: 99 by
        // 51 for a wanted 100 by 50 becomes 100 by 51, then 100 by 50.
        r = r.embed(0, 0, std::max(width, r.width()), std::max(height, r.height()),
                    vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
        r = r.extract_area(0, 0, width, height);
    }
    r = r.cast(VIPS_FORMAT_USHORT);
    // Rendered straight into the plane: no second copy of the result.
    vips::VImage target = vips::VImage::new_from_memory(out->rgb.data(), out->rgb.size() * sizeof(std::uint16_t), width,
                                                        height, 3, VIPS_FORMAT_USHORT);
    // libvips evaluates lazily; the resampling runs here.
    r.write(target);
    return out;
}

Image scaledImage(const Image& image, double scale) {
    const double w = image.extent().width * scale;
    const double h = image.extent().height * scale;
    // The extent keeps its fractions while the plane gets whole pixels: 101 at scale 0.5 is 50.5
    // wide with 50 columns. A tiny scale still yields one pixel.
    const int pw = std::max(1, int(std::floor(w)));
    const int ph = std::max(1, int(std::floor(h)));
    std::shared_ptr<const PixelPlane> source = image.plane();
    // The resampler takes whole planes, so a view that covers only part of its plane is first
    // copied out row by row.
    if (image.extent().x != image.originX() || image.extent().y != image.originY() ||
        image.width() != source->width || image.height() != source->height) {
        auto copy = std::make_shared<PixelPlane>(image.width(), image.height());
        for (int y = 0; y < image.height(); ++y)
            std::memcpy(copy->row(y), image.row(y), std::size_t(image.width()) * 3 * sizeof(std::uint16_t));
        source = copy;
    }
    auto plane = resampledPlane(*source, pw, ph);
    // Flooring the origin keeps the first column at plane column 0: x 5 at scale 0.5 gives extent
    // 2.5 and origin 2, and row access truncates 2.5 to 2.
    return Image(std::move(plane), Rect{image.extent().x * scale, image.extent().y * scale, w, h},
                 int(std::floor(image.extent().x * scale)), int(std::floor(image.extent().y * scale)));
}

}  // namespace negdev
