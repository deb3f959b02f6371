// The files a decode writes: the preview JPEG (sRGB), the scene and working
// TIFFs (extended linear sRGB, RGBA) with their ICC profiles from Little CMS.
// Every writer throws PlatformError with a description of what failed.
#pragma once

#include "image/image.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace negdev {

// The two colour spaces of a decode as ICC profiles.
struct ColorSpaces {
    std::string srgb;        // the sRGB profile
    std::string linearSrgb;  // sRGB primaries and white, linear transfer
};

// None when Little CMS cannot make either profile.
std::optional<ColorSpaces> createColorSpaces();

enum class TiffPixelFormat { rgba16, rgbaHalf };

// The preview through the working renderer: libjpeg-turbo, 8-bit sRGB with
// the sRGB profile embedded, at quality 0..1.
void writeJpeg(const Image& image, const std::filesystem::path& path, double quality, const ColorSpaces& spaces);

// The second route: render an 8-bit RGBA bitmap in sRGB, then hand it to the
// libvips JPEG writer as one image.
void writeJpegFromBitmap(const Image& image, const std::filesystem::path& path, double quality);

// An RGBA TIFF in extended linear sRGB, alpha opaque, uncompressed.
void writeTiff(const Image& image, const std::filesystem::path& path, TiffPixelFormat format,
               const ColorSpaces& spaces);

}  // namespace negdev
