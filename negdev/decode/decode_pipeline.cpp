#include "decode/decode_pipeline.hpp"

#include "decode/decode_vips.hpp"
#include "common/vips_picture.hpp"
#include "common/vips_pixels.hpp"
#include "errors.hpp"
#include "image/resample.hpp"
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
#include <future>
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

// The preview's longer edge: the editor's own edge within these bounds, or
// the book's fixed edge.
constexpr double kSmallestPreviewEdge = 2048;
constexpr double kLargestPreviewEdge = 4096;
constexpr double kBookPreviewEdge = 2048;

// JPEG quality of the preview, higher when the preview is all a decode
// makes.
constexpr double kPreviewQuality = 0.92;
constexpr double kPreviewOnlyQuality = 0.98;

// The white-balance range the record reports.
constexpr int kLowestTemperatureControl = 2000;
constexpr int kHighestTemperatureControl = 50000;

}  // namespace

double previewEdgeFor(const nlohmann::json& corrections) {
    if (flag(corrections, "bookPreview")) return kBookPreviewEdge;
    const Value* v = member(corrections, "maximumEditorEdge");
    if (v && v->is_number()) {
        const double d = v->get<double>();
        if (std::isnan(d) || d >= kLargestPreviewEdge) return kLargestPreviewEdge;
        return std::max(d, kSmallestPreviewEdge);
    }
    return kLargestPreviewEdge;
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
        const common::VipsPixels pixels(lin);
        if (!pixels.copyTo(plane->rgb.data(), plane->rgb.size() * sizeof(std::uint16_t))) return std::nullopt;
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

namespace {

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

void putRenderingAmounts(Value& record, const TuningReport& t) {
    record["appleGlobalToneBoostAmount"] = double(t.boostAmount);
    record["appleLocalToneMapAmount"] = double(t.localToneMapAmount);
    record["vxCaptureContrastAmount"] = double(t.contrastAmount);
    record["vxCaptureDetailAmount"] = double(t.detailAmount);
    record["vxCaptureSharpnessAmount"] = double(t.sharpnessAmount);
    record["vxCaptureColorNoiseReduction"] = double(t.colorAmount);
}

Value noiseReductionRecord(const TuningReport& t) {
    Value noise = Value::object();
    noise["luminanceSupported"] = t.luminanceSupported;
    noise["colorSupported"] = t.colorSupported;
    noise["colorAutomatic"] = t.colorAutomatic;
    noise["luminanceDefault"] = double(t.luminanceDefault);
    noise["luminanceApplied"] = double(t.luminanceApplied);
    if (t.colorSupported) noise["colorDefault"] = kDefaultColorNoiseReduction;
    else noise["colorDefault"] = -1;
    noise["colorApplied"] = double(t.colorAmount);
    return noise;
}

void putNeutralBalance(Value& record, const TuningReport& t) {
    record["rawNeutralTemperatureRangeMin"] = kLowestTemperatureControl;
    record["rawNeutralTemperatureRangeMax"] = kHighestTemperatureControl;
    record["rawNeutralTintRangeMin"] = -kLargestTint;
    record["rawNeutralTintRangeMax"] = kLargestTint;
    record["rawAsShotNeutralTemperature"] = double(t.asShotNeutralTemperature);
    record["rawAsShotNeutralTint"] = double(t.asShotNeutralTint);
    record["rawAppliedNeutralTemperature"] = double(t.appliedNeutralTemperature);
    record["rawAppliedNeutralTint"] = double(t.appliedNeutralTint);
}

// The source's image before it is snapped to whole pixels, who rendered it,
// and what the tuning set on the way.
struct DevelopedSource {
    Image image;
    std::string decoderName;
    TuningReport tuning;
};

// The preview as it was rendered. Its size is measured once: a retry from
// the full-size render replaces the image but the record keeps the first
// measurement.
struct Preview {
    Image image;
    double scale = 1.0;
    bool decodedAtScale = false;
    std::int64_t width = 1;
    std::int64_t height = 1;
};

std::int64_t wholePixels(double length) { return std::max<std::int64_t>(1, std::int64_t(length)); }

// The filters work band by band with buffers of a few megabytes; keeping
// freed memory in the heap instead of returning it to the system on every
// free saves a page fault per page on the next band.
void keepFreedMemoryInHeap() {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

Value readSourceRecord(const DecodeRequest& request) {
    reportProgress(6, "Reading RAW metadata\u2026");
    return imageMetadata(request.input, 0, 0);
}

std::unique_ptr<RawDecoder> openRawDecoderFor(const DecodeRequest& request, const DecodeServices& services) {
    reportProgress(12, "Initializing RAW decoder\u2026");
    return services.openDecoder(request.input);
}

// DNG and HEIF files the RAW decoder refuses may still be images the general
// reader understands; nothing is tuned for them.
DevelopedSource readWithPlainReader(const DecodeRequest& request, const DecodeServices& services) {
    const std::string ext = lowercaseExtension(request.input);
    std::string decoderName;
    if (ext == "dng") decoderName = "Apple Core Image DNG";
    else if (ext == "heic" || ext == "heif") decoderName = "Apple Core Image HEIF";
    else throw NegdevError::unsupported(messages::rawNotSupported);
    std::optional<Image> image = services.readPlainImage ? services.readPlainImage(request.input) : std::nullopt;
    if (!image) throw NegdevError::unsupported(messages::rawNotSupported);
    return {std::move(*image), std::move(decoderName), reportWithoutRawDecoder()};
}

TuningInputs tuningInputs(const Corrections& c, const DecodeRequest& request, const Value& sourceRecord) {
    return {.toneProcess = c.toneProcess,
            .capture = c.capture,
            .noise = c.noise,
            .lens = c.lens,
            .neutralTemperatureOverride = request.neutralTemperatureOverride,
            .neutralTintOverride = request.neutralTintOverride,
            .sourceRecord = sourceRecord};
}

DevelopedSource tuneAndDevelop(RawDecoder& rawDecoder, const Corrections& c, const DecodeRequest& request,
                               const Value& sourceRecord) {
    TuningReport tuning = tuneRawDecoder(rawDecoder, tuningInputs(c, request, sourceRecord));
    reportProgress(20, "Developing RAW source\u2026");
    std::optional<Image> image = rawDecoder.outputImage();
    if (!image) throw NegdevError::unsupported(messages::rawNotSupported);
    return {std::move(*image), "Apple Core Image RAW", std::move(tuning)};
}

Image measureGeometry(const Image& developed) {
    reportProgress(26, "Measuring RAW geometry\u2026");
    return normalizedImage(developed);
}

ColorSpaces requireColorSpaces(const DecodeServices& services) {
    std::optional<ColorSpaces> spaces = services.colorSpaces();
    if (!spaces) throw NegdevError::output(messages::colorSpaces);
    return std::move(*spaces);
}

// The host may name the working TIFF in a folder that does not exist yet.
// The other outputs' folders are never made, so a missing one fails at its
// write.
void createWorkingFolder(const DecodeRequest& request) {
    const auto parent = request.tiffOutput.parent_path();
    if (parent.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec)
        throw PlatformError("Could not create the folder \u201c" + parent.string() + "\u201d: " + ec.message() + ".");
}

// Renders a recipe's pixels now, so that the writers that follow only
// encode. A failure is left for the writer, which meets it again and reports
// it as its own.
void renderPixels(const Image& image) {
    try {
        image.plane();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {}
}

Image downscaled(const Image& image, double scale) { return normalizedImage(scaledImage(image, scale)); }

// The full-size render after a scaled one; `failure` says what it was for.
Image renderFullScale(RawDecoder& rawDecoder, const char* failure) {
    rawDecoder.setScaleFactor(1.0f);
    std::optional<Image> full = rawDecoder.outputImage();
    if (!full) throw NegdevError::output(failure);
    return normalizedImage(*full);
}

// The decoder renders a reduced preview much faster than a full-size render
// can be shrunk, so it is asked first; shrinking is the fallback.
Preview renderPreview(RawDecoder* rawDecoder, const Image& fullImage, const Value& corrections) {
    reportProgress(30, "Preparing display preview\u2026");
    const double previewEdge = previewEdgeFor(corrections);
    const double longest = std::max(fullImage.extent().width, fullImage.extent().height);
    Preview preview;
    preview.scale = longest > previewEdge ? previewEdge / longest : 1.0;
    if (preview.scale == 1.0) {
        preview.image = fullImage;
    } else if (rawDecoder) {
        rawDecoder->setScaleFactor(float(preview.scale));
        std::optional<Image> scaled = rawDecoder->outputImage();
        if (!scaled) {
            rawDecoder->setScaleFactor(1.0f);
            preview.image = downscaled(fullImage, preview.scale);
        } else {
            preview.image = normalizedImage(*scaled);
            preview.decodedAtScale = true;
        }
    } else {
        preview.image = downscaled(fullImage, preview.scale);
    }
    preview.width = wholePixels(preview.image.extent().width);
    preview.height = wholePixels(preview.image.extent().height);
    return preview;
}

// The preview writer: the working renderer's JPEG first; if that fails, an
// 8-bit bitmap through the other JPEG writer, whose own failure reports the
// first error.
void writePreview(const Image& image, const std::filesystem::path& path, const ColorSpaces& spaces, bool previewOnly,
                  const DecodeServices& services) {
    const double quality = previewOnly ? kPreviewOnlyQuality : kPreviewQuality;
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

// A preview decoded at scale that neither writer takes gets one more try,
// shrunk from the full-size render.
void writePreviewWithRetry(Preview& preview, RawDecoder* rawDecoder, const DecodeRequest& request,
                           const ColorSpaces& spaces, bool previewOnly, const DecodeServices& services) {
    try {
        writePreview(preview.image, request.previewOutput, spaces, previewOnly, services);
    } catch (const NegdevError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& first) {
        if (!rawDecoder || !preview.decodedAtScale)
            throw NegdevError::output(std::string(messages::previewPrefix) + errorText(first));
        preview.image = downscaled(renderFullScale(*rawDecoder, messages::restorePreview), preview.scale);
        try {
            writePreview(preview.image, request.previewOutput, spaces, previewOnly, services);
        } catch (const NegdevError&) {
            throw;
        } catch (const std::exception& second) {
            throw NegdevError::output(std::string(messages::previewPrefix) + errorText(second));
        }
        preview.decodedAtScale = false;
    }
}

// A tone process edits the preview's scene-referred linear values, which the
// display JPEG cannot carry.
void writeSceneFile(const Preview& preview, const Corrections& c, const DecodeRequest& request,
                    const ColorSpaces& spaces, const DecodeServices& services) {
    if (!c.toneProcess || (c.previewOnly && !c.scenePreviewOnly)) return;
    std::filesystem::path scene = request.previewOutput;
    scene += ".scene.tif";
    services.writeTiff(preview.image, scene, TiffPixelFormat::rgbaHalf, spaces);
}

// The input's own record at the full image's size: read while the preview
// is written, on the core its encoder leaves free.
std::future<Value> readFullRecord(const DecodeRequest& request, const Image& fullImage) {
    const std::int64_t width = wholePixels(fullImage.extent().width), height = wholePixels(fullImage.extent().height);
    return std::async(std::launch::async,
                      [input = request.input, width, height] { return imageMetadata(input, width, height); });
}

// The input's own record with what this decode chose and what the decoder
// reported.
Value decodeRecord(Value record, const DecodeRequest& request, const Corrections& c, const Value& sourceRecord,
                   const DevelopedSource& source, const Preview& preview) {
    const TuningReport& tuning = source.tuning;
    record["previewWidth"] = preview.width;
    record["previewHeight"] = preview.height;
    record["previewFormat"] = "jpeg";
    record["previewDecodedAtScale"] = preview.decodedAtScale;
    record["previewScale"] = preview.scale;
    record["decoder"] = source.decoderName;
    record["workingFormat"] = c.floatWorking ? "16-bit floating-point linear RGBA" : "16-bit RGBA";
    record["toneProcessVersion"] = c.toneProcessVersion;
    record["captureVersion"] = c.captureVersion;
    record["sceneWorkingSpace"] = c.toneProcess ? "extended-linear-srgb" : "";
    record["raw9Supported"] = tuning.raw9;
    record["raw9Selected"] = tuning.raw9;
    record["decoderVersion"] = tuning.decoderVersion;
    record["supportedDecoderVersions"] = tuning.supportedDecoderVersions;
    putProfile(record, tuning);
    putRenderingAmounts(record, tuning);
    record["noiseReduction"] = noiseReductionRecord(tuning);
    record["sourceCorrections"] = request.corrections;
    record["vxStandardRendering"] = "VX Standard v2";
    record["monochromeSource"] = flag(sourceRecord, "monochromeSource");
    record["vendorLensCorrectionSupported"] = tuning.lensCorrectionSupported;
    record["vendorLensCorrectionApplied"] = tuning.lensCorrectionApplied;
    putNeutralBalance(record, tuning);
    if (tuning.lensCorrectionApplied)
        record["lensCorrection"] = "Apple vendor lens correction applied during RAW decode";
    return record;
}

void writeMetadataFile(std::future<Value>& fullRecord, const DecodeRequest& request, const Corrections& c,
                       const Value& sourceRecord, const DevelopedSource& source, const Preview& preview) {
    reportProgress(48, "Finalizing RAW metadata\u2026");
    const Value record = decodeRecord(fullRecord.get(), request, c, sourceRecord, source, preview);
    std::string json;
    try {
        json = common::writeJson(record, common::kSortedPretty);
    } catch (const common::JsonWriteError& e) {
        throw PlatformError(e.what());
    }
    common::writeFileAtomically(request.metadataOutput.string(), json);
}

// Full resolution unless the book preview serves as the working image; a
// decoder left at the preview's scale renders once more at full size.
Image buildWorkingImage(RawDecoder* rawDecoder, const Corrections& c, const Image& fullImage, const Preview& preview) {
    reportProgress(56, "Building 16-bit working source\u2026");
    if (c.bookPreview) return preview.image;
    if (rawDecoder && preview.decodedAtScale) return renderFullScale(*rawDecoder, messages::noFullResolution);
    return fullImage;
}

void writeWorkingTiff(const Image& working, const Corrections& c, const DecodeRequest& request,
                      const ColorSpaces& spaces, const DecodeServices& services) {
    try {
        services.writeTiff(working, request.tiffOutput,
                           c.floatWorking ? TiffPixelFormat::rgbaHalf : TiffPixelFormat::rgba16, spaces);
    } catch (const NegdevError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw NegdevError::output(std::string(messages::workingFilePrefix) + errorText(e));
    }
}

}  // namespace

void decodeRaw(const DecodeRequest& request) { decodeRaw(request, defaultDecodeServices()); }

void decodeRaw(const DecodeRequest& request, const DecodeServices& services) {
    keepFreedMemoryInHeap();
    const Corrections c = readCorrections(request.corrections);
    const Value sourceRecord = readSourceRecord(request);
    const std::unique_ptr<RawDecoder> rawDecoder = openRawDecoderFor(request, services);
    const DevelopedSource source =
        rawDecoder ? tuneAndDevelop(*rawDecoder, c, request, sourceRecord) : readWithPlainReader(request, services);
    const Image fullImage = measureGeometry(source.image);
    const ColorSpaces spaces = requireColorSpaces(services);
    createWorkingFolder(request);

    Preview preview = renderPreview(rawDecoder.get(), fullImage, request.corrections);
    renderPixels(preview.image);
    // From here one core encodes the preview; the other reads the record and
    // then starts on the full-size development.
    std::future<Value> fullRecord = readFullRecord(request, fullImage);
    if (rawDecoder && preview.decodedAtScale && !c.previewOnly && !c.bookPreview) rawDecoder->prepareFullScale();
    writePreviewWithRetry(preview, rawDecoder.get(), request, spaces, c.previewOnly, services);
    writeSceneFile(preview, c, request, spaces, services);
    writeMetadataFile(fullRecord, request, c, sourceRecord, source, preview);
    reportProgress(52, "RAW preview ready");
    reportStage("preview");
    if (c.previewOnly) {
        reportProgress(100, "Smart Preview ready");
        return;
    }
    // The preview's pixels are done with unless they are the working image:
    // their memory goes back before the full size is worked on.
    if (!c.bookPreview) preview.image = Image();

    const Image working = buildWorkingImage(rawDecoder.get(), c, fullImage, preview);
    writeWorkingTiff(working, c, request, spaces, services);
    reportProgress(96, "RAW decode complete\u2026");
    reportStage("working");
}

}  // namespace negdev
