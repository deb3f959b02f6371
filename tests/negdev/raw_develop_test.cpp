// Our own development of Bayer mosaics against LibRaw's dcraw_process with
// the same settings, on generated DNG files: the pixels must agree.
#include "develop/bayer_develop.hpp"
#include "image/resample.hpp"
#include "rawdecoder/libraw_mosaic.hpp"
#include "raw_synthetic_dng.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

using namespace negdev;

struct Comparison {
    double meanAbs = 0;
    int maxAbs = 0;
    std::size_t differing = 0;  // samples more than 2 apart
};

// LibRaw's development of `path` and ours, both with the file's as-shot white balance.
Comparison compareWithLibRaw(const std::filesystem::path& path, int quality, bool rebuildHighlights) {
    auto raw = std::make_unique<LibRaw>();
    EXPECT_EQ(raw->open_file(path.c_str()), LIBRAW_SUCCESS);
    EXPECT_EQ(raw->unpack(), LIBRAW_SUCCESS);
    const auto mosaic = bayerMosaic(raw->imgdata);
    EXPECT_TRUE(mosaic);
    if (!mosaic) return {};
    BayerRendering rendering;
    const float* mul = raw->imgdata.color.cam_mul;
    rendering.multipliers = {mul[0] / mul[1], 1.0f, mul[2] / mul[1]};
    rendering.demosaic = quality == 0 ? Demosaic::bilinear : Demosaic::patternedPixelGrouping;
    rendering.rebuildHighlights = rebuildHighlights;
    takeColorAndOrientation(raw->imgdata, rendering);
    const auto ours = developBayer(*mosaic, rendering);

    auto& p = raw->imgdata.params;
    p.user_qual = quality;
    p.output_color = 1;
    p.output_bps = 16;
    p.gamm[0] = p.gamm[1] = 1.0;
    p.no_auto_bright = 1;
    p.use_camera_wb = 0;
    p.highlight = rebuildHighlights ? 2 : 0;
    for (int c = 0; c < 3; ++c) p.user_mul[c] = rendering.multipliers[std::size_t(c)];
    p.user_mul[3] = p.user_mul[1];
    EXPECT_EQ(raw->dcraw_process(), LIBRAW_SUCCESS);
    int err = 0;
    libraw_processed_image_t* theirs = raw->dcraw_make_mem_image(&err);
    EXPECT_TRUE(theirs);
    if (!theirs) return {};
    EXPECT_EQ(theirs->width, ours->width);
    EXPECT_EQ(theirs->height, ours->height);
    Comparison c;
    if (theirs->width == ours->width && theirs->height == ours->height) {
        const auto* t = reinterpret_cast<const std::uint16_t*>(theirs->data);
        double sum = 0;
        for (std::size_t i = 0; i < ours->rgb.size(); ++i) {
            const int d = std::abs(int(ours->rgb[i]) - int(t[i]));
            sum += d;
            c.maxAbs = std::max(c.maxAbs, d);
            c.differing += d > 2;
        }
        c.meanAbs = sum / double(ours->rgb.size());
    }
    LibRaw::dcraw_clear_mem(theirs);
    return c;
}

TEST(BayerDevelopment, MatchesLibRawForEachDemosaicAndHighlightMode) {
    testsupport::TempDir dir;
    synth::DngOptions plain;
    plain.width = 203;  // odd sizes reach every border case
    plain.height = 151;
    plain.noise = 30;
    synth::writeDng(dir / "plain.dng", plain);
    synth::DngOptions turned = plain;
    turned.orientation = 6;
    synth::writeDng(dir / "turned.dng", turned);
    synth::DngOptions lossless = plain;
    lossless.losslessJpeg = true;  // the generator's lossless JPEG tiles, read by LibRaw
    synth::writeDng(dir / "lossless.dng", lossless);
    synth::DngOptions bright = plain;
    bright.asShotNeutral = {0.3, 1.0, 0.9};  // red clips first: highlights to rebuild
    synth::writeDng(dir / "bright.dng", bright);

    struct Case {
        const char* file;
        int quality;
        bool highlights;
    } cases[] = {
        {"plain.dng", 2, false},    {"plain.dng", 0, false}, {"turned.dng", 2, false},
        {"lossless.dng", 2, false}, {"bright.dng", 2, true}, {"bright.dng", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " quality " + std::to_string(c.quality) + (c.highlights ? " blend" : ""));
        const Comparison r = compareWithLibRaw(dir / c.file, c.quality, c.highlights);
        EXPECT_LT(r.meanAbs, 0.5);
        EXPECT_EQ(r.differing, 0u) << "largest difference " << r.maxAbs;
    }
}

// The mosaic of a generated DNG and the rendering our decoder would use.
struct Opened {
    std::unique_ptr<LibRaw> raw = std::make_unique<LibRaw>();
    std::optional<BayerMosaic> mosaic;
    BayerRendering rendering;
};

Opened openMosaic(const std::filesystem::path& path) {
    Opened o;
    EXPECT_EQ(o.raw->open_file(path.c_str()), LIBRAW_SUCCESS);
    EXPECT_EQ(o.raw->unpack(), LIBRAW_SUCCESS);
    o.mosaic = bayerMosaic(o.raw->imgdata);
    const float* mul = o.raw->imgdata.color.cam_mul;
    o.rendering.multipliers = {mul[0] / mul[1], 1.0f, mul[2] / mul[1]};
    takeColorAndOrientation(o.raw->imgdata, o.rendering);
    return o;
}

// The full size developed in the background and finished by the caller is
// the plain development, band for band; one dropped unfinished stops cleanly.
// The development onto a smaller grid is the full development resampled (in
// the sensor's orientation first, so a turned file may round differently by
// one step).
TEST(BayerDevelopment, InTheBackgroundAndOntoASmallerGridAsTheFullDevelopment) {
    testsupport::TempDir dir;
    synth::DngOptions plain;
    plain.width = 603;
    plain.height = 451;
    plain.noise = 30;
    synth::writeDng(dir / "plain.dng", plain);
    synth::DngOptions turned = plain;
    turned.orientation = 6;
    synth::writeDng(dir / "turned.dng", turned);
    for (const char* file : {"plain.dng", "turned.dng"}) {
        SCOPED_TRACE(file);
        Opened o = openMosaic(dir / file);
        ASSERT_TRUE(o.mosaic);
        const auto full = developBayer(*o.mosaic, o.rendering);
        const auto background = BayerDevelopmentInBackground(*o.mosaic, o.rendering).finish();
        ASSERT_TRUE(background);
        EXPECT_EQ(background->width, full->width);
        EXPECT_EQ(background->height, full->height);
        EXPECT_TRUE(background->rgb == full->rgb);
        { BayerDevelopmentInBackground dropped(*o.mosaic, o.rendering); }

        BayerRendering measured = o.rendering;
        measured.largestAboveBlack = largestAboveBlack(*o.mosaic);
        for (const double scale : {0.6827, 0.34}) {
            SCOPED_TRACE(scale);
            const int w = int(full->width * scale), h = int(full->height * scale);
            const auto expected = resampledPlane(*full, w, h);
            const auto scaled = developBayerScaled(*o.mosaic, measured, w, h);
            ASSERT_EQ(scaled->width, w);
            ASSERT_EQ(scaled->height, h);
            int worst = 0;
            for (std::size_t i = 0; i < expected->rgb.size(); ++i)
                worst = std::max(worst, std::abs(int(expected->rgb[i]) - int(scaled->rgb[i])));
            EXPECT_LE(worst, o.rendering.flip == 0 ? 0 : 1);
        }
    }
}

}  // namespace
