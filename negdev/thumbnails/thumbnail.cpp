#include "thumbnails/thumbnail.hpp"

#include "thumbnails/embedded_preview.hpp"
#include "errors.hpp"

#include "common/io.hpp"
#include "common/png_encode.hpp"

#include <algorithm>

namespace negdev {

std::int64_t clampThumbnailEdge(std::int64_t requested) { return std::clamp<std::int64_t>(requested, 64, 1600); }

namespace {

std::string encodeForDisplay(const Image8& image) {
    common::PngFailure failure = common::PngFailure::none;
    // Thumbnails are small; fast compression keeps the command quick.
    std::string png = common::encodePng({image.pixels.data(), image.width, image.height, image.channels,
                                         static_cast<std::size_t>(image.width) * image.channels},
                                        3, failure);
    if (failure == common::PngFailure::cannotPrepare) throw NegdevError::output(messages::thumbnailPrepare);
    if (failure == common::PngFailure::cannotEncode) throw NegdevError::output(messages::thumbnailEncode);
    return png;
}

}  // namespace

std::optional<std::string> makeThumbnail(const std::filesystem::path& input, std::int64_t maxEdge,
                                         ThumbnailSource source, ImagingProvider imaging) {
    const int edge = static_cast<int>(clampThumbnailEdge(maxEdge));
    // A FIFO, a device or a folder has no picture, and the readers would
    // block opening it or read it without end.
    if (!common::isRegularFile(input.string())) return std::nullopt;
    EmbeddedPreview embedded = readEmbeddedPreview(input, edge);
    if (embedded.image) {
        return encodeForDisplay(fitWithin(orientUpright(*embedded.image, embedded.orientation), edge));
    }
    if (source == ThumbnailSource::embeddedOnly) return std::nullopt;
    // No embedded thumbnail (or a format the tag reader does not know): make
    // one from the full image when the image reader can read it.
    auto made = imaging().thumbnailFromImage(input, edge);
    if (!made) return std::nullopt;
    return encodeForDisplay(*made);
}

}  // namespace negdev
