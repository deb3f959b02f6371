// Thumbnails made from the full image when a file holds none.
#pragma once

#include "raster/raster.hpp"

#include <filesystem>
#include <optional>

namespace negdev {

// RAW files are rendered by LibRaw at reduced size; everything else (and RAW
// files LibRaw refuses) goes through libvips. Upright, longer edge at most
// `edge`; nothing when the file cannot be read as an image.
std::optional<Image8> thumbnailFromImage(const std::filesystem::path& input, int edge);

// LibRaw's quick half-size rendering, upright, 8-bit sRGB.
std::optional<Image8> renderRawThumbnail(const std::filesystem::path& input, int edge);

}  // namespace negdev
