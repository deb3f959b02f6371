// PNG encoding with libpng into memory.
#include "raster.hpp"

#include <algorithm>
#include <csetjmp>
#include <memory>
#include <png.h>

namespace negdev {

namespace {

// libpng calls this with each finished piece of the file; the I/O pointer is the string that
// encodePng registered.
void appendBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}
void flushNothing(png_structp) {}
// libpng does not allow an error handler to return, so control goes back to the setjmp in
// encodePng.
void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onWarning(png_structp, png_const_charp) {}

}  // namespace

std::string encodePng(const Image8& image, PngFailure& failure) {
    failure = PngFailure::none;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr || image.width < 1 || image.height < 1 || image.channels < 1 ||
        image.channels > 4) {
        // One exit serves both failed allocation and unusable dimensions, so either struct may be
        // null here.
        png_destroy_write_struct(&png, info ? &info : nullptr);
        failure = PngFailure::cannotPrepare;
        return {};
    }
    // Created before setjmp and kept on the heap: the pointer does not change afterwards, so after
    // a jump it is still valid and frees the partly written PNG.
    auto out = std::make_unique<std::string>();
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        failure = PngFailure::cannotEncode;
        return {};
    }
    // Indexed by channels - 1, which the check above keeps within 0 to 3; three channels pick
    // index 2, plain RGB.
    static const int colorTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                     PNG_COLOR_TYPE_RGB_ALPHA};
    png_set_write_fn(png, out.get(), appendBytes, flushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 colorTypes[image.channels - 1], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Thumbnails are small; fast compression keeps the command quick.
    png_set_compression_level(png, 3);
    png_write_info(png, info);
    // Rows are packed without padding, so 100 pixels of 3 channels take 300 bytes and `pixels`
    // must hold height × stride bytes.
    const std::size_t stride = static_cast<std::size_t>(image.width) * image.channels;
    for (int y = 0; y < image.height; ++y) {
        png_write_row(png, const_cast<png_bytep>(&image.pixels[y * stride]));
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return std::move(*out);
}

}  // namespace negdev
