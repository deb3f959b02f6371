// "denoise-raster": the filter itself and the command as the host runs it.
#include "denoise/denoise.hpp"
#include "image_fixtures.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using testsupport::runProcess;
using testsupport::TempDir;

namespace {

// Tests noise reduction at two levels. The first tests call the filter directly on 16-bit RGBA
// arrays held in memory, with flat() building images and deviation() measuring the grain left. The
// others run the negdev binary on TIFF, JPEG, DNG and text files, then check the exit status and,
// where it succeeds, read the output back with readTiff16().
const std::string kNegdev = std::string(VX_BIN_DIR) + "/negdev";

struct Tiff16 {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, samples = 0;
    bool hasIcc = false;
    // Stays empty unless the file has 16 bits and four samples, so check its size before indexing.
    std::vector<std::uint16_t> rgba;
};

Tiff16 readTiff16(const std::filesystem::path& path) {
    Tiff16 t;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return t;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.height);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &t.bits);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &t.samples);
    std::uint32_t iccSize = 0;
    void* icc = nullptr;
    // The tag has to be present and the profile non-empty to count.
    t.hasIcc = TIFFGetField(tif, TIFFTAG_ICCPROFILE, &iccSize, &icc) && iccSize > 0;
    if (t.bits == 16 && t.samples == 4) {
        t.rgba.resize(static_cast<std::size_t>(t.width) * t.height * 4);
        for (std::uint32_t y = 0; y < t.height; ++y) TIFFReadScanline(tif, &t.rgba[y * t.width * 4], y, 0);
    }
    TIFFClose(tif);
    return t;
}

// Standard deviation of one channel over all pixels, dividing by n. It takes the interleaved RGBA
// layout, and the array must not be empty.
double deviation(const std::vector<std::uint16_t>& rgba, int channel) {
    double sum = 0, sq = 0;
    const std::size_t n = rgba.size() / 4;
    for (std::size_t i = 0; i < n; ++i) sum += rgba[i * 4 + channel];
    const double mean = sum / n;
    for (std::size_t i = 0; i < n; ++i) sq += (rgba[i * 4 + channel] - mean) * (rgba[i * 4 + channel] - mean);
    return std::sqrt(sq / n);
}

std::vector<std::uint16_t> flat(int w, int h, std::uint16_t v) {
    std::vector<std::uint16_t> rgba(static_cast<std::size_t>(w) * h * 4, v);
    // Each fourth sample is alpha and is made opaque, whatever v is.
    for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 65535;
    return rgba;
}

}  // namespace

TEST(NoiseReduction, LevelFollowsTheAmount) {
    // Amounts are limited to 0..1 and scaled by 0.1, so 0.5 gives 0.05 and 3 gives 0.1. NaN counts
    // as the full amount, not as none.
    const std::pair<float, float> cases[] = {{0.5f, 0.05f}, {3.0f, 0.1f}, {-1.0f, 0.0f},    {0.0f, 0.0f},
                                             {1.0f, 0.1f},  {NAN, 0.1f},  {INFINITY, 0.1f}, {-INFINITY, 0.0f}};
    for (const auto& [amount, level] : cases) EXPECT_FLOAT_EQ(negdev::noiseLevelForAmount(amount), level) << amount;
}

TEST(NoiseReduction, RemovesGrainKeepsEdgesAndFlatImages) {
    const int w = 96, h = 64;
    // The fixed seed gives the same grain on each run, so the thresholds below don't fail by
    // chance.
    std::mt19937 random(7);
    // The grain has a standard deviation of 0.02 * 65535, about 1311 levels.
    std::normal_distribution<double> grain(0.0, 0.02 * 65535);
    // Two flat halves (dark and light) with grain on top.
    auto noisy = flat(w, h, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
                const double base = (x < w / 2 ? 0.25 : 0.75) * 65535;
                // Grain can push a value past the 16-bit range, and the cast needs it back inside.
                noisy[(y * w + x) * 4 + c] = static_cast<std::uint16_t>(std::clamp(base + grain(random), 0.0, 65535.0));
            }
        }
    }
    const auto out = negdev::reduceNoise(noisy, w, h, {0.1f, 0.0f});
    // Grain inside the left half drops to well under half.
    auto region = [&](const std::vector<std::uint16_t>& img) {
        // Columns 4 to 43 of the 48 in the left half: the margin keeps the image border and the
        // edge between the halves out of the measurement.
        std::vector<std::uint16_t> part;
        for (int y = 0; y < h; ++y)
            for (int x = 4; x < w / 2 - 4; ++x)
                part.insert(part.end(), &img[(y * w + x) * 4], &img[(y * w + x) * 4 + 4]);
        return part;
    };
    EXPECT_LT(deviation(region(out), 1), 0.4 * deviation(region(noisy), 1));
    // The edge between the halves stays sharp.
    for (int y = 0; y < h; y += 8) {
        // Columns 47 and 48 lie on either side of the edge, with base values of 0.25 and 0.75. A
        // filter that blurred across it would pull both towards 0.5 and past these limits.
        EXPECT_LT(out[(y * w + w / 2 - 1) * 4], 0.3 * 65535);
        EXPECT_GT(out[(y * w + w / 2) * 4], 0.7 * 65535);
    }
    // Alpha untouched; noise level 0 and clean flat images come back unchanged.
    for (std::size_t i = 3; i < out.size(); i += 4) ASSERT_EQ(out[i], 65535);
    EXPECT_EQ(negdev::reduceNoise(noisy, w, h, {0.0f, 0.0f}), noisy);
    const auto clean = flat(w, h, 31000);
    EXPECT_EQ(negdev::reduceNoise(clean, w, h, {0.1f, 0.0f}), clean);
    // A single pixel has no neighbours, the smallest case the filter must handle.
    EXPECT_EQ(negdev::reduceNoise(flat(1, 1, 5), 1, 1, {0.1f, 0.0f}), flat(1, 1, 5));
}

TEST(DenoiseCommand, WritesSixteenBitRgbaTiffOfTheInputSize) {
    TempDir dir;
    const auto input = dir / "in.tif";
    // The largest values are 36 * 6 = 216 and 22 * 10 = 220, so the gradient fits 8 bits without
    // wrapping.
    fixtures::writeTiff(input, 37, 23, [](int x, int y) {
        return fixtures::Rgb{static_cast<std::uint8_t>(x * 6), static_cast<std::uint8_t>(y * 10), 128};
    });
    const auto output = dir / "out.tif";
    const auto r = runProcess(kNegdev, {"denoise-raster", input.string(), output.string(), "0.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const auto t = readTiff16(output);
    EXPECT_EQ(t.width, 37u);
    EXPECT_EQ(t.height, 23u);
    EXPECT_EQ(t.bits, 16);
    EXPECT_EQ(t.samples, 4);
    EXPECT_TRUE(t.hasIcc);

    // A non-numeric amount means 0: the pixels come back as they were, widened.
    const auto same = dir / "same.tif";
    ASSERT_EQ(runProcess(kNegdev, {"denoise-raster", input.string(), same.string(), "lots"}).status, 0);
    const auto s = readTiff16(same);
    // Stops the test before the indexing below if no pixels were read.
    ASSERT_EQ(s.rgba.size(), 37u * 23u * 4u);
    // The pixel at x = 7, y = 5 was written as 42, 50, 128. Multiplying by 257 widens 8 bits to 16
    // so that 255 becomes exactly 65535; here 42 becomes 10794. Alpha is added as opaque.
    EXPECT_EQ(s.rgba[(5 * 37 + 7) * 4 + 0], 42 * 257);
    EXPECT_EQ(s.rgba[(5 * 37 + 7) * 4 + 1], 50 * 257);
    EXPECT_EQ(s.rgba[(5 * 37 + 7) * 4 + 2], 128 * 257);
    EXPECT_EQ(s.rgba[(5 * 37 + 7) * 4 + 3], 65535);
}

TEST(DenoiseCommand, OrientationIsApplied) {
    TempDir dir;
    const auto input = dir / "in.jpg";
    fixtures::writeJpeg(input, 40, 16, fixtures::solid({90, 90, 90}));
    // Orientation 6 means a quarter turn for display, so the 40 x 16 image must come out as 16 x
    // 40.
    fixtures::setTags(input, {{"Exif.Image.Orientation", {Exiv2::unsignedShort, "6"}}});
    const auto output = dir / "out.tiff";
    ASSERT_EQ(runProcess(kNegdev, {"denoise-raster", input.string(), output.string(), "1"}).status, 0);
    const auto t = readTiff16(output);
    EXPECT_EQ(t.width, 16u);
    EXPECT_EQ(t.height, 40u);
}

TEST(DenoiseCommand, Failures) {
    TempDir dir;
    fixtures::writeFile(dir / "notes.txt", "text\n");
    const auto unreadable =
        runProcess(kNegdev, {"denoise-raster", (dir / "notes.txt").string(), (dir / "o.tif").string(), "1"});
    EXPECT_EQ(unreadable.status, 2);
    EXPECT_EQ(unreadable.err, "Noise reduction is unavailable for this image.\n");
    // A failed run must not leave an output file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "o.tif"));

    fixtures::writeTiff(dir / "in.tif", 8, 8, fixtures::solid({1, 2, 3}));
    // The input is readable here, but the output's parent directories don't exist.
    const auto unwritable = runProcess(
        kNegdev, {"denoise-raster", (dir / "in.tif").string(), (dir / "no" / "such" / "o.tif").string(), "1"});
    EXPECT_EQ(unwritable.status, 2);
    // The wording is left open; only a non-empty message ending in a newline is required. This
    // check comes before back(), which needs a non-empty string.
    EXPECT_NE(unwritable.err, "");
    EXPECT_EQ(unwritable.err.back(), '\n');
    EXPECT_EQ(unwritable.out, "");
}

TEST(DenoiseCommand, RawFilesAreDevelopedFirst) {
    TempDir dir;
    fixtures::DngOptions o;
    o.width = 40;
    o.height = 30;
    // The input is sensor data, yet the output must have the same four-sample, 16-bit form as for
    // ordinary images, at the sensor's 40 x 30 size.
    fixtures::writeDng(dir / "sensor.dng", o);
    const auto output = dir / "out.tif";
    const auto r = runProcess(kNegdev, {"denoise-raster", (dir / "sensor.dng").string(), output.string(), "0.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto t = readTiff16(output);
    EXPECT_EQ(t.samples, 4);
    EXPECT_EQ(t.bits, 16);
    EXPECT_EQ(t.width, 40u);
    EXPECT_EQ(t.height, 30u);
}
