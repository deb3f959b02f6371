/*
 * Turns a picture file into plain pixel buffers through libvips' C++ interface, either as a small
 * 8-bit thumbnail or as a full 16-bit RGBA image. Both readers first put the path through
 * common::openPicture and stop when it yields nothing, then chain libvips operations that settle
 * colour space, sample format and band count, and last copy the finished pixels out. A libvips
 * exception becomes an empty result, and the library's error buffer is cleared so that its text
 * does not pile up.
 */
#include "raster/raster_io_vips.hpp"

#include "common/vips_picture.hpp"
#include "common/vips_pixels.hpp"

#include <algorithm>
#include <string>

namespace negdev {

namespace {

bool isSixteenBit(const vips::VImage& image) {
    const auto interpretation = image.interpretation();
    return interpretation == VIPS_INTERPRETATION_RGB16 || interpretation == VIPS_INTERPRETATION_GREY16;
}

bool isGrey(const vips::VImage& image) {
    const auto interpretation = image.interpretation();
    return interpretation == VIPS_INTERPRETATION_B_W || interpretation == VIPS_INTERPRETATION_GREY16;
}

// Brings any image to 8-bit sRGB (or grey), at most four bands.
vips::VImage toEightBit(vips::VImage image, bool keepGrey) {
    // The colour space comes first because it also rescales the values; the cast alone clips, so
    // casting 16-bit samples directly would turn everything above 255 into 255.
    image = image.colourspace(keepGrey && isGrey(image) ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    if (image.bands() > 4) image = image.extract_band(0, vips::VImage::option()->set("n", 4));
    return image;
}

}  // namespace

std::optional<Image8> vipsThumbnail(const std::filesystem::path& input, int edge) {
    // The header alone tells whether the picture is within the pixel limit;
    // the thumbnail then reads the file with shrink-on-load where it can.
    if (!common::openPicture(input.string())) return std::nullopt;
    try {
        // `edge` bounds both width and height, and VIPS_SIZE_DOWN forbids enlarging: with an edge
        // of 300, a 6000 × 4000 picture becomes 300 × 200, while a 200 × 100 one keeps its size.
        vips::VImage image = vips::VImage::thumbnail(
            input.c_str(), edge, vips::VImage::option()->set("height", edge)->set("size", VIPS_SIZE_DOWN));
        image = toEightBit(image, true);
        Image8 result;
        result.width = image.width();
        result.height = image.height();
        result.channels = image.bands();
        const common::VipsPixels memory(image);
        result.pixels.assign(memory.bytes(), memory.bytes() + memory.size());
        return result;
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

std::optional<Image16> readImage16(const std::filesystem::path& input) {
    std::optional<vips::VImage> opened = common::openPicture(input.string());
    if (!opened) return std::nullopt;
    try {
        vips::VImage image = opened->autorot();
        if (image.get_typeof(VIPS_META_ICC_NAME) != 0) {
            // A tagged image is brought into sRGB; when its profile is unusable the
            // pixels are taken as they are.
            try {
                image = image.icc_transform("srgb", vips::VImage::option()->set("embedded", true)->set("depth", 16));
            } catch (const vips::VError&) {
                vips_error_clear();
            }
        }
        // Decided after the profile step, because a successful transform at depth 16 makes even an
        // 8-bit file sixteen-bit here.
        const bool sixteen = isSixteenBit(image);
        if (sixteen) {
            image = image.colourspace(VIPS_INTERPRETATION_RGB16);
            if (image.format() != VIPS_FORMAT_USHORT) image = image.cast(VIPS_FORMAT_USHORT);
            if (image.bands() > 4) image = image.extract_band(0, vips::VImage::option()->set("n", 4));
        } else {
            image = toEightBit(image, false);
        }
        Image16 result;
        result.width = image.width();
        result.height = image.height();
        const int bands = image.bands();
        const std::size_t pixels = static_cast<std::size_t>(result.width) * result.height;
        result.rgba.resize(pixels * 4);
        const common::VipsPixels memory(image);
        for (std::size_t i = 0; i < pixels; ++i) {
            for (int c = 0; c < 4; ++c) {
                std::uint16_t v = 65535;
                // Alpha is read from the image only when there are four bands and is otherwise
                // 65535, fully opaque. The min() lets a single band serve red, green and blue.
                if (c < 3 || bands == 4) {
                    const int b = std::min(c, bands - 1);
                    // Multiplying by 257 spreads 8 bits over the full 16-bit range: 0 stays 0, 128
                    // becomes 32896 and 255 becomes 65535.
                    v = sixteen ? static_cast<const std::uint16_t*>(memory.data())[i * bands + b]
                                : static_cast<std::uint16_t>(memory.bytes()[i * bands + b] * 257);
                }
                result.rgba[i * 4 + c] = v;
            }
        }
        return result;
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

}  // namespace negdev
