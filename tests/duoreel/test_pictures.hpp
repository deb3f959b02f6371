// Small generated pictures for the tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace duoreel_test {

using RGB = std::array<int, 3>;

// Binary PPM: the left `split` columns `left`, the rest `right` (with
// `byRows`, the top `split` rows and the rest).
void writePPM(const std::string& path, int width, int height, RGB left, RGB right, int split = -1, bool byRows = false);

// RGBA PNG filled with one colour.
void writeRGBAPNG(const std::string& path, int width, int height, std::array<int, 4> rgba);

// JPEG of two halves (left, right) carrying an EXIF orientation tag.
void writeOrientedJPEG(const std::string& path, int width, int height, RGB left, RGB right, int orientation);

// A TIFF of 16-bit floating-point linear RGBA samples, all one colour.
void writeHalfFloatTIFF(const std::string& path, int width, int height, std::array<float, 4> rgba);

// A PNG whose header announces width x height but holds no pixel data.
void writeHugePNGHeader(const std::string& path, std::uint32_t width, std::uint32_t height);

}  // namespace duoreel_test
