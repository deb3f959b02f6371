#include "picture_input.hpp"

#include <vips/vips.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace vecseek {

namespace {

void startVips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("vecseek") != 0) std::abort();
        // Pictures may change on disk between requests; never answer from a
        // cached decode, and keep memory bounded.
        vips_cache_set_max(0);
        vips_concurrency_set(1);
        // Standard error belongs to the daemon's own start-up failures only.
        g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                          [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    });
}

// Owns one VipsImage reference.
struct ImageRef {
    VipsImage* p = nullptr;
    ImageRef() = default;
    explicit ImageRef(VipsImage* i) : p(i) {}
    ImageRef(const ImageRef&) = delete;
    ImageRef& operator=(const ImageRef&) = delete;
    ~ImageRef() {
        if (p) g_object_unref(p);
    }
    void reset(VipsImage* i) {
        if (p) g_object_unref(p);
        p = i;
    }
};

// `out` is read only after the operation has run (a reference, not a copy).
bool step(ImageRef& img, int result, VipsImage*& out) {
    if (result != 0) {
        if (out) g_object_unref(out);
        return false;
    }
    img.reset(out);
    return true;
}

}  // namespace

std::optional<PictureInputFailure> drawPictureInput(const std::string& path, std::uint8_t* buffer) {
    startVips();
    // A cut-short file is a decoding failure, not a picture with a grey tail.
    ImageRef img(vips_image_new_from_file(path.c_str(), "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr));
    if (!img.p) {
        vips_error_clear();
        return PictureInputFailure{10};
    }
    const auto failed = [] {
        vips_error_clear();
        return PictureInputFailure{11};
    };
    VipsImage* out = nullptr;
    if (vips_image_get_interpretation(img.p) != VIPS_INTERPRETATION_sRGB ||
        vips_image_get_format(img.p) != VIPS_FORMAT_UCHAR) {
        out = nullptr;
        if (!step(img, vips_colourspace(img.p, &out, VIPS_INTERPRETATION_sRGB, nullptr), out)) return failed();
    }
    if (vips_image_hasalpha(img.p)) {
        VipsArrayDouble* black = vips_array_double_newv(1, 0.0);
        out = nullptr;
        const int r = vips_flatten(img.p, &out, "background", black, nullptr);
        vips_area_unref(VIPS_AREA(black));
        if (!step(img, r, out)) return failed();
    }
    if (img.p->Bands > 3) {
        out = nullptr;
        if (!step(img, vips_extract_band(img.p, &out, 0, "n", 3, nullptr), out)) return failed();
    } else if (img.p->Bands < 3) {
        out = nullptr;
        VipsImage* bands[3] = {img.p, img.p, img.p};
        if (!step(img, vips_bandjoin(bands, &out, 3, nullptr), out)) return failed();
    }
    const int w = img.p->Xsize, h = img.p->Ysize;
    out = nullptr;
    if (!step(img,
              vips_resize(img.p, &out, static_cast<double>(kPictureSide) / w, "vscale",
                          static_cast<double>(kPictureSide) / h, "kernel", VIPS_KERNEL_LANCZOS3, nullptr),
              out))
        return failed();
    if (img.p->Xsize != kPictureSide || img.p->Ysize != kPictureSide) {
        // Rounding of the scaled size can leave a pixel more or less; repeat the edge.
        out = nullptr;
        if (!step(img,
                  vips_embed(img.p, &out, 0, 0, kPictureSide, kPictureSide, "extend", VIPS_EXTEND_COPY, nullptr),
                  out))
            return failed();
    }
    if (vips_image_get_format(img.p) != VIPS_FORMAT_UCHAR) {
        out = nullptr;
        if (!step(img, vips_cast_uchar(img.p, &out, nullptr), out)) return failed();
    }
    std::size_t size = 0;
    void* rgb = vips_image_write_to_memory(img.p, &size);
    if (!rgb) return failed();
    if (size != kPictureBytes) {
        g_free(rgb);
        return failed();
    }
    std::memcpy(buffer, rgb, kPictureBytes);
    g_free(rgb);
    return std::nullopt;
}

}  // namespace vecseek
