/*
 * Limits a requested thumbnail edge to 64 through 1600, and defines a makeThumbnail that always
 * throws the thumbnailPrepare output error.
 */
#include "thumbnail.hpp"

#include "errors.hpp"

#include <algorithm>

namespace negdev {

std::int64_t clampThumbnailEdge(std::int64_t requested) { return std::clamp<std::int64_t>(requested, 64, 1600); }

std::optional<std::string> makeThumbnail(const std::filesystem::path&, std::int64_t, ThumbnailSource) {
    throw NegdevError::output(messages::thumbnailPrepare);
}

}  // namespace negdev
