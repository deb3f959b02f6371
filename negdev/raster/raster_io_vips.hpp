// Image reading through libvips (any format its loaders know), turned
// upright by the file's orientation.
#pragma once

#include "raster/raster.hpp"

#include <filesystem>
#include <optional>

namespace negdev {

// A thumbnail made from the full image: upright, longer edge at most `edge`,
// 8-bit sRGB (grey stays grey), alpha kept.
std::optional<Image8> vipsThumbnail(const std::filesystem::path& input, int edge);

// The whole image, upright, as 16-bit RGBA sRGB; nothing when unreadable.
std::optional<Image16> readImage16(const std::filesystem::path& input);

}  // namespace negdev
