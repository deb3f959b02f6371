// libvips behind SourceImage: demand-driven decoding, so only the part of a
// picture that reaches the frame is scaled, and memory stays bounded by the
// frame rather than by the file.
#include <tiffio.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/half_float.hpp"
#include "image_platform.hpp"
#include "request.hpp"

namespace duoreel {

namespace {

// libvips reports damaged files through GLib warnings as well as through its
// error buffer; standard error is reserved for progress and the final message.
void dropLogMessage(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

void ensureVips() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_log_set_default_handler(dropLogMessage, nullptr);
        g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                          dropLogMessage, nullptr);
        if (VIPS_INIT("duoreel") != 0) vips_error_clear();
        // Scaled pictures are computed once; keeping decoded tiles around
        // would only hold memory.
        vips_cache_set_max(0);
    });
}

// Owns one reference to a VipsImage.
struct ImageRef {
    VipsImage* image = nullptr;
    ImageRef() = default;
    explicit ImageRef(VipsImage* i) : image(i) {}
    ImageRef(const ImageRef&) = delete;
    ImageRef& operator=(const ImageRef&) = delete;
    ImageRef(ImageRef&& o) noexcept : image(o.image) { o.image = nullptr; }
    ImageRef& operator=(ImageRef&& o) noexcept {
        std::swap(image, o.image);
        return *this;
    }
    ~ImageRef() {
        if (image) g_object_unref(image);
    }
    VipsImage* get() const { return image; }
    VipsImage** out() { return &image; }
};

class VipsSourceImage : public SourceImage {
  public:
    VipsSourceImage(ImageRef image, std::string fileName) : image_(std::move(image)), fileName_(std::move(fileName)) {}

    int width() const override { return image_.get()->Xsize; }
    int height() const override { return image_.get()->Ysize; }

    PlacedBitmap render(const RectD& target, int windowWidth, int windowHeight,
                        const WorkingColorSpace& space) override {
        PlacedBitmap result = renderOrNull(target, windowWidth, windowHeight, space);
        vips_error_clear();
        return result;
    }

  private:
    [[noreturn]] void fail() const {
        vips_error_clear();
        throw ComparisonVideoError::image(fileName_);
    }

    // One pipeline step: `step` fills `next` from `current` or returns non-zero.
    template <class Step>
    void apply(ImageRef& current, Step step) const {
        ImageRef next;
        if (step(current.get(), next.out()) != 0 || !next.get()) fail();
        current = std::move(next);
    }

    PlacedBitmap renderOrNull(const RectD& target, int windowWidth, int windowHeight, const WorkingColorSpace& space) {
        const int iw = width(), ih = height();
        PlacedBitmap out;
        if (target.width <= 0 || target.height <= 0 || iw <= 0 || ih <= 0) return out;
        const double sx = target.width / iw, sy = target.height / ih;

        // The source pixels that land in the window, plus the reach of the
        // resampling kernel so the visible edge is filtered like the middle.
        const int marginX = static_cast<int>(std::ceil(3.0 / std::min(sx, 1.0))) + 1;
        const int marginY = static_cast<int>(std::ceil(3.0 / std::min(sy, 1.0))) + 1;
        auto clampTo = [](double v, int hi) { return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(hi))); };
        int x0 = clampTo(std::floor(-target.x / sx) - marginX, iw);
        int x1 = clampTo(std::ceil((windowWidth - target.x) / sx) + marginX, iw);
        int y0 = clampTo(std::floor(-target.y / sy) - marginY, ih);
        int y1 = clampTo(std::ceil((windowHeight - target.y) / sy) + marginY, ih);
        if (x1 <= x0 || y1 <= y0) return out;

        ImageRef current;
        g_object_ref(image_.get());
        current = ImageRef(image_.get());
        if (x0 != 0 || y0 != 0 || x1 != iw || y1 != ih)
            apply(current, [&](VipsImage* in, VipsImage** o) {
                return vips_extract_area(in, o, x0, y0, x1 - x0, y1 - y0, nullptr);
            });
        const int cw = x1 - x0, ch = y1 - y0;

        const bool alpha = vips_image_hasalpha(current.get());
        const VipsBandFormat sourceFormat = current.get()->BandFmt;
        // Filter colour and coverage together so transparent pixels do not
        // bleed their hidden colour into the edges.
        if (alpha) apply(current, [](VipsImage* in, VipsImage** o) { return vips_premultiply(in, o, nullptr); });

        const int ow = std::max(1, static_cast<int>(std::lround(cw * sx)));
        const int oh = std::max(1, static_cast<int>(std::lround(ch * sy)));
        if (ow != cw || oh != ch) {
            double hs = static_cast<double>(ow) / cw, vs = static_cast<double>(oh) / ch;
            apply(current, [&](VipsImage* in, VipsImage** o) {
                return vips_resize(in, o, hs, "vscale", vs, "kernel", VIPS_KERNEL_LANCZOS3, nullptr);
            });
        }
        // Where the scaled pixels land in the frame; when enlarging, the kernel
        // margin above spans many output pixels, so only the window (plus one
        // pixel) is kept. The pipeline is lazy: cut pixels are never computed.
        const double kx = cw * sx / current.get()->Xsize, ky = ch * sy / current.get()->Ysize;
        double px = target.x + x0 * sx, py = target.y + y0 * sy;
        {
            const int rw = current.get()->Xsize, rh = current.get()->Ysize;
            int ox0 = clampTo(std::floor(-px / kx) - 1, rw), ox1 = clampTo(std::ceil((windowWidth - px) / kx) + 1, rw);
            int oy0 = clampTo(std::floor(-py / ky) - 1, rh), oy1 = clampTo(std::ceil((windowHeight - py) / ky) + 1, rh);
            if (ox1 <= ox0 || oy1 <= oy0) return out;
            if (ox0 != 0 || oy0 != 0 || ox1 != rw || oy1 != rh) {
                apply(current, [&](VipsImage* in, VipsImage** o) {
                    return vips_extract_area(in, o, ox0, oy0, ox1 - ox0, oy1 - oy0, nullptr);
                });
                px += ox0 * kx;
                py += oy0 * ky;
            }
        }
        if (alpha) {
            apply(current, [](VipsImage* in, VipsImage** o) { return vips_unpremultiply(in, o, nullptr); });
            apply(current, [&](VipsImage* in, VipsImage** o) { return vips_cast(in, o, sourceFormat, nullptr); });
        }

        // Embedded profiles are honoured; a damaged profile is ignored rather
        // than refusing the picture.
        if (vips_image_get_typeof(current.get(), VIPS_META_ICC_NAME)) {
            ImageRef converted;
            if (vips_icc_transform(current.get(), converted.out(), "srgb", "embedded", TRUE, "intent",
                                   VIPS_INTENT_RELATIVE, "depth", 8, nullptr) == 0 &&
                converted.get())
                current = std::move(converted);
            else
                vips_error_clear();
        }
        if (current.get()->Type != VIPS_INTERPRETATION_sRGB || current.get()->BandFmt != VIPS_FORMAT_UCHAR)
            apply(current, [](VipsImage* in, VipsImage** o) {
                return vips_colourspace(in, o, VIPS_INTERPRETATION_sRGB, nullptr);
            });
        if (current.get()->BandFmt != VIPS_FORMAT_UCHAR)
            apply(current, [](VipsImage* in, VipsImage** o) { return vips_cast_uchar(in, o, nullptr); });

        const int bands = current.get()->Bands;
        if (bands < 1) fail();
        size_t size = 0;
        void* raw = vips_image_write_to_memory(current.get(), &size);
        if (!raw) fail();
        std::unique_ptr<void, void (*)(void*)> memory(raw, g_free);
        const int rw = current.get()->Xsize, rh = current.get()->Ysize;
        if (size < static_cast<size_t>(rw) * rh * bands) fail();

        const bool hasAlpha = bands == 2 || bands >= 4;
        const bool grey = bands < 3;
        out.bitmap.width = rw;
        out.bitmap.height = rh;
        out.bitmap.pixels.resize(static_cast<size_t>(rw) * rh);
        const auto& lut = space.fromSRGB;
        const auto* src = static_cast<const std::uint8_t*>(raw);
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
        out.placement = {px, py, rw * kx, rh * ky};
        return out;
    }

    ImageRef image_;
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
ImageRef readHalfFloatTIFF(const std::string& path) {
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
        height == 0 || static_cast<std::int64_t>(width) * height > kMaxSourcePixels)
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
    ImageRef image(vips_image_new_from_memory_copy(pixels.data(), pixels.size() * 2, static_cast<int>(width),
                                                   static_cast<int>(height), bands, VIPS_FORMAT_USHORT));
    if (!image.get()) return {};
    image.get()->Type = bands == 3 ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_GREY16;
    return image;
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
    ensureVips();
    const std::string name = fileNameOf(path);
    // Sequential access: each picture is read once, top to bottom, without
    // holding a fully decoded copy.
    ImageRef image(vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
    if (!image.get()) {
        vips_error_clear();
        if (looksLikeTIFF(path)) image = readHalfFloatTIFF(path);
        if (!image.get()) throw ComparisonVideoError::image(name);
    }
    const std::int64_t pixels = static_cast<std::int64_t>(image.get()->Xsize) * image.get()->Ysize;
    if (image.get()->Xsize <= 0 || image.get()->Ysize <= 0 || pixels > kMaxSourcePixels)
        throw ComparisonVideoError::image(name);
    return std::make_unique<VipsSourceImage>(std::move(image), name);
}

}  // namespace duoreel
