/*
 * Pins the neutral base characteristics derived from a camera's make and model: the names they
 * get, the slug rule, and a colour matrix that changes nothing. The expected identifiers are
 * joined from pieces in the form the slug cases produce, so a change to the slug rule is likely to
 * show in both tables.
 */
#include "decode/profile.hpp"

#include <gtest/gtest.h>

// Make and model are slugged separately, so a model that repeats the make gives "canon-canon". The
// display name uses the model, then the make, then "Generic Camera". A make of "!!!" slugs to
// nothing and leaves no stray hyphen.
TEST(BaseProfile, IdentityProfileNamedAfterTheCamera) {
    struct Case {
        const char* make;
        const char* model;
        const char* identifier;
        const char* displayName;
    } cases[] = {
        {"Canon", "Canon EOS R5", "vx-standard-canon-canon-eos-r5-v2", "VX Standard \u2014 Canon EOS R5"},
        {"", "", "vx-standard-generic-v2", "VX Standard \u2014 Generic Camera"},
        {" \t", "\n ", "vx-standard-generic-v2", "VX Standard \u2014 Generic Camera"},
        {"FUJIFILM", "", "vx-standard-fujifilm-v2", "VX Standard \u2014 FUJIFILM"},
        {"Leica Camera AG", "LEICA M MONOCHROM (Typ 246)", "vx-standard-leica-camera-ag-leica-m-monochrom-typ-246-v2",
         "VX Standard \u2014 LEICA M MONOCHROM (Typ 246)"},
        {"!!!", "X100", "vx-standard-x100-v2", "VX Standard \u2014 X100"},
    };
    for (const auto& c : cases) {
        const auto p = negdev::identityBaseCharacteristics(c.make, c.model);
        EXPECT_EQ(p.identifier, c.identifier) << c.make << "/" << c.model;
        EXPECT_EQ(p.displayName, c.displayName) << c.make << "/" << c.model;
        EXPECT_EQ(p.calibrationState, "camera-detected-neutral-unmeasured");
    }
    const auto trimmed = negdev::identityBaseCharacteristics("  Canon ", "\tR5\n");
    EXPECT_EQ(trimmed.cameraMake, "Canon");
    EXPECT_EQ(trimmed.cameraModel, "R5");
    // The generic fallback exists only in the names; blank input is stored as empty strings.
    const auto empty = negdev::identityBaseCharacteristics("  ", "");
    EXPECT_EQ(empty.cameraMake, "");
    EXPECT_EQ(empty.cameraModel, "");
}

TEST(BaseProfile, Slug) {
    // Runs of other characters collapse into one hyphen and none stays at the ends, so "--A  B--"
    // gives "a-b".
    const std::pair<const char*, const char*> cases[] = {
        {"--A  B--", "a-b"},
        {"\u00d8.\u00dc", "\u00f8-\u00fc"},
        {"!!!", ""},
        {"", ""},
        {"EOS R5 Mark II", "eos-r5-mark-ii"},
        {"a_b+c", "a-b-c"},
        {"\u0130stanbul", "i\u0307stanbul"},             // full lower-case mapping keeps the combining dot
        {"Caf\u00e9 e\u0301", "caf\u00e9-e\u0301"},      // marks stay
        {"\u0661\u0662 \u2163", "\u0661\u0662-\u2173"},  // digits of other scripts and letter numbers
        {"A\xF0\x9F\x93\xB7"
         "B",
         "a-b"},  // a symbol outside the basic plane
    };
    for (const auto& [text, slug] : cases) EXPECT_EQ(negdev::profileSlug(text), slug) << text;
}

TEST(BaseProfile, MatrixLeavesEveryPixelUnchanged) {
    const auto p = negdev::identityBaseCharacteristics("Canon", "R5");
    // Exact equality on negative, above-one and half-alpha values exposes clamping, premultiplying
    // or rounding.
    for (const std::array<double, 4>& px :
         {std::array<double, 4>{0.2, 0.5, 0.9, 1.0}, std::array<double, 4>{-0.1, 3.5, 0, 0.5},
          std::array<double, 4>{0, 0, 0, 0}}) {
        EXPECT_EQ(negdev::applyColorMatrix(p, px), px);
    }
}
