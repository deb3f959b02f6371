// The pixels of an image as libvips writes them to memory, in one owner:
// the buffer is libvips' own (freed with g_free), and every early return or
// exception between computing and copying them must still free it.
#pragma once

#include <vips/vips8>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace common {

class VipsPixels {
  public:
    // Runs the image's pipeline into memory: band-interleaved samples of the
    // image's format, row after row. Throws vips::VError when libvips fails.
    explicit VipsPixels(const vips::VImage& image);

    const void* data() const { return memory_.get(); }
    const std::uint8_t* bytes() const { return static_cast<const std::uint8_t*>(memory_.get()); }
    std::size_t size() const { return size_; }

    // Copies the pixels into `destination` when they are exactly `bytes`
    // long; false, copying nothing, when libvips computed another size.
    bool copyTo(void* destination, std::size_t bytes) const;

  private:
    struct Free {
        void operator()(void* memory) const { g_free(memory); }
    };
    std::size_t size_ = 0;
    std::unique_ptr<void, Free> memory_;
};

}  // namespace common
