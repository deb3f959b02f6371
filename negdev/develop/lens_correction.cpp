/*
 * Looks up a camera and lens in the lensfun database and corrects 16-bit RGB planes with the
 * models found. find() keeps the lens pointer, crop factor, focal length and aperture; apply()
 * builds a modifier from them for the plane's own size, evens out vignetting in place, then
 * resamples red, green and blue, each from its own position. Both passes run in parallel over
 * rows.
 */
#include "develop/lens_correction.hpp"

#include "image/parallel.hpp"

#include <lensfun/lensfun.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

namespace negdev {

struct LensCorrection::Impl {
    const lfLens* lens = nullptr;
    float crop = 1;
    float focal = 0;
    float aperture = 0;
};

namespace {

// The database is read once per process and kept: its camera and lens
// objects are referenced by the corrections.
lfDatabase* database() {
    // A failed load still counts as the one call, so db stays null for the rest of the process and
    // every find() returns null.
    static std::once_flag once;
    static lfDatabase* db = nullptr;
    std::call_once(once, [] {
        auto* d = new lfDatabase();
        if (d->Load() == LF_NO_ERROR) db = d;
        else delete d;
    });
    return db;
}

}  // namespace

// Defined here, where Impl is complete, because the unique_ptr must be able to delete it.
LensCorrection::~LensCorrection() = default;

std::unique_ptr<LensCorrection> LensCorrection::find(const LensInfo& info) {
    if (info.cameraModel.empty() || info.lensModel.empty()) return nullptr;
    lfDatabase* db = database();
    if (!db) return nullptr;
    const lfCamera** cameras = db->FindCamerasExt(info.cameraMake.c_str(), info.cameraModel.c_str());
    if (!cameras) return nullptr;
    const lfCamera* camera = cameras[0];
    // Only the list is freed; the camera it pointed to belongs to the database.
    lf_free(cameras);
    const lfLens** lenses =
        db->FindLenses(camera, info.lensMake.empty() ? nullptr : info.lensMake.c_str(), info.lensModel.c_str());
    if (!lenses) return nullptr;
    const lfLens* lens = lenses[0];
    lf_free(lenses);
    const bool hasModel = (lens->CalibDistortion && lens->CalibDistortion[0]) ||
                          (lens->CalibTCA && lens->CalibTCA[0]) || (lens->CalibVignetting && lens->CalibVignetting[0]);
    if (!hasModel) return nullptr;
    std::unique_ptr<LensCorrection> c(new LensCorrection());
    c->impl_ = std::make_unique<Impl>();
    c->impl_->lens = lens;
    c->impl_->crop = camera->CropFactor > 0 ? camera->CropFactor : 1.0f;
    c->impl_->focal = info.focalLength > 0 ? info.focalLength : lens->MinFocal;
    c->impl_->aperture = info.aperture > 0 ? info.aperture : (lens->MinAperture > 0 ? lens->MinAperture : 8.0f);
    c->lensName_ = std::string(lens->Maker ? lens->Maker : "") + " " + (lens->Model ? lens->Model : "");
    return c;
}

void LensCorrection::apply(PixelPlane& plane) const {
    const int w = plane.width, h = plane.height;
    if (w < 2 || h < 2) return;
    lfModifier mod(impl_->lens, impl_->crop, w, h);
    // Passing the lens's own type as the target geometry asks for no change of projection. The
    // flags returned say which corrections are in force.
    const int flags =
        mod.Initialize(impl_->lens, LF_PF_U16, impl_->focal, impl_->aperture, 10.0f, 1.0f, impl_->lens->Type,
                       LF_MODIFY_VIGNETTING | LF_MODIFY_TCA | LF_MODIFY_DISTORTION, false);
    // Vignetting depends on where a pixel was on the sensor, so it is corrected before the
    // resampling moves pixels.
    if (flags & LF_MODIFY_VIGNETTING) {
        parallelFor(h, [&](int y0, int y1) {
            mod.ApplyColorModification(plane.row(y0), 0.0f, float(y0), w, y1 - y0, LF_CR_3(RED, GREEN, BLUE),
                                       w * 3 * int(sizeof(std::uint16_t)));
        });
    }
    if (!(flags & (LF_MODIFY_TCA | LF_MODIFY_DISTORTION))) return;
    // The result needs a second plane, because a row may read source rows that another worker
    // would already have overwritten.
    PixelPlane out(w, h);
    parallelFor(h, [&](int y0, int y1) {
        std::vector<float> coords(std::size_t(w) * 6 + 4);
        for (int y = y0; y < y1; ++y) {
            std::uint16_t* dst = out.row(y);
            if (!mod.ApplySubpixelGeometryDistortion(0.0f, float(y), w, 1, coords.data())) {
                std::copy(plane.row(y), plane.row(y) + std::size_t(w) * 3, dst);
                continue;
            }
            for (int x = 0; x < w; ++x) {
                for (int c = 0; c < 3; ++c) {
                    const float sx = coords[std::size_t(x) * 6 + std::size_t(c) * 2];
                    const float sy = coords[std::size_t(x) * 6 + std::size_t(c) * 2 + 1];
                    const float fx = std::clamp(sx, 0.0f, float(w - 1)), fy = std::clamp(sy, 0.0f, float(h - 1));
                    // ix stops at w - 2 so that the right-hand neighbour exists, and iy likewise:
                    // with w = 100, a position clamped to 99 gives ix = 98 and ax = 1, the last
                    // pixel alone.
                    const int ix = std::min(int(fx), w - 2), iy = std::min(int(fy), h - 2);
                    const float ax = fx - float(ix), ay = fy - float(iy);
                    const std::uint16_t* r0 = plane.row(iy) + std::size_t(ix) * 3 + std::size_t(c);
                    const std::uint16_t* r1 = plane.row(iy + 1) + std::size_t(ix) * 3 + std::size_t(c);
                    const float v = (r0[0] * (1 - ax) + r0[3] * ax) * (1 - ay) + (r1[0] * (1 - ax) + r1[3] * ax) * ay;
                    dst[3 * x + c] = std::uint16_t(std::clamp(v + 0.5f, 0.0f, 65535.0f));
                }
            }
        }
    });
    plane.rgb.swap(out.rgb);
}

}  // namespace negdev
