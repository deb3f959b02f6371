// The one way every photograph's RAW decoder is set up before rendering, and
// the record of what was set and read back.
#pragma once

#include "decode/profile.hpp"
#include "rawdecoder/raw_decoder.hpp"
#include "values.hpp"

#include <optional>
#include <string>
#include <vector>

namespace negdev {

struct TuningReport {
    std::vector<std::string> supportedDecoderVersions;
    std::string decoderVersion;
    bool raw9 = false;
    float asShotNeutralTemperature = 0;
    float asShotNeutralTint = 0;
    float appliedNeutralTemperature = 0;
    float appliedNeutralTint = 0;
    float boostAmount = -1;
    float localToneMapAmount = -1;
    float contrastAmount = -1;
    float detailAmount = -1;
    float sharpnessAmount = -1;
    bool luminanceSupported = false;
    bool colorSupported = false;
    bool colorAutomatic = false;
    float luminanceDefault = -1;
    float luminanceApplied = -1;
    float colorAmount = -1;
    std::optional<VXBaseCharacteristicsProfile> profile;
    bool baseCharacteristicsApplied = false;
    bool lensCorrectionSupported = false;
    bool lensCorrectionApplied = false;
};

struct TuningInputs {
    bool toneProcess = false;
    bool capture = false;
    Value noise = Value::object();
    Value lens = Value::object();
    std::optional<float> neutralTemperatureOverride;
    std::optional<float> neutralTintOverride;
    Value sourceRecord = Value::object();
};

// The colour noise reduction the tuning sets before it reads the noise mode,
// and the default the record reports.
inline constexpr double kDefaultColorNoiseReduction = 0.85;

// Sets up the decoder; never fails (unsupported settings are skipped).
TuningReport tuneRawDecoder(RawDecoder& decoder, const TuningInputs& inputs);

// The report of a source read without a RAW decoder.
TuningReport reportWithoutRawDecoder();

// The ISO-dependent luminance noise reduction of the "default" noise mode.
float defaultLuminanceNoiseReduction(double iso, bool monochromeCamera);

}  // namespace negdev
