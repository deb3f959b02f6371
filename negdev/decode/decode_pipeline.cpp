#include "decode/decode_pipeline.hpp"

#include "decode/decode_vips.hpp"
#include "common/vips_picture.hpp"
#include "errors.hpp"
#include "metadata/metadata.hpp"
#include "progress_report.hpp"
#include "decode/tuning.hpp"
#include "values.hpp"

#include <common/atomic_file.hpp>
#include <common/json_writer.hpp>

#include <vips/vips8>

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <system_error>

namespace negdev {
namespace {

struct Corrections {
    int toneProcessVersion = 1;
    int captureVersion = 1;
    bool toneProcess = false;
    bool capture = false;
    bool floatWorking = false;
    Value noise = Value::object();
    Value lens = Value::object();
    bool bookPreview = false;
    bool previewOnly = false;
    bool scenePreviewOnly = false;
};

// A whole number, as JSON integers and integral floats carry it.
std::optional<std::int64_t> integerMember(const Value& object, const char* key) {
    const Value* v = member(object, key);
    if (!v || !v->is_number()) return std::nullopt;
    if (v->is_number_integer()) return v->get<std::int64_t>();
    const double d = v->get<double>();
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9e15) return std::nullopt;
    return std::int64_t(d);
}

bool flag(const Value& object, const char* key) {
    const Value* v = member(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

Value objectMember(const Value& object, const char* key) {
    const Value* v = member(object, key);
    return v && v->is_object() ? *v : Value::object();
}

Corrections readCorrections(const Value& c) {
    Corrections r;
    if (auto t = integerMember(c, "toneProcessVersion"); t && *t >= 2 && *t <= 7) {
        r.toneProcessVersion = int(*t);
        r.toneProcess = true;
    }
    if (auto t = integerMember(c, "captureVersion"); t && *t == 2) {
        r.captureVersion = 2;
        r.capture = true;
    }
    r.floatWorking = r.toneProcess || r.capture;
    r.noise = objectMember(c, "noise");
    r.lens = objectMember(c, "lens");
    r.bookPreview = flag(c, "bookPreview");
    r.previewOnly = flag(c, "previewOnly");
    r.scenePreviewOnly = flag(c, "scenePreviewOnly");
    return r;
}

std::string lowercaseExtension(const std::filesystem::path& p) {
    std::string e = p.extension().string();
    if (!e.empty() && e[0] == '.') e.erase(0, 1);
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
    return e;
}

std::string errorText(const std::exception& e) { return e.what(); }

// The preview writer: the working renderer's JPEG first; if that fails, an
// 8-bit bitmap through the other JPEG writer, whose own failure reports the
// first error.
void writePreview(const Image& image, const std::filesystem::path& path, const ColorSpaces& spaces,
                  bool previewOnly, const DecodeServices& services) {
    const double quality = previewOnly ? 0.98 : 0.92;
    try {
        services.writeJpeg(image, path, quality, spaces);
        return;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& first) {
        const std::string firstText = errorText(first);
        try {
            services.writeJpegFromBitmap(image, path, quality);
        } catch (const std::exception&) {
            throw PlatformError(firstText);
        }
    }
}

void putProfile(Value& record, const TuningReport& t) {
    record["vxBaseCharacteristicsApplied"] = t.baseCharacteristicsApplied;
    if (t.baseCharacteristicsApplied && t.profile) {
        record["vxBaseCharacteristics"] = t.profile->displayName;
        record["vxBaseCharacteristicsIdentifier"] = t.profile->identifier;
        record["vxBaseCharacteristicsCalibrationState"] = t.profile->calibrationState;
        record["vxBaseCharacteristicsCameraMake"] = t.profile->cameraMake;
        record["vxBaseCharacteristicsCameraModel"] = t.profile->cameraModel;
    }
}

}  // namespace

double previewEdgeFor(const nlohmann::json& corrections) {
    if (flag(corrections, "bookPreview")) return 2048;
    const Value* v = member(corrections, "maximumEditorEdge");
    if (v && v->is_number()) {
        const double d = v->get<double>();
        if (std::isnan(d) || d >= 4096) return 4096;
        return std::max(d, 2048.0);
    }
    return 4096;
}

Image normalizedImage(const Image& image) {
    const Rect& e = image.extent();
    if (!std::isfinite(e.width) || !std::isfinite(e.height) || !(e.width > 0) || !(e.height > 0) ||
        !std::isfinite(e.x) || !std::isfinite(e.y))
        throw NegdevError::invalidImage(messages::invalidExtent);
    const double x0 = std::ceil(e.x), y0 = std::ceil(e.y);
    const double x1 = std::floor(e.x + e.width), y1 = std::floor(e.y + e.height);
    const double w = x1 - x0, h = y1 - y0;
    if (w < 1 || h < 1) throw NegdevError::invalidImage(messages::imageTooSmall);
    // Extents beyond what a pixel buffer can index cannot be real images.
    if (std::fabs(x0) > 1e9 || std::fabs(y0) > 1e9 || w > 1e9 || h > 1e9)
        throw NegdevError::invalidImage(messages::invalidExtent);
    return image.cropped(int(x0), int(y0), int(w), int(h)).translated(-int(x0), -int(y0));
}

std::optional<Image> readPlainImageUpright(const std::filesystem::path& path) {
    try {
        ensureVips();
        const std::optional<vips::VImage> opened =
            common::openPicture(path.string(), vips::VImage::option()->set("fail", true));
        if (!opened) return std::nullopt;
        vips::VImage in = opened->autorot();
        if (in.has_alpha()) in = in.flatten();
        // Everything the reader understands is brought to linear sRGB, 0..1.
        vips::VImage lin = in.colourspace(VIPS_INTERPRETATION_scRGB);
        if (lin.bands() > 3) lin = lin.extract_band(0, vips::VImage::option()->set("n", 3));
        lin = (lin * 65535.0).cast(VIPS_FORMAT_USHORT);
        auto plane = std::make_shared<PixelPlane>(lin.width(), lin.height());
        std::size_t size = 0;
        void* mem = lin.write_to_memory(&size);
        if (size != plane->rgb.size() * sizeof(std::uint16_t)) {
            g_free(mem);
            return std::nullopt;
        }
        std::memcpy(plane->rgb.data(), mem, size);
        g_free(mem);
        return Image(std::shared_ptr<const PixelPlane>(std::move(plane)));
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

DecodeServices defaultDecodeServices() {
    DecodeServices s;
    s.readPlainImage = readPlainImageUpright;
    return s;
}

void decodeRaw(const DecodeRequest& request) { decodeRaw(request, defaultDecodeServices()); }

void decodeRaw(const DecodeRequest& request, const DecodeServices& services) {
    // The filters work band by band with buffers of a few megabytes; keeping
    // freed memory in the heap instead of returning it to the system on every
    // free saves a page fault per page on the next band.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);

    // 1. Corrections.
    const Corrections c = readCorrections(request.corrections);

    // 2. The source's record.
    reportProgress(6, "Reading RAW metadata\u2026");
    const Value sourceRecord = imageMetadata(request.input, 0, 0);
    const Value* mono = member(sourceRecord, "monochromeSource");
    const bool monochromeSource = mono && mono->is_boolean() && mono->get<bool>();

    // 3. The RAW decoder.
    reportProgress(12, "Initializing RAW decoder\u2026");
    std::unique_ptr<RawDecoder> rawFilter = services.openDecoder(request.input);

    std::string decoderName;
    TuningReport tuning;
    std::optional<Image> unnormalized;
    if (!rawFilter) {
        // 4. DNG and HEIF files the RAW decoder refuses go through the plain reader.
        const std::string ext = lowercaseExtension(request.input);
        if (ext == "dng")
            decoderName = "Apple Core Image DNG";
        else if (ext == "heic" || ext == "heif")
            decoderName = "Apple Core Image HEIF";
        else
            throw NegdevError::unsupported(messages::rawNotSupported);
        unnormalized = services.readPlainImage ? services.readPlainImage(request.input) : std::nullopt;
        if (!unnormalized) throw NegdevError::unsupported(messages::rawNotSupported);
        tuning = reportWithoutRawDecoder();
    } else {
        // 5. Tuning.
        TuningInputs inputs;
        inputs.toneProcess = c.toneProcess;
        inputs.capture = c.capture;
        inputs.noise = c.noise;
        inputs.lens = c.lens;
        inputs.neutralTemperatureOverride = request.neutralTemperatureOverride;
        inputs.neutralTintOverride = request.neutralTintOverride;
        inputs.sourceRecord = sourceRecord;
        tuning = tuneRawDecoder(*rawFilter, inputs);
        // 6. The full-size recipe.
        reportProgress(20, "Developing RAW source\u2026");
        unnormalized = rawFilter->outputImage();
        if (!unnormalized) throw NegdevError::unsupported(messages::rawNotSupported);
        decoderName = "Apple Core Image RAW";
    }

    // 7. Geometry.
    reportProgress(26, "Measuring RAW geometry\u2026");
    const Image fullImage = normalizedImage(*unnormalized);
    const auto fullWidth = std::max<std::int64_t>(1, std::int64_t(fullImage.extent().width));
    const auto fullHeight = std::max<std::int64_t>(1, std::int64_t(fullImage.extent().height));

    // 8. Colour spaces.
    const std::optional<ColorSpaces> spaces = services.colorSpaces();
    if (!spaces) throw NegdevError::output(messages::colorSpaces);

    // 9. The working TIFF's folder.
    {
        const auto parent = request.tiffOutput.parent_path();
        std::error_code ec;
        if (!parent.empty()) {
            std::filesystem::create_directories(parent, ec);
            if (ec) throw PlatformError("Could not create the folder \u201c" + parent.string() + "\u201d: " + ec.message() + ".");
        }
    }

    // 10.-11. Preview size.
    reportProgress(30, "Preparing display preview\u2026");
    const double previewEdge = previewEdgeFor(request.corrections);
    const double longest = std::max(fullImage.extent().width, fullImage.extent().height);
    const double previewScale = longest > previewEdge ? previewEdge / longest : 1.0;

    // 12. The preview, from the decoder at reduced scale where possible.
    Image previewImage;
    bool decodedAtScale = false;
    if (previewScale == 1.0) {
        previewImage = fullImage;
    } else if (rawFilter) {
        rawFilter->setScaleFactor(float(previewScale));
        std::optional<Image> scaled = rawFilter->outputImage();
        if (!scaled) {
            rawFilter->setScaleFactor(1.0f);
            previewImage = normalizedImage(scaledImage(fullImage, previewScale));
        } else {
            previewImage = normalizedImage(*scaled);
            decodedAtScale = true;
        }
    } else {
        previewImage = normalizedImage(scaledImage(fullImage, previewScale));
    }
    const auto previewWidth = std::max<std::int64_t>(1, std::int64_t(previewImage.extent().width));
    const auto previewHeight = std::max<std::int64_t>(1, std::int64_t(previewImage.extent().height));

    // 13. Write it; a failed scaled decode is retried from the full-size image.
    try {
        writePreview(previewImage, request.previewOutput, *spaces, c.previewOnly, services);
    } catch (const NegdevError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& first) {
        if (rawFilter && decodedAtScale) {
            rawFilter->setScaleFactor(1.0f);
            std::optional<Image> full = rawFilter->outputImage();
            if (!full) throw NegdevError::output(messages::restorePreview);
            previewImage = normalizedImage(scaledImage(normalizedImage(*full), previewScale));
            try {
                writePreview(previewImage, request.previewOutput, *spaces, c.previewOnly, services);
            } catch (const NegdevError&) {
                throw;
            } catch (const std::exception& second) {
                throw NegdevError::output(std::string(messages::previewPrefix) + errorText(second));
            }
            decodedAtScale = false;
        } else {
            throw NegdevError::output(std::string(messages::previewPrefix) + errorText(first));
        }
    }

    // 14. The scene file beside the preview.
    if (c.toneProcess && (!c.previewOnly || c.scenePreviewOnly)) {
        std::filesystem::path scene = request.previewOutput;
        scene += ".scene.tif";
        services.writeTiff(previewImage, scene, TiffPixelFormat::rgbaHalf, *spaces);
    }

    // 15. The metadata file.
    reportProgress(48, "Finalizing RAW metadata\u2026");
    Value record = imageMetadata(request.input, fullWidth, fullHeight);
    record["previewWidth"] = previewWidth;
    record["previewHeight"] = previewHeight;
    record["previewFormat"] = "jpeg";
    record["previewDecodedAtScale"] = decodedAtScale;
    record["previewScale"] = previewScale;
    record["decoder"] = decoderName;
    record["workingFormat"] = c.floatWorking ? "16-bit floating-point linear RGBA" : "16-bit RGBA";
    record["toneProcessVersion"] = c.toneProcessVersion;
    record["captureVersion"] = c.captureVersion;
    record["sceneWorkingSpace"] = c.toneProcess ? "extended-linear-srgb" : "";
    record["raw9Supported"] = tuning.raw9;
    record["raw9Selected"] = tuning.raw9;
    record["decoderVersion"] = tuning.decoderVersion;
    record["supportedDecoderVersions"] = tuning.supportedDecoderVersions;
    putProfile(record, tuning);
    record["appleGlobalToneBoostAmount"] = double(tuning.boostAmount);
    record["appleLocalToneMapAmount"] = double(tuning.localToneMapAmount);
    record["vxCaptureContrastAmount"] = double(tuning.contrastAmount);
    record["vxCaptureDetailAmount"] = double(tuning.detailAmount);
    record["vxCaptureSharpnessAmount"] = double(tuning.sharpnessAmount);
    record["vxCaptureColorNoiseReduction"] = double(tuning.colorAmount);
    Value noise = Value::object();
    noise["luminanceSupported"] = tuning.luminanceSupported;
    noise["colorSupported"] = tuning.colorSupported;
    noise["colorAutomatic"] = tuning.colorAutomatic;
    noise["luminanceDefault"] = double(tuning.luminanceDefault);
    noise["luminanceApplied"] = double(tuning.luminanceApplied);
    if (tuning.colorSupported)
        noise["colorDefault"] = 0.85;
    else
        noise["colorDefault"] = -1;
    noise["colorApplied"] = double(tuning.colorAmount);
    record["noiseReduction"] = noise;
    record["sourceCorrections"] = request.corrections;
    record["vxStandardRendering"] = "VX Standard v2";
    record["monochromeSource"] = monochromeSource;
    record["vendorLensCorrectionSupported"] = tuning.lensCorrectionSupported;
    record["vendorLensCorrectionApplied"] = tuning.lensCorrectionApplied;
    record["rawNeutralTemperatureRangeMin"] = 2000;
    record["rawNeutralTemperatureRangeMax"] = 50000;
    record["rawNeutralTintRangeMin"] = -150;
    record["rawNeutralTintRangeMax"] = 150;
    record["rawAsShotNeutralTemperature"] = double(tuning.asShotNeutralTemperature);
    record["rawAsShotNeutralTint"] = double(tuning.asShotNeutralTint);
    record["rawAppliedNeutralTemperature"] = double(tuning.appliedNeutralTemperature);
    record["rawAppliedNeutralTint"] = double(tuning.appliedNeutralTint);
    if (tuning.lensCorrectionApplied) record["lensCorrection"] = "Apple vendor lens correction applied during RAW decode";
    std::string json;
    try {
        json = common::writeJson(record, common::kSortedPretty);
    } catch (const common::JsonWriteError& e) {
        throw PlatformError(e.what());
    }
    common::writeFileAtomically(request.metadataOutput.string(), json);

    // 16.-17. The preview is announced; a Smart Preview ends here.
    reportProgress(52, "RAW preview ready");
    reportStage("preview");
    if (c.previewOnly) {
        reportProgress(100, "Smart Preview ready");
        return;
    }

    // 18. The working image, at full resolution unless the book preview serves.
    reportProgress(56, "Building 16-bit working source\u2026");
    Image working;
    if (c.bookPreview) {
        working = previewImage;
    } else if (rawFilter && decodedAtScale) {
        rawFilter->setScaleFactor(1.0f);
        std::optional<Image> full = rawFilter->outputImage();
        if (!full) throw NegdevError::output(messages::noFullResolution);
        working = normalizedImage(*full);
    } else {
        working = fullImage;
    }

    // 19. The working TIFF.
    try {
        services.writeTiff(working, request.tiffOutput,
                           c.floatWorking ? TiffPixelFormat::rgbaHalf : TiffPixelFormat::rgba16, *spaces);
    } catch (const NegdevError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw NegdevError::output(std::string(messages::workingFilePrefix) + errorText(e));
    }

    // 20. Done.
    reportProgress(96, "RAW decode complete\u2026");
    reportStage("working");
}

}  // namespace negdev
