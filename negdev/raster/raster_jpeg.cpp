// JPEG decoding with libjpeg(-turbo); failures come back through longjmp and
// never print.
#include "raster/raster.hpp"

#include "common/pixel_limit.hpp"

#include <algorithm>
#include <csetjmp>
#include <memory>
#include <cstdio>
#include <jpeglib.h>

namespace negdev {

namespace {

// `base` must stay the first member: libjpeg hands back a pointer to it, and onError casts that
// pointer to the whole struct to reach `jump`.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return; the jump lands at the setjmp in decodeJpeg.
void onError(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1); }
void onMessage(j_common_ptr, int) {}

}  // namespace

std::optional<Image8> decodeJpeg(std::string_view bytes, int minimumEdge) {
    if (bytes.size() < 4 || bytes.size() > 0x7fffffffu) return std::nullopt;
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = onError;
    errors.base.emit_message = onMessage;
    // Everything the jump may skip past lives outside this frame's locals.
    auto image = std::make_unique<Image8>();
    // Set before jpeg_create_decompress because that call can already fail; destroying the
    // zero-initialised struct is allowed even then.
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return std::nullopt;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    // The header gives the size before any output memory is taken.
    if (!common::withinPixelLimit(info.image_width, info.image_height)) {
        jpeg_destroy_decompress(&info);
        return std::nullopt;
    }
    info.out_color_space = info.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
    const unsigned longer = std::max(info.image_width, info.image_height);
    // Picks the strongest reduction of 1, 2, 4 or 8 that keeps the longer edge at or above
    // minimumEdge. For 6000 × 4000 and a minimum of 1000, 6000 / 4 = 1500 passes but 6000 / 8 =
    // 750 does not, so denom ends at 4.
    unsigned denom = 1;
    while (denom < 8 && longer / (denom * 2) >= static_cast<unsigned>(std::max(minimumEdge, 1))) denom *= 2;
    info.scale_num = 1;
    info.scale_denom = denom;
    // Colour space and scale must be set before this call, which fixes the output size and
    // component count used below.
    jpeg_start_decompress(&info);
    image->width = static_cast<int>(info.output_width);
    image->height = static_cast<int>(info.output_height);
    image->channels = info.output_components;
    image->pixels.resize(static_cast<std::size_t>(image->width) * image->height * image->channels);
    while (info.output_scanline < info.output_height) {
        // libjpeg advances output_scanline as it delivers rows, so it serves as both the loop
        // counter and the row index.
        JSAMPROW row = &image->pixels[static_cast<std::size_t>(info.output_scanline) * image->width * image->channels];
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return std::move(*image);
}

}  // namespace negdev
