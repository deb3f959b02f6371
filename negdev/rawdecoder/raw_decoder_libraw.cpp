// The RAW decoder over LibRaw: LibRaw unpacks the sensor data, applies the
// white balance, demosaics and converts to linear sRGB primaries; lensfun and
// the stages of develop/stages.hpp do the rest. See DECODER.md for the
// generations.
#include "rawdecoder/raw_decoder.hpp"

#include "common/io.hpp"
#include "common/pixel_limit.hpp"
#include "develop/bayer_develop.hpp"
#include "develop/color_temperature.hpp"
#include "develop/lens_correction.hpp"
#include "develop/stages.hpp"
#include "image/parallel.hpp"
#include "image/resample.hpp"
#include "rawdecoder/libraw_mosaic.hpp"
#include "rawdecoder/libraw_parallel_unpack.hpp"

#include <libraw/libraw.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace negdev {
namespace {

// One row per decoder generation. Its index in generations() is what generation_ and
// RenderKey::generation hold, so the order of the rows matters.
struct Generation {
    DecoderVersion version;
    int demosaic;           // LibRaw user_qual
    bool colorNoiseManual;  // colour noise reduction is a setting; else automatic
    bool localToneMap;
};

// The table is built once, on first use. The decoder starts at index 1, so inserting or reordering
// rows changes the default generation.
const std::vector<Generation>& generations() {
    static const std::vector<Generation> g{
        {{"8", "version8"}, 0, true, false},
        {{"9", "version9"}, 2, false, true},
    };
    return g;
}

// XYZ (D65) to linear sRGB: the stand-in camera matrix for files without one.
constexpr Matrix3 kXyzToSrgb{3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108,
                             0.0415560, 0.0556434,  -0.2040259, 1.0572252};

// The settings that decide the pixels of a full-size rendering. Equality of two keys is what
// allows the kept plane or a background development to be reused, so a new setting that changes
// pixels must be added here or a stale picture is returned. The scale factor is left out because
// only full-size planes are kept.
struct RenderKey {
    std::size_t generation = 0;
    std::array<float, 3> multipliers{};
    StageSettings stages;
    float extendedDynamicRange = 0;
    bool lens = false;
    bool operator==(const RenderKey&) const = default;
};

// Despite its name this records the problem: data points to the decoder's dataError_, which is
// tested after unpacking and after dcraw_process.
void ignoreDataError(void* data, const char*, const int) { *static_cast<bool*>(data) = true; }
void ignoreMemoryError(void*, const char*, const char*) {}

// Setters only store settings; outputImage unpacks the sensor data once and returns an Image whose
// pixels are made later from a snapshot of those settings. Files with a usable Bayer mosaic go
// through the project's own development, the others through LibRaw's dcraw_process. The deferred
// functions hold a plain pointer to the decoder, so it must outlive any Image whose pixels are
// still to be made.
class LibRawDecoder final : public RawDecoder {
  public:
    // Returns null for anything that is not a regular file, that LibRaw cannot open, that has no
    // pixels or colours, or that exceeds the pixel limit. Corrupt sensor data is not noticed here,
    // only in outputImage.
    static std::unique_ptr<RawDecoder> open(const std::filesystem::path& path) {
        // LibRaw's open blocks on a FIFO without a writer and reads a device
        // without end; neither is a RAW file.
        if (!common::isRegularFile(path.string())) return nullptr;
        // The handler below keeps the address of dataError_, so the decoder is put on the heap
        // first and must not move afterwards. The constructor is private, which rules out
        // make_unique.
        std::unique_ptr<LibRawDecoder> d(new LibRawDecoder(path));
        d->raw_.set_dataerror_handler(ignoreDataError, &d->dataError_);
        d->raw_.set_memerror_handler(ignoreMemoryError, nullptr);
        if (d->raw_.open_file(path.c_str()) != LIBRAW_SUCCESS) return nullptr;
        const auto& s = d->raw_.imgdata.sizes;
        if (s.width < 1 || s.height < 1 || d->raw_.imgdata.idata.colors < 1) return nullptr;
        // The limit is tested on the raw size, margins included, before anything is unpacked.
        if (!common::withinPixelLimit(s.raw_width, s.raw_height)) return nullptr;
        // LibRaw shrinks its sizes after a half-size development: keep the full ones.
        d->fullWidth_ = (s.flip & 4) ? s.height : s.width;
        // Bit 4 of flip swaps the axes: a picture of 6000 by 4000 with flip 6 gets a full width of
        // 4000 and a full height of 6000.
        d->fullHeight_ = (s.flip & 4) ? s.width : s.height;
        d->setUpColor();
        d->setUpLens();
        return d;
    }

    std::vector<DecoderVersion> supportedDecoderVersions() const override {
        std::vector<DecoderVersion> v;
        for (const auto& g : generations()) v.push_back(g.version);
        return v;
    }
    DecoderVersion decoderVersion() const override { return generations()[generation_].version; }
    // An unknown identifier changes nothing. Amounts set under the previous generation stay
    // stored; isSupported and key() decide whether they count under the new one.
    void setDecoderVersion(const std::string& identifier) override {
        for (std::size_t i = 0; i < generations().size(); ++i)
            if (generations()[i].version.identifier == identifier) generation_ = i;
    }

    float neutralTemperature() const override { return float(neutral_.temperature); }
    // Any finite value, even one equal to the current temperature, sets neutralChanged_ and so
    // moves multipliers() from the as-shot values to ones computed from neutral_.
    void setNeutralTemperature(float kelvin) override {
        if (!std::isfinite(kelvin)) return;
        neutral_.temperature = std::clamp(double(kelvin), kMinimumTemperature, kMaximumTemperature);
        neutralChanged_ = true;
    }
    float neutralTint() const override { return float(neutral_.tint); }
    void setNeutralTint(float tint) override {
        if (!std::isfinite(tint)) return;
        neutral_.tint = std::clamp(double(tint), -double(kLargestTint), double(kLargestTint));
        neutralChanged_ = true;
    }

    bool isSupported(RawAmount a) const override {
        const Generation& g = generations()[generation_];
        switch (a) {
            case RawAmount::localToneMap: return g.localToneMap;
            // With fewer than three colours the output channels are copies of one another, so
            // there is no colour noise to reduce.
            case RawAmount::colorNoiseReduction: return g.colorNoiseManual && colors_ >= 3;
            default: return true;
        }
    }
    float amount(RawAmount a) const override { return isSupported(a) ? amounts_[std::size_t(a)] : 0.0f; }
    // Unsupported amounts and values that are not finite are dropped; the rest are clamped.
    // Contrast runs from -1 to 1, detail, sharpness and extended dynamic range from 0 to 2, the
    // others from 0 to 1. So 1.5 stays 1.5 for sharpness but becomes 1 for boost.
    void setAmount(RawAmount a, float v) override {
        if (!isSupported(a) || !std::isfinite(v)) return;
        float lo = 0, hi = 1;
        if (a == RawAmount::contrast) lo = -1;
        if (a == RawAmount::detail || a == RawAmount::sharpness || a == RawAmount::extendedDynamicRange) hi = 2;
        amounts_[std::size_t(a)] = std::clamp(v, lo, hi);
    }

    bool isLensCorrectionSupported() const override { return lens_ != nullptr; }
    bool lensCorrectionEnabled() const override { return lens_ && lensEnabled_; }
    void setLensCorrectionEnabled(bool enabled) override {
        if (lens_) lensEnabled_ = enabled;
    }

    void setLinearSpaceFilter(std::optional<LinearColorMatrix> filter) override { matrix_ = std::move(filter); }

    float scaleFactor() const override { return scale_; }
    // Zero, negative and non-finite scales keep the previous one, and larger scales become 1, so
    // scale_ stays above 0 and at most 1 and the picture is never enlarged.
    void setScaleFactor(float scale) override {
        if (std::isfinite(scale) && scale > 0) scale_ = std::min(scale, 1.0f);
    }

    std::optional<Image> outputImage() override {
        // Unpacking reads the whole sensor image, so a truncated or corrupt
        // file is found here; demosaicing and the stages wait until the
        // pixels are needed.
        if (!unpacked_) {
            // A failed unpack is remembered, so later calls fail at once instead of reading the
            // file again.
            if (unpackFailed_) return std::nullopt;
            // LibRaw can report damaged data through the handler and still return success, so both
            // are tested.
            if (raw_.unpackSensorData() != LIBRAW_SUCCESS || dataError_) {
                unpackFailed_ = true;
                return std::nullopt;
            }
            unpacked_ = true;
            sensor_ = bayerMosaic(raw_.imgdata);
            bayer_ = sensor_.has_value();
        }
        // The key is copied into the deferred functions, so setters called after this point do not
        // alter an image already handed out.
        const RenderKey k = key();
        const int fullW = fullWidth_, fullH = fullHeight_;
        const double scale = scale_;
        if (scale >= 1)
            return Image([this, k] { return fullPlane(k); }, Rect{0, 0, double(fullW), double(fullH)}, 0, 0);
        // The extent keeps the exact fractional size while the plane has whole pixels, at least
        // one each way: a width of 6001 at scale 0.25 gives an extent of 1500.25 and 1500 pixels.
        const double w = fullW * scale, h = fullH * scale;
        const int pw = std::max(1, int(std::floor(w))), ph = std::max(1, int(std::floor(h)));
        // A half-size development has enough pixels only when the target is at most half the full
        // size. It is limited to files with a colour filter pattern or a single colour; others are
        // reduced from the full plane.
        const bool halfSize = !bayer_ && scale <= 0.5 && (raw_.imgdata.idata.filters != 0 || colors_ == 1);
        return Image(
            [this, k, halfSize, pw, ph]() -> std::shared_ptr<const PixelPlane> {
                // The two reduced paths above the last line neither read nor replace the kept
                // full-size plane; the last one goes through fullPlane and so fills it.
                if (bayer_) return scaledPlane(k, pw, ph);
                if (halfSize) return resampledPlane(*develop(k, true), pw, ph);
                return resampledPlane(*fullPlane(k), pw, ph);
            },
            Rect{0, 0, w, h}, 0, 0);
    }

    // Starts the full-size development ahead of need. It does nothing before outputImage has
    // unpacked a Bayer mosaic, when the kept plane already matches, or while an earlier start is
    // still held, even if that one was for other settings; fullPlane sorts that out by comparing
    // keys.
    void prepareFullScale() override {
        if (!bayer_ || background_) return;
        const RenderKey k = key();
        if (full_ && fullKey_ == k) return;
        try {
            background_ = std::make_unique<BayerDevelopmentInBackground>(*sensor_, mosaicRendering(k));
            backgroundKey_ = k;
        } catch (const std::exception&) {
            // No thread or memory to spare now: the development runs, and
            // reports its failure, when the image is needed.
        }
    }

  private:
    explicit LibRawDecoder(const std::filesystem::path& path) : raw_(path) {}

    // The white balance must exist before the neutral point is derived from the as-shot
    // multipliers, so the matrix is settled first, with the sRGB one as a last resort.
    void setUpColor() {
        const auto& c = raw_.imgdata.color;
        colors_ = raw_.imgdata.idata.colors;
        if (auto m = xyzToCamera()) whiteBalance_ = CameraWhiteBalance::make(*m);
        if (!whiteBalance_) whiteBalance_ = CameraWhiteBalance::make(kXyzToSrgb);
        auto valid = [](const float* v) {
            return v[0] > 0 && v[1] > 0 && v[2] > 0 && std::isfinite(v[0] + v[1] + v[2]);
        };
        // Multipliers are scaled so that green is 1: camera values of 2048, 1024 and 1536 become
        // 2, 1 and 1.5. The camera's own balance comes first, then LibRaw's daylight one, then
        // none at all.
        if (valid(c.cam_mul)) asShot_ = {c.cam_mul[0] / c.cam_mul[1], 1.0, c.cam_mul[2] / c.cam_mul[1]};
        else if (valid(c.pre_mul)) asShot_ = {c.pre_mul[0] / c.pre_mul[1], 1.0, c.pre_mul[2] / c.pre_mul[1]};
        else asShot_ = {1.0, 1.0, 1.0};
        // If no temperature fits the multipliers, 6504 K and tint 0 are reported, yet rendering
        // still uses asShot_ because neutralChanged_ stays false.
        neutral_ = whiteBalance_->fromMultipliers(asShot_).value_or(TemperatureTint{6504, 0});
        // Boost starts at full strength; the other amounts start at 0.
        amounts_[std::size_t(RawAmount::boost)] = 1.0f;
    }

    // Correction is switched on by default as soon as a matching lens is found. Without one, lens_
    // stays null and the setter has no effect.
    void setUpLens() {
        const auto& r = raw_.imgdata;
        LensInfo info;
        info.cameraMake = r.idata.make;
        info.cameraModel = r.idata.model;
        info.lensMake = r.lens.LensMake;
        info.lensModel = r.lens.Lens;
        info.focalLength = r.other.focal_len;
        info.aperture = r.other.aperture;
        lens_ = LensCorrection::find(info);
        lensEnabled_ = lens_ != nullptr;
    }

    // The camera's XYZ-to-raw matrix: the camera table's, else the DNG's
    // (the D65 one first), else recovered from LibRaw's camera-to-sRGB matrix
    // and its daylight multipliers.
    std::optional<Matrix3> xyzToCamera() const {
        const auto& c = raw_.imgdata.color;
        // Copies three rows and treats the matrix as absent unless at least one entry is finite
        // and not zero. Only the first three rows are read, so a fourth colour is left out.
        auto fromRows = [](const float(*rows)[3]) -> std::optional<Matrix3> {
            Matrix3 m{};
            bool any = false;
            for (int r = 0; r < 3; ++r)
                for (int k = 0; k < 3; ++k) {
                    m[std::size_t(r * 3 + k)] = rows[r][k];
                    any = any || (rows[r][k] != 0 && std::isfinite(rows[r][k]));
                }
            return any ? std::optional<Matrix3>(m) : std::nullopt;
        };
        if (auto m = fromRows(c.cam_xyz)) return m;
        // The first pass accepts only calibrations for illuminant 21, the Exif code for D65; the
        // second takes the first usable one for any illuminant.
        for (int pass = 0; pass < 2; ++pass)
            for (const auto& d : c.dng_color)
                if (pass == 1 || d.illuminant == 21)
                    if (auto m = fromRows(d.colormatrix)) return m;
        Matrix3 rgbCam{}, camRgb{};
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) rgbCam[std::size_t(r * 3 + k)] = c.rgb_cam[r][k];
        // These multipliers are divisors below, so a zero or negative one ends the attempt.
        if (c.pre_mul[0] <= 0 || c.pre_mul[1] <= 0 || c.pre_mul[2] <= 0) return std::nullopt;
        auto inverse = CameraWhiteBalance::make(rgbCam);  // only to test invertibility
        if (!inverse) return std::nullopt;
        camRgb = invert(rgbCam);
        Matrix3 out{};
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) {
                // XYZ is taken to linear sRGB, then by the inverse matrix to white-balanced camera
                // values. Dividing each row by its daylight multiplier removes that balance and
                // leaves raw camera values.
                double v = 0;
                for (int j = 0; j < 3; ++j) v += camRgb[std::size_t(r * 3 + j)] * kXyzToSrgb[std::size_t(j * 3 + k)];
                out[std::size_t(r * 3 + k)] = v / c.pre_mul[r];
            }
        return out;
    }

    // Divides the cofactors by the determinant without testing it for zero, so the caller must
    // first rule out a singular matrix, as xyzToCamera does through CameraWhiteBalance::make.
    static Matrix3 invert(const Matrix3& m) {
        const double c00 = m[4] * m[8] - m[5] * m[7], c01 = m[5] * m[6] - m[3] * m[8], c02 = m[3] * m[7] - m[4] * m[6];
        const double k = 1 / (m[0] * c00 + m[1] * c01 + m[2] * c02);
        return {c00 * k, (m[2] * m[7] - m[1] * m[8]) * k, (m[1] * m[5] - m[2] * m[4]) * k,
                c01 * k, (m[0] * m[8] - m[2] * m[6]) * k, (m[2] * m[3] - m[0] * m[5]) * k,
                c02 * k, (m[1] * m[6] - m[0] * m[7]) * k, (m[0] * m[4] - m[1] * m[3]) * k};
    }

    // Until the neutral point is set, the as-shot multipliers are used directly, which avoids the
    // rounding and clamping of a detour through temperature and tint. They also serve files with
    // fewer than three colours and neutral points that yield no multipliers.
    std::array<float, 3> multipliers() const {
        if (!neutralChanged_ || colors_ < 3) return {float(asShot_[0]), float(asShot_[1]), float(asShot_[2])};
        const auto m = whiteBalance_->multipliersFor(neutral_);
        if (!m) return {float(asShot_[0]), float(asShot_[1]), float(asShot_[2])};
        return {float((*m)[0]), float((*m)[1]), float((*m)[2])};
    }

    // Gathers the current settings into one value. The amounts are read straight from amounts_, so
    // what the generation or the colour count rules out has to be filtered here.
    RenderKey key() const {
        RenderKey k;
        k.generation = generation_;
        k.multipliers = multipliers();
        const Generation& g = generations()[generation_];
        k.stages.boost = amounts_[std::size_t(RawAmount::boost)];
        // The stored amount survives a change of generation, so it must be forced to 0 where the
        // generation has no local tone mapping.
        k.stages.localToneMap = g.localToneMap ? amounts_[std::size_t(RawAmount::localToneMap)] : 0.0f;
        k.stages.contrast = amounts_[std::size_t(RawAmount::contrast)];
        k.stages.detail = amounts_[std::size_t(RawAmount::detail)];
        k.stages.sharpness = amounts_[std::size_t(RawAmount::sharpness)];
        k.stages.luminanceNoiseReduction = amounts_[std::size_t(RawAmount::luminanceNoiseReduction)];
        if (colors_ >= 3)
            k.stages.colorNoiseReduction =
                g.colorNoiseManual ? amounts_[std::size_t(RawAmount::colorNoiseReduction)] : automaticColorNoise();
        k.stages.colorMatrix = matrix_;
        // Kept outside the stage settings because it acts earlier, when clipped highlights are
        // treated during development.
        k.extendedDynamicRange = amounts_[std::size_t(RawAmount::extendedDynamicRange)];
        k.lens = lensCorrectionEnabled();
        return k;
    }

    // The automatic colour noise reduction of the newer generation starts at
    // ISO 400 (below it colour noise is not visible) with 0.3 and grows by
    // 0.1 per stop, at most 0.8.
    float automaticColorNoise() const {
        const float iso = raw_.imgdata.other.iso_speed;
        // Written as a negation so that a speed that is not a number also gives 0.
        if (!(iso >= 400)) return 0.0f;
        // ISO 1600 is two stops above 400 and gives 0.5; the limit of 0.8 is reached at ISO 12800,
        // five stops above.
        return std::min(0.3f + 0.1f * std::log2(iso / 400.0f), 0.8f);
    }

    // Demosaics at full or half size and applies the stages.
    std::shared_ptr<PixelPlane> develop(const RenderKey& k, bool half) {
        // The same LibRaw object serves half-size and full-size runs under different keys, so the
        // parameters are written anew on each call.
        auto& p = raw_.imgdata.params;
        p.half_size = half ? 1 : 0;
        p.user_qual = generations()[k.generation].demosaic;
        // Output 1 selects sRGB primaries, and the two gamma values of 1 ask for a linear curve,
        // which the later stages work on.
        p.output_color = 1;
        p.output_bps = 16;
        p.gamm[0] = 1.0;
        p.gamm[1] = 1.0;
        p.no_auto_bright = 1;
        p.use_camera_matrix = 1;
        // Both automatic balances are off so that the multipliers from the key decide.
        p.use_camera_wb = 0;
        p.use_auto_wb = 0;
        // Extended dynamic range rebuilds clipped highlights instead of clipping them to white.
        p.highlight = k.extendedDynamicRange > 0 ? 2 : 0;
        p.user_mul[0] = k.multipliers[0];
        p.user_mul[1] = k.multipliers[1];
        p.user_mul[2] = k.multipliers[2];
        // The fourth entry is the second green of a Bayer pattern and gets the same multiplier as
        // the first, so the two greens stay balanced.
        p.user_mul[3] = k.multipliers[1];
        if (raw_.dcraw_process() != LIBRAW_SUCCESS || dataError_ || !raw_.imgdata.image)
            throw std::runtime_error("LibRaw could not develop the RAW image.");
        const auto& s = raw_.imgdata.sizes;
        const int iw = s.iwidth, ih = s.iheight, flip = s.flip;
        const bool swap = flip & 4;
        // The output size is taken after orientation, while iw and ih keep describing LibRaw's
        // unrotated buffer.
        const int ow = swap ? ih : iw, oh = swap ? iw : ih;
        auto plane = std::make_shared<PixelPlane>(ow, oh);
        const auto* image = raw_.imgdata.image;
        parallelFor(oh, [&](int y0, int y1) {
            for (int row = y0; row < y1; ++row) {
                std::uint16_t* dst = plane->row(row);
                for (int col = 0; col < ow; ++col) {
                    // Works back from the output pixel to its source: the axes are swapped first,
                    // then mirrored in source coordinates. With iw 3, ih 2 and flip 6, output row
                    // 0, column 0 reads source row 1, column 0, so the bottom left corner moves to
                    // the top left, a clockwise quarter turn.
                    int r = row, c = col;
                    if (flip & 4) std::swap(r, c);
                    if (flip & 2) r = ih - 1 - r;
                    if (flip & 1) c = iw - 1 - c;
                    const auto* px = image[std::size_t(r) * std::size_t(iw) + std::size_t(c)];
                    dst[3 * col] = px[0];
                    // A file with fewer than three colours has its first channel repeated, giving
                    // neutral grey.
                    dst[3 * col + 1] = colors_ >= 3 ? px[1] : px[0];
                    dst[3 * col + 2] = colors_ >= 3 ? px[2] : px[0];
                }
            }
        });
        // The pixels are copied by now, so LibRaw's working image can go before the stages run.
        // The unpacked sensor data stays, which lets a later call develop again.
        raw_.free_image();
        if (k.lens && lens_) lens_->apply(*plane);
        // The last argument tells the stages how large this plane is against the full picture: a
        // plane 3000 wide from a full width of 6000 gives 0.5. The maximum with 1 prevents a
        // division by zero.
        applyStages(*plane, k.stages, std::min(1.0, double(ow) / std::max(1, fullWidth_)));
        return plane;
    }

    // How the mosaic is developed under a recipe: white balance, demosaic,
    // highlights, camera matrix and orientation.
    BayerRendering mosaicRendering(const RenderKey& k) {
        BayerRendering rendering;
        rendering.multipliers = k.multipliers;
        rendering.demosaic =
            generations()[k.generation].demosaic == 0 ? Demosaic::bilinear : Demosaic::patternedPixelGrouping;
        rendering.rebuildHighlights = k.extendedDynamicRange > 0;
        takeColorAndOrientation(raw_.imgdata, rendering);
        // Depends only on the mosaic, not on the settings, so it is computed once and kept for
        // later renderings.
        if (!largestAboveBlack_) largestAboveBlack_ = largestAboveBlack(*sensor_);
        rendering.largestAboveBlack = largestAboveBlack_;
        return rendering;
    }

    // A development at a reduced size, straight from the mosaic onto the
    // smaller grid (no full-size image is made), then lens-corrected and run
    // through the stages at that size.
    std::shared_ptr<const PixelPlane> scaledPlane(const RenderKey& k, int width, int height) {
        auto plane = developBayerScaled(*sensor_, mosaicRendering(k), width, height);
        if (k.lens && lens_) lens_->apply(*plane);
        applyStages(*plane, k.stages, std::min(1.0, double(width) / std::max(1, fullWidth_)));
        return plane;
    }

    // The full-size rendering of a recipe; the last one is kept, since the
    // preview and the working image usually share it.
    std::shared_ptr<const PixelPlane> fullPlane(const RenderKey& k) {
        // Handing out the shared pointer lets callers keep a plane after the cache has moved on to
        // another one.
        if (full_ && fullKey_ == k) return full_;
        // The old plane is released before the new one is made, so the cache does not hold one
        // full-size picture while another is built. If development throws, the cache is left empty
        // and not stale.
        full_.reset();
        std::shared_ptr<PixelPlane> plane;
        if (bayer_) {
            // A development started in the background for these settings is
            // finished; one for others is dropped.
            std::unique_ptr<BayerDevelopmentInBackground> started = std::move(background_);
            // Moving the pointer out leaves background_ empty whatever happens next, so
            // prepareFullScale can start another. If the keys differ or finish yields no plane,
            // the mosaic is developed here instead.
            if (started && backgroundKey_ == k) plane = started->finish();
            started.reset();
            if (!plane) plane = developBayer(*sensor_, mosaicRendering(k));
            if (k.lens && lens_) lens_->apply(*plane);
            applyStages(*plane, k.stages, 1.0);
        } else {
            plane = develop(k, false);
        }
        // The developed size can differ from the one recorded at opening; resampling makes the
        // plane match the extent that outputImage announced.
        if (plane->width != fullWidth_ || plane->height != fullHeight_)
            plane = resampledPlane(*plane, fullWidth_, fullHeight_);
        full_ = plane;
        fullKey_ = k;
        return full_;
    }

    ParallelUnpackLibRaw raw_;
    // Set by the data error handler and never cleared, so one report of damage makes later LibRaw
    // developments fail too.
    bool dataError_ = false;
    bool unpacked_ = false;
    bool unpackFailed_ = false;
    int fullWidth_ = 0;
    int fullHeight_ = 0;
    int colors_ = 3;
    std::size_t generation_ = 1;  // the newest generation until one is chosen
    std::optional<CameraWhiteBalance> whiteBalance_;
    std::array<double, 3> asShot_{1, 1, 1};
    TemperatureTint neutral_;
    bool neutralChanged_ = false;
    // Indexed by the numeric value of RawAmount, so every enumerator must be below 8.
    std::array<float, 8> amounts_{};
    std::optional<LinearColorMatrix> matrix_;
    std::unique_ptr<LensCorrection> lens_;
    bool lensEnabled_ = false;
    float scale_ = 1.0f;
    std::shared_ptr<const PixelPlane> full_;
    RenderKey fullKey_;
    // Set after unpacking when our own development serves the file.
    std::optional<BayerMosaic> sensor_;
    bool bayer_ = false;
    std::optional<unsigned> largestAboveBlack_;
    // Destroyed before the mosaic it reads.
    std::unique_ptr<BayerDevelopmentInBackground> background_;
    RenderKey backgroundKey_;
};

}  // namespace

std::unique_ptr<RawDecoder> openRawDecoder(const std::filesystem::path& path) { return LibRawDecoder::open(path); }

}  // namespace negdev
