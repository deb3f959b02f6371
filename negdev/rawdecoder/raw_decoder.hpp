// The RAW decoder as the decode pipeline and the tuning see it: open a camera
// file, choose a decoder generation, set the white balance and the rendering
// amounts, and render at a scale. `openRawDecoder` gives the LibRaw-based
// decoder; tests use the scriptable double of raw_decoder_double.hpp.
#pragma once

#include "develop/color_matrix.hpp"
#include "image/image.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace negdev {

// A decoder generation: the identifier selects it, the description is how it
// is reported and compared ("version9").
struct DecoderVersion {
    std::string identifier;
    std::string description;
    bool operator==(const DecoderVersion&) const = default;
};

// The tint's range: ±150.
inline constexpr int kLargestTint = 150;

// The adjustable amounts. Extended dynamic range is set only, never read back.
enum class RawAmount {
    boost,
    extendedDynamicRange,
    localToneMap,
    contrast,
    detail,
    sharpness,
    luminanceNoiseReduction,
    colorNoiseReduction,
};

class RawDecoder {
  public:
    virtual ~RawDecoder() = default;

    virtual std::vector<DecoderVersion> supportedDecoderVersions() const = 0;
    virtual DecoderVersion decoderVersion() const = 0;
    // Only identifiers from supportedDecoderVersions() are taken.
    virtual void setDecoderVersion(const std::string& identifier) = 0;

    // White balance: correlated colour temperature in kelvin and tint on the
    // ±150 scale (a larger tint renders toward magenta).
    virtual float neutralTemperature() const = 0;
    virtual void setNeutralTemperature(float kelvin) = 0;
    virtual float neutralTint() const = 0;
    virtual void setNeutralTint(float tint) = 0;

    // An unsupported amount ignores a set and reads as 0.
    virtual bool isSupported(RawAmount amount) const = 0;
    virtual float amount(RawAmount amount) const = 0;
    virtual void setAmount(RawAmount amount, float value) = 0;

    virtual bool isLensCorrectionSupported() const = 0;
    virtual bool lensCorrectionEnabled() const = 0;
    virtual void setLensCorrectionEnabled(bool enabled) = 0;

    // Applied while the image is still linear, before the tone stages.
    virtual void setLinearSpaceFilter(std::optional<LinearColorMatrix> filter) = 0;

    virtual float scaleFactor() const = 0;
    virtual void setScaleFactor(float scale) = 0;

    // The image under the current settings at the current scale; none when
    // the file cannot be rendered.
    virtual std::optional<Image> outputImage() = 0;

    // A hint that the full-size image under the current settings will be
    // rendered next: a decoder may start on it in the background, on one
    // core, while the caller finishes other work.
    virtual void prepareFullScale() {}
};

// Opens `path` with the LibRaw-based decoder; none when LibRaw does not
// recognise the file as a camera RAW file.
std::unique_ptr<RawDecoder> openRawDecoder(const std::filesystem::path& path);

}  // namespace negdev
