// The images of a decode: linear-light RGB pixels (extended linear sRGB
// primaries, 16 bits per channel, 65535 = 1.0) with an extent that places them
// on the plane. An image may be a recipe whose pixels are rendered the first
// time they are needed, so that taking a decoder's full-size output to learn
// its extent costs nothing. Cropping and moving only change the extent and
// the view; resampling makes new pixels.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace negdev {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};

// Memory for a large plane: aligned to and advised for the kernel's huge
// pages, so that the first write to it takes one page fault per 2 MB
// instead of one per 4 KB (where the kernel gives huge pages on request).
void* allocateLargePlane(std::size_t bytes);
void releaseLargePlane(void* p) noexcept;
constexpr std::size_t kLargePlaneBytes = std::size_t(8) << 20;

// Leaves new elements uninitialised: every plane is written in full before
// it is read, and zeroing hundreds of megabytes on one thread first would
// cost more than the development that overwrites them on every core.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
        if (n * sizeof(T) >= kLargePlaneBytes) return static_cast<T*>(allocateLargePlane(n * sizeof(T)));
        return std::allocator<T>::allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) >= kLargePlaneBytes) releaseLargePlane(p);
        else std::allocator<T>::deallocate(p, n);
    }
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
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
