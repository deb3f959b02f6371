/*
 * Copies of an Image share one PixelSource, so whichever asks for pixels first renders them for
 * the others too. Each copy keeps its own extent and origin, and row() turns the two into an
 * offset inside the shared plane.
 */
#include "image/image.hpp"

#include <stdexcept>

namespace negdev {

const std::shared_ptr<const PixelPlane>& PixelSource::plane() {
    // The lock is held while rendering, so a second thread waits and gets the same plane; the
    // render function must not ask this source for its plane.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!plane_ && render_) {
        plane_ = render_();
        if (!plane_) throw std::runtime_error("The image could not be rendered.");
        // Frees what the recipe captured; after a throw it stays, so the next call tries again.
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
    : extent_(extent), source_(std::make_shared<PixelSource>(std::move(render))), originX_(originX), originY_(originY) {
}

Image Image::cropped(int x, int y, int width, int height) const {
    Image out = *this;
    out.extent_ = Rect{double(x), double(y), double(width), double(height)};
    return out;
}

Image Image::translated(int dx, int dy) const {
    Image out = *this;
    out.extent_ = Rect{extent_.x + dx, extent_.y + dy, extent_.width, extent_.height};
    out.originX_ += dx;
    out.originY_ += dy;
    return out;
}

const std::uint16_t* Image::row(int y) const {
    const auto& p = plane();
    const int planeX = int(extent_.x) - originX_;
    // With extent y 14 and origin 10, row 2 is plane row 6.
    const int planeY = int(extent_.y) + y - originY_;
    if (planeX < 0 || planeY < 0 || planeY >= p->height || planeX + width() > p->width)
        throw std::runtime_error("The image extent lies outside its pixels.");
    return p->row(planeY) + std::size_t(planeX) * 3;
}

}  // namespace negdev
