// The decoder set-up against a scripted decoder: which generation is chosen,
// what is set, what is read back and reported.
#include "rawdecoder/raw_decoder_double.hpp"
#include "decode/tuning.hpp"

#include <gtest/gtest.h>

namespace {

using negdev::DecoderVersion;
using negdev::RawAmount;
using negdev::ScriptedRawDecoder;
using negdev::tuneRawDecoder;
using negdev::TuningInputs;
using negdev::Value;

// With tone process or capture on, generation 9 is found by identifier; with neither, by the
// description "version9". That is why the apple list stays on "8" in the fifth case while the
// other list moves to "9". Capture prefers the exact "9" and falls back to "9.dng", whereas tone
// process alone takes whichever of the two comes first.
TEST(Tuning, ChoosesTheGeneration) {
    const std::vector<DecoderVersion> apple{{"8", "8"}, {"9.dng", "9.dng"}, {"9", "9"}};
    const std::vector<DecoderVersion> ours{{"8", "version8"}, {"9", "version9"}};
    struct Case {
        std::vector<DecoderVersion> versions;
        bool tone, capture;
        std::string chosen;
        bool raw9;
    } cases[] = {
        {apple, true, true, "9", true},  // the exact "9" wins over list order
        {apple, false, true, "9", true},
        {apple, true, false, "9.dng", true},  // first of "9" or "9.dng" in list order
        {{{"8", "8"}, {"9.dng", "9.dng"}}, false, true, "9.dng", true},
        {apple, false, false, "8", false},  // no description is "version9": the decoder's choice stays
        {ours, false, false, "9", true},
        {{{"7", "version7"}}, true, true, "7", false},
    };
    for (const auto& c : cases) {
        ScriptedRawDecoder d;
        d.versions = c.versions;
        // The decoder starts on its first listed version, so a case that expects that same entry
        // shows that the choice was left alone.
        d.current = c.versions.front();
        TuningInputs in;
        in.toneProcess = c.tone;
        in.capture = c.capture;
        const auto r = tuneRawDecoder(d, in);
        EXPECT_EQ(d.current.identifier, c.chosen);
        EXPECT_EQ(r.raw9, c.raw9);
        // The report carries the description, not the identifier: the sixth case chooses "9" but
        // reports "version9".
        EXPECT_EQ(r.decoderVersion, d.current.description);
        // An assertion that stops the test, because the next check indexes the list.
        ASSERT_EQ(r.supportedDecoderVersions.size(), c.versions.size());
        EXPECT_EQ(r.supportedDecoderVersions[0], c.versions[0].description);
    }
}

// Offering version 8 alone keeps colour noise reduction under manual control; on generation 9 its
// amount would be reported as -1 and the 0.85 check would fail.
TEST(Tuning, SetsTheFixedAmountsAndReadsThemBack) {
    ScriptedRawDecoder d;
    d.versions = {{"8", "version8"}};
    TuningInputs in;
    auto r = tuneRawDecoder(d, in);
    EXPECT_EQ(r.boostAmount, 1.0f);
    // Looks for a missing entry, not a zero one: without tone process and capture the extended
    // range must not be set at all.
    EXPECT_EQ(d.amounts.count(RawAmount::extendedDynamicRange), 0u);
    EXPECT_EQ(r.localToneMapAmount, 0.0f);
    EXPECT_EQ(r.contrastAmount, 0.22f);
    EXPECT_EQ(r.detailAmount, 0.5f);
    EXPECT_EQ(r.sharpnessAmount, 0.25f);
    EXPECT_TRUE(r.colorSupported);
    EXPECT_FALSE(r.colorAutomatic);
    EXPECT_EQ(r.colorAmount, 0.85f);
    // Stops the test if there is no profile, since it is dereferenced below.
    ASSERT_TRUE(r.profile);
    EXPECT_TRUE(r.baseCharacteristicsApplied);
    ASSERT_TRUE(d.linearFilter);
    // Without a make and model the generic profile applies, and its filter equals a
    // default-constructed matrix. The filter is still set, so a decoder without one would fail the
    // assertion above.
    EXPECT_EQ(*d.linearFilter, negdev::LinearColorMatrix{});
    EXPECT_EQ(r.profile->identifier, "vx-standard-generic-v2");

    // Tone process and capture together: no boost, extended range, no contrast.
    ScriptedRawDecoder both;
    in.toneProcess = in.capture = true;
    r = tuneRawDecoder(both, in);
    EXPECT_EQ(r.boostAmount, 0.0f);
    EXPECT_EQ(both.amounts[RawAmount::extendedDynamicRange], 1.0f);
    EXPECT_EQ(r.contrastAmount, 0.0f);
}

// The -1 lies outside the 0 to 1 range of the amounts, so a reader of the report can tell "not
// supported" from an amount of 0.
TEST(Tuning, UnsupportedSettingsAreReportedAsMinusOneOrFalse) {
    ScriptedRawDecoder d;
    d.versions = {{"8", "version8"}};
    d.supported = {RawAmount::boost};
    // This amount must not leak into the report: with luminance unsupported, the default reads 0
    // and the applied amount -1, not 0.3.
    d.amounts[RawAmount::luminanceNoiseReduction] = 0.3f;
    const auto r = tuneRawDecoder(d, TuningInputs{});
    EXPECT_EQ(r.localToneMapAmount, -1.0f);
    EXPECT_EQ(r.contrastAmount, -1.0f);
    EXPECT_EQ(r.detailAmount, -1.0f);
    EXPECT_EQ(r.sharpnessAmount, -1.0f);
    EXPECT_FALSE(r.luminanceSupported);
    EXPECT_EQ(r.luminanceApplied, -1.0f);
    EXPECT_EQ(r.luminanceDefault, 0.0f);  // the amount read before any change
    EXPECT_FALSE(r.colorSupported);
    EXPECT_EQ(r.colorAmount, -1.0f);
    EXPECT_FALSE(r.lensCorrectionSupported);
    EXPECT_FALSE(r.lensCorrectionApplied);
}

TEST(Tuning, Raw9MakesColourNoiseReductionAutomatic) {
    ScriptedRawDecoder d;  // offers "version9" and supports colour noise reduction
    // Asks for a colour amount other than 0.85, so the check below proves that generation 9
    // ignores the request.
    Value noise = {{"mode", "custom"}, {"color", 10}};
    TuningInputs in;
    in.noise = noise;
    const auto r = tuneRawDecoder(d, in);
    EXPECT_TRUE(r.raw9);
    EXPECT_EQ(d.amounts[RawAmount::colorNoiseReduction], 0.85f);  // set, but not reported
    EXPECT_FALSE(r.colorSupported);
    EXPECT_TRUE(r.colorAutomatic);
    EXPECT_EQ(r.colorAmount, -1.0f);
}

// Custom values are percentages limited to 0 to 1: luminance 30 gives 0.3, 150 gives 1 and colour
// -20 gives 0. A missing colour becomes 0.85. An unknown mode leaves the decoder's luminance and
// sets colour to 0.85, while "off" sets both to 0.
TEST(Tuning, NoiseModes) {
    struct Case {
        Value noise;
        // Mostly 0.2 rather than 0, so that a luminance left alone can be told from one set to 0.
        float decoderAmount;
        float luminance, color;
    } cases[] = {
        {{{"mode", "custom"}, {"luminance", 150}, {"color", -20}}, 0.2f, 1.0f, 0.0f},
        {{{"mode", "custom"}, {"luminance", 30}}, 0.2f, 0.3f, 0.85f},
        {{{"mode", "custom"}}, 0.2f, 0.2f, 0.85f},                       // missing luminance leaves the decoder's
        {{{"mode", "custom"}, {"luminance", "50"}}, 0.2f, 0.2f, 0.85f},  // a text is not a number
        {{{"mode", "off"}}, 0.2f, 0.0f, 0.0f},
        {{{"mode", "other"}}, 0.2f, 0.2f, 0.85f},
        {{{"mode", 3}}, 0.0f, 0.0f, 0.85f},  // not a text: "default" at ISO 100
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.noise.dump());
        ScriptedRawDecoder d;
        // Version 8 again, so that the colour amount is reported instead of -1.
        d.versions = {{"8", "version8"}};
        d.amounts[RawAmount::luminanceNoiseReduction] = c.decoderAmount;
        TuningInputs in;
        in.noise = c.noise;
        const auto r = tuneRawDecoder(d, in);
        EXPECT_FLOAT_EQ(r.luminanceApplied, c.luminance);
        // The default is reported equal to the applied amount, even for "off", where the decoder
        // came with 0.2 and both read 0.
        EXPECT_FLOAT_EQ(r.luminanceDefault, c.luminance);
        EXPECT_FLOAT_EQ(r.colorAmount, c.color);
    }
}

// The expected values fit 0.045 for each doubling of ISO above 100: 400 is two doublings, 0.09,
// and 3200 is five, 0.225. At 102400, ten doublings would give 0.45, but 0.42 is the ceiling.
// Monochrom models, matched in either case, follow 0.035 with a ceiling of 0.34. A larger amount
// from the decoder stays, such as 0.3 at ISO 3200.
TEST(Tuning, DefaultLuminanceFollowsIso) {
    // clang-format off
    struct Case {
        // A Value rather than a number, so that the last row can hold a text.
        Value iso;
        const char* model;
        float decoderAmount;
        float expected;
    } cases[] = {
        {100, "A1", 0, 0},           {50, "A1", 0.05f, 0.05f},     {400, "A1", 0, 0.09f},
        {3200, "A1", 0, 0.225f},     {102400, "A1", 0, 0.42f},     {400, "M Monochrom", 0, 0.07f},
        {3200, "M MONOCHROM", 0, 0.175f}, {102400, "M Monochrom", 0, 0.34f}, {3200, "A1", 0.3f, 0.3f},
        {"3200", "A1", 0, 0},        // only a number counts: ISO 100
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iso.dump() + " " + c.model);
        ScriptedRawDecoder d;
        d.amounts[RawAmount::luminanceNoiseReduction] = c.decoderAmount;
        TuningInputs in;
        // The make is the same in every row, so the model alone decides between the two curves.
        in.sourceRecord = {{"iso", c.iso}, {"make", "Leica"}, {"model", c.model}};
        const auto r = tuneRawDecoder(d, in);
        EXPECT_NEAR(r.luminanceApplied, c.expected, 1e-6);
    }
}

// The override changes the applied temperature alone. The as-shot value stays at the decoder's
// 4800, and the tint, which has no override, is the same in both fields.
TEST(Tuning, NeutralOverridesProfileAndLens) {
    ScriptedRawDecoder d;
    d.temperature = 4800;
    d.tint = 3;
    d.lensSupported = true;
    TuningInputs in;
    in.neutralTemperatureOverride = 5500;
    // The identifier trims the model, lowers its case and turns blanks into hyphens. The make is
    // not removed from the model, hence "canon-canon-eos-r5".
    in.sourceRecord = {{"make", "Canon"}, {"model", " Canon EOS R5 "}};
    // Switching the correction off must not change whether it is reported as supported.
    in.lens = {{"mode", "off"}};
    auto r = tuneRawDecoder(d, in);
    EXPECT_EQ(r.asShotNeutralTemperature, 4800);
    EXPECT_EQ(r.appliedNeutralTemperature, 5500);
    EXPECT_EQ(r.asShotNeutralTint, 3);
    EXPECT_EQ(r.appliedNeutralTint, 3);
    EXPECT_EQ(r.profile->identifier, "vx-standard-canon-canon-eos-r5-v2");
    EXPECT_TRUE(r.lensCorrectionSupported);
    EXPECT_FALSE(r.lensCorrectionApplied);

    // A fresh decoder, so nothing set by the first run carries over. Without lens settings, a
    // supported correction is applied.
    ScriptedRawDecoder autoLens;
    autoLens.lensSupported = true;
    r = tuneRawDecoder(autoLens, TuningInputs{});
    EXPECT_TRUE(r.lensCorrectionApplied);
}

TEST(Tuning, ReportWithoutRawDecoder) {
    const auto r = negdev::reportWithoutRawDecoder();
    EXPECT_EQ(r.decoderVersion, "system-default");
    EXPECT_TRUE(r.supportedDecoderVersions.empty());
    EXPECT_FALSE(r.raw9);
    // The same -1 that marks an unsupported amount, so readers of the report need one test for
    // both. The temperature is no such amount and reads 0.
    for (float v : {r.boostAmount, r.localToneMapAmount, r.contrastAmount, r.detailAmount, r.sharpnessAmount,
                    r.luminanceDefault, r.luminanceApplied, r.colorAmount})
        EXPECT_EQ(v, -1.0f);
    EXPECT_EQ(r.asShotNeutralTemperature, 0.0f);
    EXPECT_FALSE(r.profile);
    EXPECT_FALSE(r.baseCharacteristicsApplied);
}

}  // namespace
