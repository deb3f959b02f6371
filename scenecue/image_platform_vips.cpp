// libvips behind loadPicture: it reads every still format the host passes (JPEG,
// PNG, TIFF, WebP, HEIF, GIF ...) and, unlike its thumbnail path, leaves the
// pixels in stored orientation.
#include "image_platform.hpp"

#include "common/vips_picture.hpp"
#include "common/vips_pixels.hpp"

namespace scenecue {

std::optional<cv::Mat> loadPicture(const std::string& path) {
    std::optional<vips::VImage> opened = common::openPicture(path);
    if (!opened) return std::nullopt;
    try {
        vips::VImage img = *opened;
        if (img.has_alpha()) img = img.flatten(vips::VImage::option()->set("background", std::vector<double>{0.0}));
        if (img.interpretation() != VIPS_INTERPRETATION_sRGB || img.format() != VIPS_FORMAT_UCHAR)
            img = img.colourspace(VIPS_INTERPRETATION_sRGB);
        if (img.bands() == 1) img = img.bandjoin({img, img});
        else if (img.bands() > 3) img = img.extract_band(0, vips::VImage::option()->set("n", 3));
        if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
        if (img.bands() != 3 || img.width() <= 0 || img.height() <= 0) return std::nullopt;
        const common::VipsPixels pixels(img);
        cv::Mat out(img.height(), img.width(), CV_8UC3);
        if (!pixels.copyTo(out.data, out.total() * out.elemSize())) return std::nullopt;
        return out;
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

}  // namespace scenecue
