// The LibRaw-based decoder on generated DNG files: white balance conversion,
// generations, scales, every supported setting changing pixels, bad files.
#include "develop/color_temperature.hpp"
#include "rawdecoder/raw_decoder.hpp"
#include "raw_synthetic_dng.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace negdev;

TEST(WhiteBalance, RobertsonTemperatureOfKnownIlluminants) {
    struct Case {
        Chromaticity xy;
        double temperature, tint, tolerance;
    } cases[] = {
        {{0.44757, 0.40745}, 2856, 0, 10},  // illuminant A, on the Planckian locus
        {{0.34567, 0.35850}, 5003, 0, 15},  // D50, slightly above the locus
        {{0.31271, 0.32902}, 6504, 0, 15},  // D65
    };
    for (const auto& c : cases) {
        // Tint is bounded at 12 either way instead of being expected to be zero, because the
        // daylight illuminants lie off the Planckian locus.
        const auto tt = temperatureTintFromChromaticity(c.xy);
        EXPECT_NEAR(tt.temperature, c.temperature, c.tolerance);
        EXPECT_LT(std::fabs(tt.tint), 12);
    }
    // Above the locus (greener light) reads as a positive tint.
    EXPECT_GT(temperatureTintFromChromaticity({0.33, 0.37}).tint, 10);
}

TEST(WhiteBalance, TemperatureTintRoundTrips) {
    for (double t : {2000.0, 2856.0, 4000.0, 5500.0, 6504.0, 10000.0, 30000.0})
        for (double tint : {-150.0, -20.0, 0.0, 35.0, 150.0}) {
            const auto back = temperatureTintFromChromaticity(chromaticityFromTemperatureTint({t, tint}));
            // Temperature is compared as a ratio, so the tolerance grows with it; tint is compared
            // as a difference, because a ratio is undefined at tint 0.
            EXPECT_NEAR(back.temperature / t, 1.0, 1e-6) << t << " " << tint;
            EXPECT_NEAR(back.tint, tint, 1e-6) << t << " " << tint;
        }
}

TEST(WhiteBalance, MultipliersRoundTripWithinHalfAPercent) {
    const synth::DngOptions o;
    // The conversion is built from the generator's default colour matrix, and make can return
    // nothing, hence the check before use.
    const auto wb = CameraWhiteBalance::make(o.colorMatrix);
    ASSERT_TRUE(wb);
    for (const auto& m : {std::array<double, 3>{2.38, 1, 1.47}, {1.6, 1, 2.4}, {2.9, 1, 1.2}, {2.0, 1.0, 1.8}}) {
        const auto tt = wb->fromMultipliers(m);
        ASSERT_TRUE(tt);
        // The decoder keeps and reports 32-bit floats.
        const auto back = wb->multipliersFor({double(float(tt->temperature)), double(float(tt->tint))});
        ASSERT_TRUE(back);
        // Green is 1 in each triple, so the ratios are comparable directly. Half a percent lets a
        // red multiplier of 2.38 come back between about 2.368 and 2.392.
        for (int c = 0; c < 3; ++c) EXPECT_NEAR((*back)[c] / m[c], 1.0, 0.005) << c;
    }
    // A zero or NaN multiplier has no meaningful temperature, so the result must be empty and not
    // a number that looks valid.
    EXPECT_FALSE(wb->fromMultipliers({0, 1, 1}));
    EXPECT_FALSE(wb->fromMultipliers({NAN, 1, 1}));
}

// The tests share one directory and one generated file, but each opens its own decoder, so
// settings made in one test can't leak into another. Tests that write further files use names of
// their own.
class RawDecoderTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDir();
        synth::DngOptions o;
        o.width = 160;
        o.height = 120;
        // Noise gives the noise reduction settings something to act on; a smooth image could come
        // out nearly unchanged.
        o.noise = 40;
        o.iso = 1600;
        synth::writeDng(*dir_ / "noisy.dng", o);
    }
    static void TearDownTestSuite() { delete dir_; }

    // Copies the samples out, so the result stays valid after the image is released and the
    // decoder is set differently. A missing image records a failure and returns an empty vector,
    // because the fatal ASSERT macros can't be used in a function that returns a value.
    static std::vector<std::uint16_t> pixels(RawDecoder& d) {
        auto image = d.outputImage();
        EXPECT_TRUE(image);
        if (!image) return {};
        const auto& rgb = image->plane()->rgb;
        return {rgb.begin(), rgb.end()};
    }

    // Static because SetUpTestSuite runs once, before any fixture object exists.
    static testsupport::TempDir* dir_;
};
testsupport::TempDir* RawDecoderTest::dir_ = nullptr;

TEST_F(RawDecoderTest, OffersTwoGenerationsAndStartsWithTheNewest) {
    auto d = openRawDecoder(*dir_ / "noisy.dng");
    ASSERT_TRUE(d);
    // Listed oldest first, although the decoder starts with the last entry.
    const std::vector<DecoderVersion> expected{{"8", "version8"}, {"9", "version9"}};
    EXPECT_EQ(d->supportedDecoderVersions(), expected);
    EXPECT_EQ(d->decoderVersion().identifier, "9");
    EXPECT_TRUE(d->isSupported(RawAmount::localToneMap));
    EXPECT_FALSE(d->isSupported(RawAmount::colorNoiseReduction));  // automatic in version9
    // Support depends on the selected generation, so the same queries must give the opposite
    // answers after the switch.
    d->setDecoderVersion("8");
    EXPECT_EQ(d->decoderVersion().description, "version8");
    EXPECT_FALSE(d->isSupported(RawAmount::localToneMap));
    EXPECT_TRUE(d->isSupported(RawAmount::colorNoiseReduction));
    d->setDecoderVersion("7");  // unknown: ignored
    EXPECT_EQ(d->decoderVersion().identifier, "8");
    EXPECT_FALSE(d->isLensCorrectionSupported());  // the synthetic camera is not in lensfun
}

TEST_F(RawDecoderTest, EverySupportedSettingChangesPixels) {
    struct Case {
        const char* name;
        const char* generation;
        std::function<void(RawDecoder&)> set;
    } cases[] = {
        {"generation", "9", [](RawDecoder& d) { d.setDecoderVersion("8"); }},
        {"temperature", "9", [](RawDecoder& d) { d.setNeutralTemperature(3500); }},
        {"tint", "9", [](RawDecoder& d) { d.setNeutralTint(40); }},
        {"boost", "9", [](RawDecoder& d) { d.setAmount(RawAmount::boost, 0); }},
        {"extended range", "9", [](RawDecoder& d) { d.setAmount(RawAmount::extendedDynamicRange, 1); }},
        {"local tone map", "9", [](RawDecoder& d) { d.setAmount(RawAmount::localToneMap, 1); }},
        {"contrast", "9", [](RawDecoder& d) { d.setAmount(RawAmount::contrast, 0.5f); }},
        {"detail", "9", [](RawDecoder& d) { d.setAmount(RawAmount::detail, 1); }},
        {"sharpness", "9", [](RawDecoder& d) { d.setAmount(RawAmount::sharpness, 1); }},
        {"luminance noise", "9", [](RawDecoder& d) { d.setAmount(RawAmount::luminanceNoiseReduction, 0.8f); }},
        {"colour noise", "8", [](RawDecoder& d) { d.setAmount(RawAmount::colorNoiseReduction, 0.9f); }},
        {"colour matrix", "9",
         [](RawDecoder& d) {
             LinearColorMatrix m;
             m.red = {0.5, 0.5, 0, 0};
             d.setLinearSpaceFilter(m);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = openRawDecoder(*dir_ / "noisy.dng");
        ASSERT_TRUE(d);
        // The generation is chosen before the baseline is rendered, so the case's own setter is
        // the only difference between the two renderings. Colour noise runs under "8" because "9"
        // doesn't let it be adjusted.
        d->setDecoderVersion(c.generation);
        const auto before = pixels(*d);
        c.set(*d);
        const auto after = pixels(*d);
        // Fatal on a mismatch, since the loop below indexes both vectors by the size of the first.
        ASSERT_EQ(before.size(), after.size());
        std::size_t changed = 0;
        for (std::size_t i = 0; i < before.size(); ++i) changed += before[i] != after[i];
        // For 160 by 120 pixels with three samples each, more than 2,880 of 57,600 samples must
        // change. The strict comparison also fails when both renderings are empty.
        EXPECT_GT(changed, before.size() / 20);
    }
}

TEST_F(RawDecoderTest, SettingsReadBackWithinTheirRanges) {
    auto d = openRawDecoder(*dir_ / "noisy.dng");
    ASSERT_TRUE(d);
    // Boost starts at full strength, which is why the test above sets it to 0 to see a change.
    EXPECT_EQ(d->amount(RawAmount::boost), 1.0f);
    d->setAmount(RawAmount::contrast, 0.22f);
    EXPECT_EQ(d->amount(RawAmount::contrast), 0.22f);
    // Out-of-range amounts are clamped, not rejected: 7 reads back as 1.
    d->setAmount(RawAmount::luminanceNoiseReduction, 7);
    EXPECT_EQ(d->amount(RawAmount::luminanceNoiseReduction), 1.0f);
    d->setAmount(RawAmount::colorNoiseReduction, 0.85f);  // not adjustable in version9
    EXPECT_EQ(d->amount(RawAmount::colorNoiseReduction), 0.0f);
    // Read before any change, so it holds the file's own value; a NaN must leave it in place.
    const float asShot = d->neutralTemperature();
    d->setNeutralTemperature(NAN);
    EXPECT_EQ(d->neutralTemperature(), asShot);
    d->setNeutralTemperature(5500);
    EXPECT_EQ(d->neutralTemperature(), 5500.0f);
}

TEST_F(RawDecoderTest, ScaledOutputHasTheScaledExtent) {
    auto d = openRawDecoder(*dir_ / "noisy.dng");
    ASSERT_TRUE(d);
    for (float s : {1.0f, 0.75f, 0.5f, 0.3f}) {
        SCOPED_TRACE(s);
        // The decoder is reused across the scales, so each factor must apply to the full size and
        // not to the previous output.
        d->setScaleFactor(s);
        auto image = d->outputImage();
        ASSERT_TRUE(image);
        EXPECT_DOUBLE_EQ(image->extent().width, 160 * double(s));
        EXPECT_DOUBLE_EQ(image->extent().height, 120 * double(s));
        // The extent keeps the fraction while the plane has whole pixels, rounded down. For 0.3f
        // the product is slightly above 48, so the plane is 48 wide.
        EXPECT_EQ(image->plane()->width, int(std::floor(160 * double(s))));
    }
}

TEST_F(RawDecoderTest, RefusesWhatIsNotARawFileAndFailsOnTruncatedData) {
    // The suffix alone must not be enough for a file to be accepted.
    testsupport::writeBytes(*dir_ / "text.dng", "not a raw file");
    EXPECT_FALSE(openRawDecoder(*dir_ / "text.dng"));
    EXPECT_FALSE(openRawDecoder(*dir_ / "missing.dng"));
    const std::string whole = testsupport::readBytes(*dir_ / "noisy.dng");
    testsupport::writeBytes(*dir_ / "cut.dng", whole.substr(0, whole.size() / 2));
    // Half a file may be refused on opening or only when the pixels are needed. Both are accepted,
    // but a decoder that does open must not deliver an image.
    auto d = openRawDecoder(*dir_ / "cut.dng");
    if (d) {
        EXPECT_FALSE(d->outputImage());
    }
}

TEST_F(RawDecoderTest, LensCorrectionWhenLensfunKnowsCameraAndLens) {
    synth::DngOptions o;
    o.width = 300;
    o.height = 200;
    // Make, model and lens name have to match entries in the lensfun database, so this test
    // depends on that data being available. The focal length and aperture lie within what the
    // named lens offers.
    o.make = "Canon";
    o.model = "Canon EOS 5D Mark II";
    o.lensModel = "Canon EF 24-105mm f/4L IS USM";
    o.focalLength = 24;
    o.fNumber = 4;
    synth::writeDng(*dir_ / "lens.dng", o);
    auto d = openRawDecoder(*dir_ / "lens.dng");
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->isLensCorrectionSupported());
    // Correction is on by default once it is supported, so the first rendering below is the
    // corrected one without any setter call.
    EXPECT_TRUE(d->lensCorrectionEnabled());
    const auto corrected = pixels(*d);
    d->setLensCorrectionEnabled(false);
    EXPECT_FALSE(d->lensCorrectionEnabled());
    const auto plain = pixels(*d);
    std::size_t changed = 0;
    for (std::size_t i = 0; i < plain.size(); ++i) changed += plain[i] != corrected[i];
    // At 300 by 200 pixels and three samples each, more than 18,000 of 180,000 samples must
    // differ, so a shift confined to a few edge pixels would not pass.
    EXPECT_GT(changed, plain.size() / 10);
}

}  // namespace
