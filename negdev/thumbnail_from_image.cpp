/*
 * Makes a thumbnail from the picture itself. RAW files are developed by LibRaw at half size and
 * fitted to the edge; if that yields nothing, or the file is not RAW, vips takes over.
 */
#include "thumbnail_from_image.hpp"

#include "libraw_quiet.hpp"
#include "metadata.hpp"
#include "raster_io_vips.hpp"


#include <memory>

namespace negdev {

std::optional<Image8> renderRawThumbnail(const std::filesystem::path& input, int edge) {
    auto raw = makeQuietLibRaw();
    auto& params = raw->imgdata.params;
    params.half_size = 1;
    params.use_camera_wb = 1;
    params.output_bps = 8;
    params.output_color = 1;  // sRGB
    // The calls must run in this order, and the first failure skips the rest.
    if (raw->open_file(input.c_str()) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS ||
        raw->dcraw_process() != LIBRAW_SUCCESS) {
        return std::nullopt;
    }
    int error = 0;
    libraw_processed_image_t* processed = raw->dcraw_make_mem_image(&error);  // flip applied
    if (processed == nullptr) return std::nullopt;
    std::optional<Image8> result;
    if (processed->type == LIBRAW_IMAGE_BITMAP && processed->bits == 8 &&
        (processed->colors == 3 || processed->colors == 1) && processed->width > 0 && processed->height > 0) {
        Image8 image;
        image.width = processed->width;
        image.height = processed->height;
        image.channels = processed->colors;
        const std::size_t size = static_cast<std::size_t>(image.width) * image.height * image.channels;
        // The size computed from the dimensions must fit the buffer LibRaw returned, or the copy
        // would read past its end; otherwise the result stays empty.
        if (size <= processed->data_size) {
            image.pixels.assign(processed->data, processed->data + size);
            result = fitWithin(image, edge);
        }
    }
    // The buffer belongs to the caller and is freed here whether or not it was usable.
    LibRaw::dcraw_clear_mem(processed);
    return result;
}

std::optional<Image8> thumbnailFromImage(const std::filesystem::path& input, int edge) {
    if (isRawFile(input)) {
        if (auto rendered = renderRawThumbnail(input, edge)) return rendered;
    }
    return vipsThumbnail(input, edge);
}

}  // namespace negdev
