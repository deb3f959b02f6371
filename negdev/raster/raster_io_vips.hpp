// Image reading through libvips (any format its loaders know), turned
// upright by the file's orientation.
#pragma once

#include "raster/raster.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace negdev {

// A thumbnail made from the full image: upright, longer edge at most `edge`,
// 8-bit sRGB (grey stays grey), alpha kept.
std::optional<Image8> vipsThumbnail(const std::filesystem::path& input, int edge);

struct Image16 {
    int width = 0;
    int height = 0;
    std::vector<std::uint16_t> rgba;  // interleaved R, G, B, A, gamma-encoded sRGB
};

// The whole image, upright, as 16-bit RGBA sRGB; nothing when unreadable.
std::optional<Image16> readImage16(const std::filesystem::path& input);

}  // namespace negdev
