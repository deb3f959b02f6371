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

TuningReport tuneRawDecoder(RawDecoder& d, const TuningInputs& in) {
    TuningReport r;
    // 1. Versions.
    const auto versions = d.supportedDecoderVersions();
    for (const auto& v : versions) r.supportedDecoderVersions.push_back(v.description);

    // 2. Select a generation.
    std::optional<DecoderVersion> chosen;
    auto find = [&](auto pred) -> std::optional<DecoderVersion> {
        for (const auto& v : versions)
            if (pred(v)) return v;
        return std::nullopt;
    };
    if (in.capture) {
        chosen = find([](const DecoderVersion& v) { return v.identifier == "9"; });
        if (!chosen) chosen = find([](const DecoderVersion& v) { return v.identifier == "9.dng"; });
    } else if (in.toneProcess) {
        chosen = find([](const DecoderVersion& v) { return v.identifier == "9" || v.identifier == "9.dng"; });
    } else {
        chosen = find([](const DecoderVersion& v) { return v.description == "version9"; });
    }
    if (chosen) {
        d.setDecoderVersion(chosen->identifier);
        r.raw9 = true;
    }

    // 3. The generation in use.
    r.decoderVersion = d.decoderVersion().description;

    // 4. Neutral balance.
    r.asShotNeutralTemperature = d.neutralTemperature();
    r.asShotNeutralTint = d.neutralTint();
    if (in.neutralTemperatureOverride) d.setNeutralTemperature(*in.neutralTemperatureOverride);
    if (in.neutralTintOverride) d.setNeutralTint(*in.neutralTintOverride);
    r.appliedNeutralTemperature = d.neutralTemperature();
    r.appliedNeutralTint = d.neutralTint();

    // 5. Boost.
    d.setBoostAmount(in.toneProcess ? 0.0f : 1.0f);
    if (in.toneProcess) d.setExtendedDynamicRangeAmount(1.0f);
    r.boostAmount = d.boostAmount();

    // 6.-8. Local tone map, contrast, detail, sharpness.
    if (d.isLocalToneMapSupported()) {
        d.setLocalToneMapAmount(0.0f);
        r.localToneMapAmount = d.localToneMapAmount();
    }
    if (d.isContrastSupported()) {
        d.setContrastAmount(in.toneProcess && in.capture ? 0.0f : 0.22f);
        r.contrastAmount = d.contrastAmount();
    }
    if (d.isDetailSupported()) {
        d.setDetailAmount(0.5f);
        r.detailAmount = d.detailAmount();
    }
    if (d.isSharpnessSupported()) {
        d.setSharpnessAmount(0.25f);
        r.sharpnessAmount = d.sharpnessAmount();
    }

    // 9. Noise-reduction support.
    r.luminanceSupported = d.isLuminanceNoiseReductionSupported();
    const bool colorNoise = d.isColorNoiseReductionSupported();
    const float luminanceBefore = d.luminanceNoiseReductionAmount();
    if (colorNoise) d.setColorNoiseReductionAmount(0.85f);
    r.colorSupported = colorNoise && !r.raw9;
    r.colorAutomatic = r.raw9;

    // 10. Luminance.
    const std::string mode = textMember(in.noise, "mode", "default");
    if (r.luminanceSupported) {
        if (mode == "default") {
            const Value* isoValue = member(in.sourceRecord, "iso");
            const double iso = isoValue && isoValue->is_number() ? double(float(isoValue->get<double>())) : 100.0;
            std::string camera = textMember(in.sourceRecord, "make", "") + " " + textMember(in.sourceRecord, "model", "");
            std::transform(camera.begin(), camera.end(), camera.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            const float amount = defaultLuminanceNoiseReduction(iso, camera.find("monochrom") != std::string::npos);
            if (amount > d.luminanceNoiseReductionAmount()) d.setLuminanceNoiseReductionAmount(amount);
        } else if (mode == "off") {
            d.setLuminanceNoiseReductionAmount(0.0f);
        } else if (mode == "custom") {
            if (auto v = numberMember(in.noise, "luminance")) d.setLuminanceNoiseReductionAmount(percentAmount(*v));
        }
        r.luminanceApplied = d.luminanceNoiseReductionAmount();
        r.luminanceDefault = d.luminanceNoiseReductionAmount();
    } else {
        r.luminanceApplied = -1;
        r.luminanceDefault = luminanceBefore;
    }

    // 11. Colour.
    if (r.colorSupported) {
        if (mode == "off") {
            d.setColorNoiseReductionAmount(0.0f);
        } else if (mode == "custom") {
            if (auto v = numberMember(in.noise, "color")) d.setColorNoiseReductionAmount(percentAmount(*v));
        }
        r.colorAmount = d.colorNoiseReductionAmount();
    } else {
        r.colorAmount = -1;
    }

    // 12. Base characteristics: the profile's matrix in linear space.
    r.profile = identityBaseCharacteristics(text(member(in.sourceRecord, "make")).value_or(""),
                                            text(member(in.sourceRecord, "model")).value_or(""));
    d.setLinearSpaceFilter(matrixOf(*r.profile));
    r.baseCharacteristicsApplied = true;

    // 13. Lens.
    if (d.isLensCorrectionSupported()) {
        r.lensCorrectionSupported = true;
        d.setLensCorrectionEnabled(textMember(in.lens, "mode", "auto") == "auto");
        r.lensCorrectionApplied = d.lensCorrectionEnabled();
    }
    return r;
}

TuningReport reportWithoutRawDecoder() {
    TuningReport r;
    r.decoderVersion = "system-default";
    return r;
}

}  // namespace negdev
