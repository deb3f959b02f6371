// libvips behind SourceImage: demand-driven decoding, so only the part of a
// picture that reaches the frame is scaled, and memory stays bounded by the
// frame rather than by the file.
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/half_float.hpp"
#include "common/io.hpp"
#include "common/pixel_limit.hpp"
#include "common/vips_picture.hpp"
#include "common/vips_pixels.hpp"
#include "image_platform.hpp"
#include "request.hpp"

namespace duoreel {

namespace {

int clampTo(double v, int hi) { return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(hi))); }

class VipsSourceImage : public SourceImage {
  public:
    VipsSourceImage(vips::VImage image, std::string fileName)
        : image_(std::move(image)), fileName_(std::move(fileName)) {}

    int width() const override { return image_.width(); }
    int height() const override { return image_.height(); }

    PlacedBitmap render(const RectD& target, int windowWidth, int windowHeight,
                        const WorkingColorSpace& space) override {
        try {
            return renderOrNull(target, windowWidth, windowHeight, space);
        } catch (const vips::VError&) {
            vips_error_clear();
            throw ComparisonVideoError::image(fileName_);
        }
    }

  private:
    // A part of the picture on its way to the frame: its pixels, where its
    // top-left corner lands and how far one of its pixels reaches there.
    struct FramePiece {
        vips::VImage pixels;
        double x = 0, y = 0;
        double pixelWidth = 0, pixelHeight = 0;
    };

    PlacedBitmap renderOrNull(const RectD& target, int windowWidth, int windowHeight, const WorkingColorSpace& space) {
        if (target.width <= 0 || target.height <= 0 || width() <= 0 || height() <= 0) return {};
        std::optional<FramePiece> piece = visibleSource(target, windowWidth, windowHeight);
        if (piece) piece = scaledToFrame(std::move(*piece), windowWidth, windowHeight);
        if (!piece) return {};
        piece->pixels = inEightBitSRGB(std::move(piece->pixels));
        return toBitmap(*piece, space);
    }

    // The source pixels that land in the window, plus the reach of the
    // resampling kernel so the visible edge is filtered like the middle;
    // nothing when none do.
    std::optional<FramePiece> visibleSource(const RectD& target, int windowWidth, int windowHeight) const {
        const int iw = width(), ih = height();
        const double sx = target.width / iw, sy = target.height / ih;
        const int marginX = static_cast<int>(std::ceil(3.0 / std::min(sx, 1.0))) + 1;
        const int marginY = static_cast<int>(std::ceil(3.0 / std::min(sy, 1.0))) + 1;
        const int x0 = clampTo(std::floor(-target.x / sx) - marginX, iw);
        const int x1 = clampTo(std::ceil((windowWidth - target.x) / sx) + marginX, iw);
        const int y0 = clampTo(std::floor(-target.y / sy) - marginY, ih);
        const int y1 = clampTo(std::ceil((windowHeight - target.y) / sy) + marginY, ih);
        if (x1 <= x0 || y1 <= y0) return std::nullopt;
        FramePiece piece{image_, target.x + x0 * sx, target.y + y0 * sy, sx, sy};
        if (x0 != 0 || y0 != 0 || x1 != iw || y1 != ih)
            piece.pixels = piece.pixels.extract_area(x0, y0, x1 - x0, y1 - y0);
        return piece;
    }

    // The piece resampled to its size in the frame and cut to the window;
    // nothing when it misses the window.
    static std::optional<FramePiece> scaledToFrame(FramePiece piece, int windowWidth, int windowHeight) {
        vips::VImage current = std::move(piece.pixels);
        const int cw = current.width(), ch = current.height();
        const double sx = piece.pixelWidth, sy = piece.pixelHeight;

        const bool alpha = current.has_alpha();
        const VipsBandFormat sourceFormat = current.format();
        // Filter colour and coverage together so transparent pixels do not
        // bleed their hidden colour into the edges.
        if (alpha) current = current.premultiply();

        const int ow = std::max(1, static_cast<int>(std::lround(cw * sx)));
        const int oh = std::max(1, static_cast<int>(std::lround(ch * sy)));
        if (ow != cw || oh != ch) {
            const double hs = static_cast<double>(ow) / cw, vs = static_cast<double>(oh) / ch;
            current =
                current.resize(hs, vips::VImage::option()->set("vscale", vs)->set("kernel", VIPS_KERNEL_LANCZOS3));
        }
        // Where the scaled pixels land in the frame; when enlarging, the kernel
        // margin above spans many output pixels, so only the window (plus one
        // pixel) is kept. The pipeline is lazy: cut pixels are never computed.
        const double kx = cw * sx / current.width(), ky = ch * sy / current.height();
        double px = piece.x, py = piece.y;
        {
            const int rw = current.width(), rh = current.height();
            int ox0 = clampTo(std::floor(-px / kx) - 1, rw), ox1 = clampTo(std::ceil((windowWidth - px) / kx) + 1, rw);
            int oy0 = clampTo(std::floor(-py / ky) - 1, rh), oy1 = clampTo(std::ceil((windowHeight - py) / ky) + 1, rh);
            if (ox1 <= ox0 || oy1 <= oy0) return std::nullopt;
            if (ox0 != 0 || oy0 != 0 || ox1 != rw || oy1 != rh) {
                current = current.extract_area(ox0, oy0, ox1 - ox0, oy1 - oy0);
                px += ox0 * kx;
                py += oy0 * ky;
            }
        }
        if (alpha) current = current.unpremultiply().cast(sourceFormat);
        return FramePiece{std::move(current), px, py, kx, ky};
    }

    // 8-bit sRGB, the colours the frame is composed in. Embedded profiles are
    // honoured; a damaged profile is ignored rather than refusing the picture.
    static vips::VImage inEightBitSRGB(vips::VImage current) {
        if (current.get_typeof(VIPS_META_ICC_NAME) != 0) {
            try {
                current = current.icc_transform("srgb", vips::VImage::option()
                                                            ->set("embedded", true)
                                                            ->set("intent", VIPS_INTENT_RELATIVE)
                                                            ->set("depth", 8));
            } catch (const vips::VError&) {
                vips_error_clear();
            }
        }
        if (current.interpretation() != VIPS_INTERPRETATION_sRGB || current.format() != VIPS_FORMAT_UCHAR)
            current = current.colourspace(VIPS_INTERPRETATION_sRGB);
        if (current.format() != VIPS_FORMAT_UCHAR) current = current.cast(VIPS_FORMAT_UCHAR);
        return current;
    }

    // The piece's pixels, computed now, as the frame's premultiplied words in
    // the working colour space, placed where the piece lands.
    PlacedBitmap toBitmap(const FramePiece& piece, const WorkingColorSpace& space) const {
        const vips::VImage& current = piece.pixels;
        const int bands = current.bands();
        if (bands < 1) throw ComparisonVideoError::image(fileName_);
        const common::VipsPixels memory(current);
        const int rw = current.width(), rh = current.height();
        if (memory.size() < static_cast<size_t>(rw) * rh * bands) throw ComparisonVideoError::image(fileName_);

        PlacedBitmap out;
        const bool hasAlpha = bands == 2 || bands >= 4;
        const bool grey = bands < 3;
        out.bitmap.width = rw;
        out.bitmap.height = rh;
        out.bitmap.pixels.resize(static_cast<size_t>(rw) * rh);
        const auto& lut = space.fromSRGB;
        const std::uint8_t* src = memory.bytes();
        std::uint32_t* dst = out.bitmap.pixels.data();
        const size_t count = static_cast<size_t>(rw) * rh;
        for (size_t i = 0; i < count; ++i, src += bands) {
            std::uint32_t r = lut[src[0]], g = lut[grey ? src[0] : src[1]], b = lut[grey ? src[0] : src[2]];
            std::uint32_t a = hasAlpha ? src[grey ? 1 : 3] : 255;
            if (a != 255) {
                r = (r * a + 127) / 255;
                g = (g * a + 127) / 255;
                b = (b * a + 127) / 255;
            }
            dst[i] = (a << 24) | (r << 16) | (g << 8) | b;
        }
        out.placement = {piece.x, piece.y, rw * piece.pixelWidth, rh * piece.pixelHeight};
        return out;
    }

    vips::VImage image_;
    std::string fileName_;
};

// Linear-light half floats (as RAW developers write working TIFFs) to 16-bit
// sRGB-encoded values, indexed by the half's bit pattern.
const std::array<std::uint16_t, 65536>& halfToSRGB16() {
    static const std::array<std::uint16_t, 65536> table = [] {
        std::array<std::uint16_t, 65536> t{};
        for (std::uint32_t h = 0; h < 65536; ++h) {
            const float f = common::halfToFloat(static_cast<std::uint16_t>(h));
            // NaN shows black, negatives black, infinity and overrange white.
            const double v = std::isnan(f) ? 0.0 : std::clamp(static_cast<double>(f), 0.0, 1.0);
            const double encoded = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
            t[h] = static_cast<std::uint16_t>(std::lround(encoded * 65535.0));
        }
        return t;
    }();
    return table;
}

// libvips (8.14) has no reader for 16-bit floating-point TIFFs; libtiff reads
// them here, first directory only, as opaque RGB (or grey) at full size.
std::optional<vips::VImage> readHalfFloatTIFF(const std::string& path) {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return {};
    std::unique_ptr<TIFF, void (*)(TIFF*)> guard(tif, TIFFClose);
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, format = 0, samples = 0, planar = PLANARCONFIG_CONTIG;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    if (bits != 16 || format != SAMPLEFORMAT_IEEEFP || planar != PLANARCONFIG_CONTIG || samples < 1 || width == 0 ||
        height == 0 || !common::withinPixelLimit(width, height))
        return {};
    const int bands = samples >= 3 ? 3 : 1;
    const tmsize_t lineBytes = TIFFScanlineSize(tif);
    if (lineBytes < static_cast<tmsize_t>(width) * samples * 2) return {};
    std::vector<std::uint16_t> line(static_cast<size_t>(lineBytes) / 2 + 1);
    std::vector<std::uint16_t> pixels(static_cast<size_t>(width) * height * bands);
    const auto& lut = halfToSRGB16();
    for (std::uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(tif, line.data(), y, 0) < 0) return {};
        std::uint16_t* row = pixels.data() + static_cast<size_t>(y) * width * bands;
        for (std::uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < bands; ++c) row[x * bands + c] = lut[line[static_cast<size_t>(x) * samples + c]];
    }
    try {
        VipsImage* copied = vips_image_new_from_memory_copy(pixels.data(), pixels.size() * 2, static_cast<int>(width),
                                                            static_cast<int>(height), bands, VIPS_FORMAT_USHORT);
        if (copied == nullptr) throw vips::VError();
        return vips::VImage(copied).copy(vips::VImage::option()->set(
            "interpretation", bands == 3 ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_GREY16));
    } catch (const vips::VError&) {
        vips_error_clear();
        return {};
    }
}

bool looksLikeTIFF(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    unsigned char magic[4] = {};
    const bool ok = std::fread(magic, 1, 4, f) == 4;
    std::fclose(f);
    return ok && ((std::memcmp(magic, "II*\0", 4) == 0) || (std::memcmp(magic, "MM\0*", 4) == 0));
}

}  // namespace

std::unique_ptr<SourceImage> loadImage(const std::string& path) {
    const std::string name = fileNameOf(path);
    // A FIFO, a device or a folder is no picture, and the readers below
    // would block on it or read it without end.
    if (!common::isRegularFile(path)) throw ComparisonVideoError::image(name);
    // Sequential access: each picture is read once, top to bottom, without
    // holding a fully decoded copy.
    std::optional<vips::VImage> image =
        common::openPicture(path, vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    if (!image && looksLikeTIFF(path)) image = readHalfFloatTIFF(path);
    if (!image) throw ComparisonVideoError::image(name);
    return std::make_unique<VipsSourceImage>(std::move(*image), name);
}

}  // namespace duoreel
