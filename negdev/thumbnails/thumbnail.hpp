// Small display images as PNG bytes: the thumbnail embedded in the file, or
// one made from the full image.
#pragma once

#include "imaging_operations.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace negdev {

enum class ThumbnailSource {
    embeddedOnly,     // "thumbnail-embedded": only what the file holds
    embeddedOrImage,  // "thumbnail": made from the full image when none is embedded
};

// The maximum edge is clamped to 64..1600 first.
std::int64_t clampThumbnailEdge(std::int64_t requested);

// PNG bytes, or nothing when the file cannot be opened or has no thumbnail
// to give. Throws NegdevError when the PNG cannot be made. `imaging` makes
// the thumbnail from the full image when none is embedded.
std::optional<std::string> makeThumbnail(const std::filesystem::path& input, std::int64_t maxEdge,
                                         ThumbnailSource source, ImagingProvider imaging);

}  // namespace negdev
