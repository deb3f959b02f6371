/*
 * Encodes 8-bit pixel rows in memory as a PNG held in a string, using libpng. encodePng checks the
 * image, creates the libpng structs and the row pointer table, and passes them to encodeInto,
 * which configures the writer and runs it. Compressed bytes arrive through appendBytes, while an
 * error jumps back to the setjmp in encodeInto. The structs, rows and output therefore belong to
 * encodePng, which releases them on both outcomes.
 */
#include "common/png_encode.hpp"

#include <png.h>

#include <csetjmp>
#include <vector>

namespace common {

namespace {

void appendBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}
void flushNothing(png_structp) {}
// libpng requires that an error handler never return, so this jumps to encodeInto, where setjmp
// then yields 1.
void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onWarning(png_structp, png_const_charp) {}

// libpng reports errors by longjmp; everything it jumps over is plain data
// owned by the caller.
bool encodeInto(const PngImage& image, int compressionLevel, std::vector<png_bytep>& rows, std::string& out,
                png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    // Indexed by channels - 1, so 3 channels pick PNG_COLOR_TYPE_RGB; encodePng has already
    // limited channels to 1..4.
    static const int colorTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                     PNG_COLOR_TYPE_RGB_ALPHA};
    png_set_write_fn(png, &out, appendBytes, flushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 colorTypes[image.channels - 1], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, compressionLevel);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, info);
    return true;
}

}  // namespace

std::string encodePng(const PngImage& image, int compressionLevel, PngFailure& failure) {
    failure = PngFailure::none;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr || image.pixels == nullptr || image.width < 1 || image.height < 1 ||
        image.channels < 1 || image.channels > 4) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        failure = PngFailure::cannotPrepare;
        return {};
    }
    std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
    // Row y starts at y * rowBytes, so rows may carry padding. The cast only satisfies libpng's
    // row type.
    for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = const_cast<png_bytep>(image.pixels + y * image.rowBytes);
    std::string out;
    const bool ok = encodeInto(image, compressionLevel, rows, out, png, info);
    png_destroy_write_struct(&png, &info);
    if (!ok) {
        failure = PngFailure::cannotEncode;
        return {};
    }
    return out;
}

}  // namespace common
