// A scriptable stand-in for the RAW decoder: tests choose its generations,
// what it supports, the images it returns at each scale and when it fails,
// and read back every value that was set.
#pragma once

#include "rawdecoder/raw_decoder.hpp"

#include <functional>
#include <map>
#include <set>

namespace negdev {

// Apart from the version and amount setters, each setter stores its argument as given, without
// clamping or a finiteness check, so a test reads back exactly what the code under test passed in.
class ScriptedRawDecoder final : public RawDecoder {
  public:
    std::vector<DecoderVersion> versions{{"8", "version8"}, {"9", "version9"}};
    DecoderVersion current{"8", "version8"};
    float temperature = 5000;
    float tint = 0;
    // Removing an entry makes setAmount ignore that amount and amount() report 0 for it.
    std::set<RawAmount> supported{RawAmount::boost,
                                  RawAmount::extendedDynamicRange,
                                  RawAmount::localToneMap,
                                  RawAmount::contrast,
                                  RawAmount::detail,
                                  RawAmount::sharpness,
                                  RawAmount::luminanceNoiseReduction,
                                  RawAmount::colorNoiseReduction};
    // Empty at first, so even boost reads 0 until a test or the code under test sets it.
    std::map<RawAmount, float> amounts;
    bool lensSupported = false;
    bool lensEnabled = false;
    std::optional<LinearColorMatrix> linearFilter;
    float scale = 1;
    // The image for a scale factor; none makes outputImage fail.
    std::function<std::optional<Image>(float scale)> images;
    // Grows by one entry per outputImage call, failed calls included, in call order.
    std::vector<float> renderedScales;

    std::vector<DecoderVersion> supportedDecoderVersions() const override { return versions; }
    DecoderVersion decoderVersion() const override { return current; }
    // An unknown identifier leaves the current version as it was; if two entries share an
    // identifier, the later one wins.
    void setDecoderVersion(const std::string& identifier) override {
        for (const auto& v : versions)
            if (v.identifier == identifier) current = v;
    }
    float neutralTemperature() const override { return temperature; }
    void setNeutralTemperature(float v) override { temperature = v; }
    float neutralTint() const override { return tint; }
    void setNeutralTint(float v) override { tint = v; }
    bool isSupported(RawAmount a) const override { return supported.count(a) > 0; }
    // A value stored before its amount was taken out of the supported set is hidden, not erased,
    // and shows again once support returns.
    float amount(RawAmount a) const override {
        auto it = amounts.find(a);
        return isSupported(a) && it != amounts.end() ? it->second : 0.0f;
    }
    void setAmount(RawAmount a, float v) override {
        if (isSupported(a)) amounts[a] = v;
    }
    bool isLensCorrectionSupported() const override { return lensSupported; }
    bool lensCorrectionEnabled() const override { return lensEnabled; }
    void setLensCorrectionEnabled(bool e) override { lensEnabled = e; }
    void setLinearSpaceFilter(std::optional<LinearColorMatrix> f) override { linearFilter = std::move(f); }
    float scaleFactor() const override { return scale; }
    void setScaleFactor(float s) override { scale = s; }
    // The scale is recorded before the image function is consulted, so a test can see which scale
    // was asked for even when the result is empty.
    std::optional<Image> outputImage() override {
        renderedScales.push_back(scale);
        return images ? images(scale) : std::nullopt;
    }
};

}  // namespace negdev
