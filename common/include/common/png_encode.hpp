// PNG encoding into memory with libpng (in its own library, common_png, so
// that programs without pictures do not load libpng).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace common {

// 8-bit interleaved pixels: 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA channels;
// rows `rowBytes` apart.
struct PngImage {
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int channels = 0;
    std::size_t rowBytes = 0;
};

enum class PngFailure { none, cannotPrepare, cannotEncode };

// The PNG bytes at zlib level `compressionLevel` (0-9); on failure empty, and
// `failure` says which step failed. libpng's messages never reach standard
// error.
std::string encodePng(const PngImage& image, int compressionLevel, PngFailure& failure);

}  // namespace common
