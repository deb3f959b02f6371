/*
 * Holds a picture's pixels as one block written by libvips, and copies them out only when the byte
 * counts match exactly.
 */
#include "common/vips_pixels.hpp"

#include <cstring>

namespace common {

VipsPixels::VipsPixels(const vips::VImage& image) { memory_.reset(image.write_to_memory(&size_)); }

bool VipsPixels::copyTo(void* destination, std::size_t bytes) const {
    if (size_ != bytes) return false;
    if (bytes > 0) std::memcpy(destination, memory_.get(), bytes);
    return true;
}

}  // namespace common
