#include "picture_input.hpp"

#include "common/vips_picture.hpp"
#include "common/vips_pixels.hpp"

#include <mutex>
#include <vector>

namespace vecseek {

namespace {

// The daemon decodes one picture at a time beside the encoders' own threads.
void startVips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (common::startVips()) vips_concurrency_set(1);
    });
}

// The picture as kPictureSide x kPictureSide 8-bit sRGB, three bands.
vips::VImage modelInput(vips::VImage img) {
    if (img.interpretation() != VIPS_INTERPRETATION_sRGB || img.format() != VIPS_FORMAT_UCHAR)
        img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    if (img.has_alpha()) img = img.flatten(vips::VImage::option()->set("background", std::vector<double>{0.0}));
    if (img.bands() > 3) img = img.extract_band(0, vips::VImage::option()->set("n", 3));
    else if (img.bands() < 3) img = img.bandjoin({img, img});
    const int w = img.width(), h = img.height();
    img = img.resize(static_cast<double>(kPictureSide) / w, vips::VImage::option()
                                                                ->set("vscale", static_cast<double>(kPictureSide) / h)
                                                                ->set("kernel", VIPS_KERNEL_LANCZOS3));
    if (img.width() != kPictureSide || img.height() != kPictureSide) {
        // Rounding of the scaled size can leave a pixel more or less; repeat the edge.
        img = img.embed(0, 0, kPictureSide, kPictureSide, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
    }
    if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
    return img;
}

}  // namespace

std::optional<PictureInputFailure> drawPictureInput(const std::string& path, std::uint8_t* buffer) {
    startVips();
    // A cut-short file is a decoding failure, not a picture with a grey tail.
    std::optional<vips::VImage> opened =
        common::openPicture(path, vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    if (!opened) return PictureInputFailure::of(RuntimeErrorCode::pictureUnopenable);
    try {
        const common::VipsPixels rgb(modelInput(*opened));
        if (!rgb.copyTo(buffer, kPictureBytes)) return PictureInputFailure::of(RuntimeErrorCode::pictureUndecodable);
    } catch (const vips::VError&) {
        vips_error_clear();
        return PictureInputFailure::of(RuntimeErrorCode::pictureUndecodable);
    }
    return std::nullopt;
}

}  // namespace vecseek
