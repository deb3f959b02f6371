// Thumbnails that a file already holds (Exif thumbnails, RAW previews).
#pragma once

#include "raster/raster.hpp"

#include <filesystem>
#include <optional>

namespace negdev {

struct EmbeddedPreview {
    bool readable = false;        // the file could be opened as an image
    int orientation = 1;          // the file's orientation, applies to the preview too
    std::optional<Image8> image;  // decoded preview, stored orientation
};

// Picks the smallest embedded preview whose longer edge reaches `edge` (else
// the largest one) and decodes it.
EmbeddedPreview readEmbeddedPreview(const std::filesystem::path& input, int edge);

}  // namespace negdev
