#include "decode/tuning.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace negdev {
namespace {

std::string textMember(const Value& object, const char* key, const char* fallback) {
    const Value* v = member(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

std::optional<double> numberMember(const Value& object, const char* key) {
    const Value* v = member(object, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

float percentAmount(double v) { return std::isnan(v) ? 1.0f : float(std::clamp(v / 100.0, 0.0, 1.0)); }

LinearColorMatrix matrixOf(const VXBaseCharacteristicsProfile& p) {
    LinearColorMatrix m;
    m.red = p.redVector;
    m.green = p.greenVector;
    m.blue = p.blueVector;
    m.alpha = p.alphaVector;
    m.bias = p.biasVector;
    return m;
}

}  // namespace

float defaultLuminanceNoiseReduction(double iso, bool monochromeCamera) {
    double x = std::log2(std::max(iso, 100.0) / 100.0);
    if (std::isnan(iso) || std::isnan(x) || x < 0) x = 0;
    const float slope = monochromeCamera ? 0.035f : 0.045f;
    const float cap = monochromeCamera ? 0.34f : 0.42f;
    return std::min(float(x) * slope, cap);
}

namespace {

// Capture process 2 wants exactly "9" before "9.dng"; a tone process takes
// whichever comes first in the decoder's order; otherwise only a generation
// described as "version9" is taken.
std::optional<DecoderVersion> requestedVersion(const std::vector<DecoderVersion>& versions, const TuningInputs& in) {
    auto find = [&](auto pred) -> std::optional<DecoderVersion> {
        for (const auto& v : versions)
            if (pred(v)) return v;
        return std::nullopt;
    };
    if (in.capture) {
        std::optional<DecoderVersion> chosen = find([](const DecoderVersion& v) { return v.identifier == "9"; });
        if (!chosen) chosen = find([](const DecoderVersion& v) { return v.identifier == "9.dng"; });
        return chosen;
    }
    if (in.toneProcess)
        return find([](const DecoderVersion& v) { return v.identifier == "9" || v.identifier == "9.dng"; });
    return find([](const DecoderVersion& v) { return v.description == "version9"; });
}

void selectDecoderVersion(RawDecoder& d, const TuningInputs& in, TuningReport& r) {
    const auto versions = d.supportedDecoderVersions();
    for (const auto& v : versions) r.supportedDecoderVersions.push_back(v.description);
    if (const auto chosen = requestedVersion(versions, in)) {
        d.setDecoderVersion(chosen->identifier);
        r.raw9 = true;
    }
    r.decoderVersion = d.decoderVersion().description;
}

void setNeutralBalance(RawDecoder& d, const TuningInputs& in, TuningReport& r) {
    r.asShotNeutralTemperature = d.neutralTemperature();
    r.asShotNeutralTint = d.neutralTint();
    if (in.neutralTemperatureOverride) d.setNeutralTemperature(*in.neutralTemperatureOverride);
    if (in.neutralTintOverride) d.setNeutralTint(*in.neutralTintOverride);
    r.appliedNeutralTemperature = d.neutralTemperature();
    r.appliedNeutralTint = d.neutralTint();
}

// The report carries what the decoder kept, which may differ from what was
// asked; an unsupported amount is left at the report's -1.
void setAndReadBack(RawDecoder& d, RawAmount amount, float value, float& reported) {
    if (!d.isSupported(amount)) return;
    d.setAmount(amount, value);
    reported = d.amount(amount);
}

// The amounts of the standard rendering; a tone process under capture
// version 2 sets no contrast.
constexpr float kStandardContrast = 0.22f;
constexpr float kStandardDetail = 0.5f;
constexpr float kStandardSharpness = 0.25f;

// A tone process shapes the scene-referred image itself, so the decoder's
// global boost is off and its extended range kept.
void setRenderingAmounts(RawDecoder& d, const TuningInputs& in, TuningReport& r) {
    d.setAmount(RawAmount::boost, in.toneProcess ? 0.0f : 1.0f);
    if (in.toneProcess) d.setAmount(RawAmount::extendedDynamicRange, 1.0f);
    r.boostAmount = d.amount(RawAmount::boost);
    setAndReadBack(d, RawAmount::localToneMap, 0.0f, r.localToneMapAmount);
    setAndReadBack(d, RawAmount::contrast, in.toneProcess && in.capture ? 0.0f : kStandardContrast, r.contrastAmount);
    setAndReadBack(d, RawAmount::detail, kStandardDetail, r.detailAmount);
    setAndReadBack(d, RawAmount::sharpness, kStandardSharpness, r.sharpnessAmount);
}

// The "default" mode's amount for the camera and ISO of the source record.
float defaultLuminanceFor(const Value& sourceRecord) {
    const Value* isoValue = member(sourceRecord, "iso");
    const double iso = isoValue && isoValue->is_number() ? double(float(isoValue->get<double>())) : 100.0;
    std::string camera = textMember(sourceRecord, "make", "") + " " + textMember(sourceRecord, "model", "");
    std::transform(camera.begin(), camera.end(), camera.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return defaultLuminanceNoiseReduction(iso, camera.find("monochrom") != std::string::npos);
}

void setLuminanceNoiseReduction(RawDecoder& d, const TuningInputs& in, const std::string& mode, float amountBefore,
                                TuningReport& r) {
    constexpr RawAmount luminance = RawAmount::luminanceNoiseReduction;
    if (!r.luminanceSupported) {
        r.luminanceApplied = -1;
        r.luminanceDefault = amountBefore;
        return;
    }
    if (mode == "default") {
        // Never lowers what the decoder already chose.
        const float amount = defaultLuminanceFor(in.sourceRecord);
        if (amount > d.amount(luminance)) d.setAmount(luminance, amount);
    } else if (mode == "off") {
        d.setAmount(luminance, 0.0f);
    } else if (mode == "custom") {
        if (auto v = numberMember(in.noise, "luminance")) d.setAmount(luminance, percentAmount(*v));
    }
    r.luminanceApplied = d.amount(luminance);
    r.luminanceDefault = d.amount(luminance);
}

// Version 9 reduces colour noise on its own: the default amount set before
// stays, but no request changes it and none is reported.
void setColorNoiseReduction(RawDecoder& d, const TuningInputs& in, const std::string& mode, TuningReport& r) {
    constexpr RawAmount color = RawAmount::colorNoiseReduction;
    if (!r.colorSupported) {
        r.colorAmount = -1;
        return;
    }
    if (mode == "off") {
        d.setAmount(color, 0.0f);
    } else if (mode == "custom") {
        if (auto v = numberMember(in.noise, "color")) d.setAmount(color, percentAmount(*v));
    }
    r.colorAmount = d.amount(color);
}

void setNoiseReduction(RawDecoder& d, const TuningInputs& in, TuningReport& r) {
    r.luminanceSupported = d.isSupported(RawAmount::luminanceNoiseReduction);
    const bool colorNoise = d.isSupported(RawAmount::colorNoiseReduction);
    const float luminanceBefore = d.amount(RawAmount::luminanceNoiseReduction);
    if (colorNoise) d.setAmount(RawAmount::colorNoiseReduction, float(kDefaultColorNoiseReduction));
    r.colorSupported = colorNoise && !r.raw9;
    r.colorAutomatic = r.raw9;
    const std::string mode = textMember(in.noise, "mode", "default");
    setLuminanceNoiseReduction(d, in, mode, luminanceBefore, r);
    setColorNoiseReduction(d, in, mode, r);
}

// The profile's matrix goes in while the image is linear, before any tone
// stage.
void installBaseCharacteristics(RawDecoder& d, const TuningInputs& in, TuningReport& r) {
    r.profile = identityBaseCharacteristics(text(member(in.sourceRecord, "make")).value_or(""),
                                            text(member(in.sourceRecord, "model")).value_or(""));
    d.setLinearSpaceFilter(matrixOf(*r.profile));
    r.baseCharacteristicsApplied = true;
}

void setLensCorrection(RawDecoder& d, const TuningInputs& in, TuningReport& r) {
    if (!d.isLensCorrectionSupported()) return;
    r.lensCorrectionSupported = true;
    d.setLensCorrectionEnabled(textMember(in.lens, "mode", "auto") == "auto");
    r.lensCorrectionApplied = d.lensCorrectionEnabled();
}

}  // namespace

// The order is part of the result: the decoder's generation decides which
// amounts it supports, and the noise amounts depend on that choice.
TuningReport tuneRawDecoder(RawDecoder& d, const TuningInputs& in) {
    TuningReport r;
    selectDecoderVersion(d, in, r);
    setNeutralBalance(d, in, r);
    setRenderingAmounts(d, in, r);
    setNoiseReduction(d, in, r);
    installBaseCharacteristics(d, in, r);
    setLensCorrection(d, in, r);
    return r;
}

TuningReport reportWithoutRawDecoder() {
    TuningReport r;
    r.decoderVersion = "system-default";
    return r;
}

}  // namespace negdev
