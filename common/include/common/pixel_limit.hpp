// The largest picture any program decodes. The width and height come from
// the file's header, so a small file that declares a huge picture is refused
// before a single pixel is decoded or memory is reserved for it.
#pragma once

#include <cstdint>

namespace common {

// 16384 x 16384, four times a 64-megapixel photograph: room for every camera
// and most panoramas, and at most about 2 GB for a 16-bit RGBA copy.
inline constexpr std::int64_t kMaxDecodedPixels = 268'435'456;

constexpr bool withinPixelLimit(std::int64_t width, std::int64_t height) {
    return width > 0 && height > 0 && width <= kMaxDecodedPixels && height <= kMaxDecodedPixels &&
           width * height <= kMaxDecodedPixels;
}

}  // namespace common
