/*
 * Copies LibRaw's developed picture into an Image8 and shrinks it to the wanted edge, with libvips
 * as the path for other files and for RAW files that gave no rendering.
 */
#include "thumbnails/thumbnail_from_image.hpp"

#include "libraw_quiet.hpp"
#include "metadata/metadata.hpp"
#include "raster/raster_io_vips.hpp"

namespace negdev {

std::optional<Image8> renderRawThumbnail(const std::filesystem::path& input, int edge) {
    const ProcessedImage processed = developWithLibRaw(input, [](libraw_output_params_t& params) {
        params.half_size = 1;
        params.use_camera_wb = 1;
        // One byte per sample, which the size computed below counts on: at 16 bits the copy would
        // take only half of the data.
        params.output_bps = 8;
        params.output_color = 1;  // sRGB
    });
    if (!processed) return std::nullopt;
    Image8 image;
    image.width = processed->width;
    image.height = processed->height;
    image.channels = processed->colors;
    const std::size_t size = static_cast<std::size_t>(image.width) * image.height * image.channels;
    image.pixels.assign(processed->data, processed->data + size);
    return fitWithin(image, edge);
}

std::optional<Image8> thumbnailFromImage(const std::filesystem::path& input, int edge) {
    if (isRawFile(input)) {
        if (auto rendered = renderRawThumbnail(input, edge)) return rendered;
    }
    return vipsThumbnail(input, edge);
}

}  // namespace negdev
