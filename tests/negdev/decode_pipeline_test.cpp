// Black-box runs of "negdev decode" on generated DNG files, as the host runs it.
#include "decode_test_files.hpp"
#include "decode/decode_vips.hpp"
#include "raw_synthetic_dng.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>

#include "common/vips_picture.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::readBytes;
using testsupport::runProcess;
using testsupport::TempDir;
using testsupport::writeBytes;

// The tests here start this program and judge it by its exit status, its two output streams and
// the files it leaves.
const std::string kNegdev = std::string(VX_BIN_DIR) + "/negdev";

// The whole of stderr for a successful full decode, compared for equality. Other tests cut it at a
// step's number with find, so those prefixes must stay unique. The stage lines mark the points
// where the preview and then the working file are finished.
const std::string kFullProgress =
    "VXPROGRESS:6:Reading RAW metadata\u2026\n"
    "VXPROGRESS:12:Initializing RAW decoder\u2026\n"
    "VXPROGRESS:20:Developing RAW source\u2026\n"
    "VXPROGRESS:26:Measuring RAW geometry\u2026\n"
    "VXPROGRESS:30:Preparing display preview\u2026\n"
    "VXPROGRESS:48:Finalizing RAW metadata\u2026\n"
    "VXPROGRESS:52:RAW preview ready\n"
    "VXSTAGE:preview\n"
    "VXPROGRESS:56:Building 16-bit working source\u2026\n"
    "VXPROGRESS:96:RAW decode complete\u2026\n"
    "VXSTAGE:working\n";

// Ends with a newline because it is compared with the end of stderr, or with all of it after the
// first two progress lines.
const std::string kUnsupported =
    "This RAW file is not supported by the RAW decoder installed with this version of macOS.\n";

// The paths one decode writes to. The scene file has no argument of its own: its name is the whole
// preview name with a suffix, so p.jpg gives p.jpg.scene.tif.
struct Outputs {
    fs::path tiff, preview, metadata;
    fs::path scene() const { return fs::path(preview.string() + ".scene.tif"); }
};

// Runs the program on generated DNG files. The sources are shared by the tests of this class,
// while the outputs go into a folder of each test's own, split by tag so that several decodes in
// one test do not meet.
class DecodeTest : public ::testing::Test {
  protected:
    // A file is looked up by name alone and made once per test process. Asking for a known name
    // with another size or sensor type returns the old file, so a name must always go with the
    // same parameters.
    static fs::path dng(const std::string& name, int w, int h, bool mono = false) {
        static TempDir files;
        const fs::path p = files / name;
        if (!fs::exists(p)) {
            negdev::synth::DngOptions o;
            o.width = w;
            o.height = h;
            o.monochrome = mono;
            // The monochrome test expects detection by camera model, so the model name is changed
            // along with the sensor pattern.
            if (mono) o.model = "Mosaic 1 Monochrom";
            negdev::synth::writeDng(p, o);
        }
        return p;
    }

    // Gives paths only and creates nothing. The working TIFF sits one folder deeper than the
    // others.
    Outputs outputs(const std::string& tag) {
        return {dir_ / tag / "work" / "w.tif", dir_ / tag / "p.jpg", dir_ / tag / "m.json"};
    }

    // The extra arguments are positional: temperature, tint, corrections. To pass corrections a
    // test must fill the first two places as well.
    testsupport::ProcessResult decode(const fs::path& input, const Outputs& o, std::vector<std::string> extra = {}) {
        // Creates the preview's folder but not the "work" folder below it. A successful run
        // therefore also shows that the program makes the working file's folder itself.
        fs::create_directories(o.preview.parent_path());
        std::vector<std::string> args{"decode", input.string(), o.tiff.string(), o.preview.string(),
                                      o.metadata.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return runProcess(kNegdev, args, "", 120);
    }

    static json metadata(const Outputs& o) { return json::parse(readBytes(o.metadata)); }

    TempDir dir_;
};

// The reference run without optional arguments: exact progress text, both images, and the metadata
// as text and as values.
TEST_F(DecodeTest, DefaultDecodeWritesPreviewMetadataAndWorkingTiff) {
    const Outputs o = outputs("default");
    const auto r = decode(dng("small.dng", 600, 400), o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kFullProgress);

    const auto jpeg = decodetest::readJpeg(o.preview);
    ASSERT_TRUE(jpeg.ok);
    EXPECT_EQ(jpeg.width, 600u);
    EXPECT_EQ(jpeg.height, 400u);
    EXPECT_EQ(jpeg.firstLuminanceQuant, 3);  // quality 0.92
    EXPECT_GT(jpeg.iccSize, 0u);

    const auto tiff = decodetest::readTiff(o.tiff);
    ASSERT_TRUE(tiff.ok);
    EXPECT_EQ(tiff.width, 600u);
    EXPECT_EQ(tiff.height, 400u);
    // Red, green, blue and alpha, each as a 16-bit integer. The pixel checks in other tests rely
    // on this layout of four samples per pixel.
    EXPECT_EQ(tiff.samples, 4);
    EXPECT_EQ(tiff.bits, 16);
    EXPECT_EQ(tiff.format, SAMPLEFORMAT_UINT);
    EXPECT_EQ(tiff.compression, COMPRESSION_NONE);
    EXPECT_GT(tiff.iccSize, 0u);
    EXPECT_EQ(tiff.pixels[3], 65535);  // opaque alpha
    EXPECT_FALSE(fs::exists(o.scene()));

    // The metadata file is pretty-printed with sorted keys.
    const std::string text = readBytes(o.metadata);
    // Checked as text because parsing would hide what matters here: the two-space indent, the
    // space before the colon and the order of the keys.
    EXPECT_NE(text.find("{\n  \"appleGlobalToneBoostAmount\" : 1,\n"), std::string::npos) << text.substr(0, 80);
    const json m = json::parse(text);
    // clang-format off
    for (const char* key :
         {"previewWidth", "previewHeight", "previewFormat", "previewDecodedAtScale", "previewScale", "decoder",
          "workingFormat", "toneProcessVersion", "captureVersion", "sceneWorkingSpace", "raw9Supported",
          "raw9Selected", "decoderVersion", "supportedDecoderVersions", "vxBaseCharacteristicsApplied",
          "vxBaseCharacteristics", "vxBaseCharacteristicsIdentifier", "vxBaseCharacteristicsCalibrationState",
          "vxBaseCharacteristicsCameraMake", "vxBaseCharacteristicsCameraModel", "appleGlobalToneBoostAmount",
          "appleLocalToneMapAmount", "vxCaptureContrastAmount", "vxCaptureDetailAmount", "vxCaptureSharpnessAmount",
          "vxCaptureColorNoiseReduction", "noiseReduction", "sourceCorrections", "vxStandardRendering",
          "monochromeSource", "vendorLensCorrectionSupported", "vendorLensCorrectionApplied",
          "rawNeutralTemperatureRangeMin", "rawNeutralTemperatureRangeMax", "rawNeutralTintRangeMin",
          "rawNeutralTintRangeMax", "rawAsShotNeutralTemperature", "rawAsShotNeutralTint",
          "rawAppliedNeutralTemperature", "rawAppliedNeutralTint", "width", "height", "make", "iso"})
        // clang-format on
        EXPECT_TRUE(m.contains(key)) << key;
    // With no lens correction the key is left out altogether, not written as null.
    EXPECT_FALSE(m.contains("lensCorrection"));
    EXPECT_EQ(m["width"], 600);
    EXPECT_EQ(m["height"], 400);
    EXPECT_EQ(m["previewScale"], 1);
    // A preview edge of 600 is below the limit of 4096, so no scaled decode takes place and the
    // scale stays 1.
    EXPECT_EQ(m["previewDecodedAtScale"], false);
    EXPECT_EQ(m["decoder"], "Apple Core Image RAW");
    EXPECT_EQ(m["decoderVersion"], "version9");
    EXPECT_EQ(m["supportedDecoderVersions"], json::array({"version8", "version9"}));
    EXPECT_EQ(m["raw9Selected"], true);
    EXPECT_EQ(m["workingFormat"], "16-bit RGBA");
    EXPECT_EQ(m["sceneWorkingSpace"], "");
    EXPECT_EQ(m["sourceCorrections"], json::object());
    // The amount is held as a 32-bit float and widened for the JSON. Comparing with the double
    // 0.22 would fail, as the two differ after about seven digits.
    EXPECT_EQ(m["vxCaptureContrastAmount"].get<double>(), double(0.22f));
    EXPECT_EQ(m["noiseReduction"].size(), 7u);
    // The default of -1 stands beside an automatic flag that is true, so it must not be read as an
    // amount of noise reduction.
    EXPECT_EQ(m["noiseReduction"]["colorDefault"], -1);
    EXPECT_EQ(m["noiseReduction"]["colorAutomatic"], true);
    EXPECT_EQ(m["vxBaseCharacteristicsIdentifier"], "vx-standard-vx-synthetic-mosaic-1-v2");
    // With no override given, the applied values are the as-shot ones.
    EXPECT_EQ(m["rawAsShotNeutralTemperature"], m["rawAppliedNeutralTemperature"]);
    // The as-shot temperature is worked out from the file's colour data, so only a plausible
    // daylight range is required.
    EXPECT_GT(m["rawAsShotNeutralTemperature"].get<double>(), 4000);
    EXPECT_LT(m["rawAsShotNeutralTemperature"].get<double>(), 8000);
}

// One input size with its corrections, and the expected sizes of the preview and of the working
// file, which can differ.
struct ScaleCase {
    const char* file;
    int width, height;
    const char* corrections;
    unsigned previewWidth, previewHeight;
    bool decodedAtScale;
    unsigned workingWidth, workingHeight;
};

// The preview edge limits the longer side, and the other side follows with its fraction cut: 1600
// × 2048 / 2400 is 1365.3, giving 1365, and at 2200 it is 1466.7, giving 1466. An edge of 1000 is
// raised to 2048. Only bookPreview shrinks the working file too.
TEST_F(DecodeTest, PreviewEdgeAndScaleChoices) {
    const ScaleCase cases[] = {
        {"mid.dng", 2400, 1600, "{}", 2400, 1600, false, 2400, 1600},
        {"mid.dng", 2400, 1600, R"({"maximumEditorEdge":5000})", 2400, 1600, false, 2400, 1600},
        {"mid.dng", 2400, 1600, R"({"maximumEditorEdge":1000})", 2048, 1365, true, 2400, 1600},
        {"mid.dng", 2400, 1600, R"({"maximumEditorEdge":2200})", 2200, 1466, true, 2400, 1600},
        {"mid.dng", 2400, 1600, R"({"bookPreview":true,"maximumEditorEdge":3000})", 2048, 1365, true, 2048, 1365},
        // Below half scale the decoder develops at half size first; the scale
        // reaches it as a 32-bit float, and 4200 × float(2048 / 4200) falls
        // just short of 2048.
        {"wide.dng", 4200, 700, R"({"bookPreview":true})", 2047, 341, true, 2047, 341},
    };
    // Numbers the output folders, since the corrections texts would make poor folder names.
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.corrections);
        const Outputs o = outputs("scale" + std::to_string(i++));
        // "x" and "y" are not numbers and so set no override; they only fill the places before the
        // corrections.
        const auto r = decode(dng(c.file, c.width, c.height), o, {"x", "y", c.corrections});
        ASSERT_EQ(r.status, 0) << r.err;
        // The choice of scale does not show in the progress text.
        EXPECT_EQ(r.err, kFullProgress);
        const auto jpeg = decodetest::readJpeg(o.preview);
        EXPECT_EQ(jpeg.width, c.previewWidth);
        EXPECT_EQ(jpeg.height, c.previewHeight);
        const json m = metadata(o);
        EXPECT_EQ(m["previewWidth"], c.previewWidth);
        EXPECT_EQ(m["previewHeight"], c.previewHeight);
        EXPECT_EQ(m["previewDecodedAtScale"], c.decodedAtScale);
        const double scale = m["previewScale"].get<double>();
        // An unscaled preview must record exactly 1. Otherwise the width had its fraction cut,
        // which can take off almost a whole pixel, hence the tolerance of 1.
        if (c.previewWidth == unsigned(c.width)) EXPECT_EQ(scale, 1.0);
        else EXPECT_NEAR(scale * c.width, c.previewWidth, 1.0);
        EXPECT_EQ(m["width"], c.width);  // the record keeps the full decoded size
        const auto tiff = decodetest::readTiff(o.tiff);
        EXPECT_EQ(tiff.width, c.workingWidth);
        EXPECT_EQ(tiff.height, c.workingHeight);
    }
}

// A tone process of 5 gives a scene file and a floating-point working file. Capture version 2
// alone changes only the working file. The number 9 and the text "5" are not accepted as tone
// processes and fall back to 1 without an error.
TEST_F(DecodeTest, ToneProcessAndCaptureVersionsChooseFormatsAndSceneFile) {
    struct Case {
        const char* corrections;
        bool scene;
        std::uint16_t workingFormat;
        int toneProcessVersion, captureVersion;
        const char* workingText;
    } cases[] = {
        {R"({"toneProcessVersion":5})", true, SAMPLEFORMAT_IEEEFP, 5, 1, "16-bit floating-point linear RGBA"},
        {R"({"toneProcessVersion":9})", false, SAMPLEFORMAT_UINT, 1, 1, "16-bit RGBA"},
        {R"({"toneProcessVersion":"5"})", false, SAMPLEFORMAT_UINT, 1, 1, "16-bit RGBA"},
        {R"({"captureVersion":2})", false, SAMPLEFORMAT_IEEEFP, 1, 2, "16-bit floating-point linear RGBA"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.corrections);
        const Outputs o = outputs("tone" + std::to_string(i++));
        const auto r = decode(dng("small.dng", 600, 400), o, {"x", "y", c.corrections});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, kFullProgress);
        // Checked in both directions, so a scene file that was not asked for is a failure too.
        EXPECT_EQ(fs::exists(o.scene()), c.scene);
        if (c.scene) {
            const auto scene = decodetest::readTiff(o.scene());
            EXPECT_EQ(scene.width, 600u);
            EXPECT_EQ(scene.samples, 4);
            EXPECT_EQ(scene.format, SAMPLEFORMAT_IEEEFP);
            EXPECT_EQ(scene.pixels[3], 0x3c00);  // half-float 1.0 alpha
        }
        const auto tiff = decodetest::readTiff(o.tiff);
        EXPECT_EQ(tiff.format, c.workingFormat);
        // Both formats have 16 bits per sample; the sample format alone tells half floats from
        // integers.
        EXPECT_EQ(tiff.bits, 16);
        const json m = metadata(o);
        EXPECT_EQ(m["toneProcessVersion"], c.toneProcessVersion);
        EXPECT_EQ(m["captureVersion"], c.captureVersion);
        EXPECT_EQ(m["workingFormat"], c.workingText);
        EXPECT_EQ(m["sceneWorkingSpace"], c.toneProcessVersion > 1 ? "extended-linear-srgb" : "");
        // With a newer tone process the global boost is turned off, which leaves the image linear
        // for the scene file.
        EXPECT_EQ(m["appleGlobalToneBoostAmount"], c.toneProcessVersion > 1 ? 0 : 1);
    }
}

// A preview-only run ends with its own final line and leaves no working file. Although tone
// process 3 is chosen in both rounds, the scene file is written only when scenePreviewOnly asks
// for it.
TEST_F(DecodeTest, PreviewOnlyStopsAfterTheMetadata) {
    for (const bool scenePreview : {false, true}) {
        SCOPED_TRACE(scenePreview);
        const Outputs o = outputs(scenePreview ? "smart-scene" : "smart");
        // The first piece leaves the JSON object open; the second closes it, with or without the
        // extra key.
        const std::string corrections = std::string(R"({"previewOnly":true,"toneProcessVersion":3)") +
                                        (scenePreview ? R"(,"scenePreviewOnly":true})" : "}");
        const auto r = decode(dng("small.dng", 600, 400), o, {"x", "y", corrections});
        ASSERT_EQ(r.status, 0) << r.err;
        // Keeps all lines before step 56, so the stage line for the preview is still expected.
        const std::string head = kFullProgress.substr(0, kFullProgress.find("VXPROGRESS:56"));
        EXPECT_EQ(r.err, head + "VXPROGRESS:100:Smart Preview ready\n");
        EXPECT_FALSE(fs::exists(o.tiff));
        EXPECT_EQ(fs::exists(o.scene()), scenePreview);
        EXPECT_EQ(decodetest::readJpeg(o.preview).firstLuminanceQuant, 1);  // quality 0.98
        // The corrections are copied into the metadata as they were given.
        EXPECT_EQ(metadata(o)["sourceCorrections"], json::parse(corrections));
    }
}

TEST_F(DecodeTest, DngThatTheRawDecoderRefusesGoesThroughThePlainReader) {
    // A JPEG named .dng: LibRaw refuses it, the image reader opens it.
    const Outputs first = outputs("source");
    // The decode has to succeed, because its preview becomes the input of the rest of the test.
    ASSERT_EQ(decode(dng("small.dng", 600, 400), first).status, 0);
    const fs::path fake = dir_ / "plain.dng";
    // Only the name changes, the contents stay JPEG. The name still decides the label, as the
    // decoder is reported as the DNG one below.
    fs::copy_file(first.preview, fake);

    const Outputs o = outputs("plain");
    const auto r = decode(fake, o);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected = kFullProgress;
    // The plain reader has no developing step, so that line is taken out. The length comes from a
    // string because the ellipsis takes three bytes in UTF-8, which is easy to miscount by hand.
    expected.erase(expected.find("VXPROGRESS:20"), std::string("VXPROGRESS:20:Developing RAW source\u2026\n").size());
    EXPECT_EQ(r.err, expected);
    const json m = metadata(o);
    EXPECT_EQ(m["decoder"], "Apple Core Image DNG");
    EXPECT_EQ(m["decoderVersion"], "system-default");
    EXPECT_EQ(m["supportedDecoderVersions"], json::array());
    EXPECT_EQ(m["raw9Selected"], false);
    EXPECT_EQ(m["vxBaseCharacteristicsApplied"], false);
    EXPECT_FALSE(m.contains("vxBaseCharacteristicsIdentifier"));
    // On this route -1 marks an amount that was not applied. Zero would read as a real setting.
    for (const char* key : {"appleGlobalToneBoostAmount", "appleLocalToneMapAmount", "vxCaptureContrastAmount",
                            "vxCaptureDetailAmount", "vxCaptureSharpnessAmount", "vxCaptureColorNoiseReduction"})
        EXPECT_EQ(m[key], -1) << key;
    // The white balance fields use 0 for the same purpose, and stay in the file so that readers
    // find them either way.
    for (const char* key : {"rawAsShotNeutralTemperature", "rawAsShotNeutralTint", "rawAppliedNeutralTemperature",
                            "rawAppliedNeutralTint"})
        EXPECT_EQ(m[key], 0) << key;
    EXPECT_EQ(m["noiseReduction"]["luminanceDefault"], -1);
    EXPECT_EQ(m["noiseReduction"]["luminanceSupported"], false);
    EXPECT_EQ(m["vendorLensCorrectionSupported"], false);
    EXPECT_EQ(decodetest::readTiff(o.tiff).width, 600u);
    EXPECT_EQ(decodetest::readJpeg(o.preview).width, 600u);

    // HEIF goes the same way.
    negdev::ensureVips();
    const fs::path heif = dir_ / "plain.heic";
    // The HEIF writer lives in one of libvips' loader modules, which the
    // programs' start-up loads only for a file no built-in loader reads: a
    // path that does not exist is one.
    common::prepareLoaderFor((dir_ / "no-such-picture").string());
    vips::VImage::new_from_file(first.preview.c_str()).heifsave(heif.c_str());
    const Outputs h = outputs("heif");
    const auto rh = decode(heif, h);
    ASSERT_EQ(rh.status, 0) << rh.err;
    EXPECT_EQ(rh.err, expected);
    // The label follows the file type, while the progress text is the same as for the JPEG named
    // .dng.
    EXPECT_EQ(metadata(h)["decoder"], "Apple Core Image HEIF");
    EXPECT_EQ(decodetest::readTiff(h.tiff).width, 600u);
}

TEST_F(DecodeTest, UnreadableInputsFailWithTheUnsupportedMessage) {
    // The two steps reported before the input is found to be unusable. An unreadable input must
    // get this far and no further.
    const std::string bothSteps =
        "VXPROGRESS:6:Reading RAW metadata\u2026\nVXPROGRESS:12:Initializing RAW decoder\u2026\n";
    const fs::path text = dir_ / "notes.txt";
    writeBytes(text, "hello, not a photograph\n");
    // The same bytes as the text file under a camera file's name, so the extension alone must not
    // change the result.
    const fs::path named = dir_ / "notes.cr2";
    writeBytes(named, "hello, not a photograph\n");
    const fs::path empty = dir_ / "empty.nef";
    writeBytes(empty, "");
    const std::string whole = readBytes(dng("small.dng", 600, 400));
    const fs::path truncated = dir_ / "truncated.dng";
    // A third of the file keeps the header at its start but loses image data.
    writeBytes(truncated, whole.substr(0, whole.size() / 3));

    for (const fs::path& input : {text, named, empty, fs::path(dir_ / "missing.arw")}) {
        SCOPED_TRACE(input);
        // notes.txt and notes.cr2 have the same stem and share a folder, which works because
        // neither run may leave a preview.
        const Outputs o = outputs(input.stem().string());
        const auto r = decode(input, o);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, bothSteps + kUnsupported);
        EXPECT_FALSE(fs::exists(o.preview));
    }
    // A truncated DNG is recognised but cannot be developed.
    const Outputs o = outputs("truncated");
    const auto r = decode(truncated, o);
    EXPECT_EQ(r.status, 2);
    // Only the end is compared, since a truncated file may pass more progress steps before it
    // fails.
    EXPECT_EQ(r.err.substr(r.err.size() - kUnsupported.size()), kUnsupported) << r.err;
    EXPECT_FALSE(fs::exists(o.preview));
}

// The outputs are written in the order preview, metadata, working file. A failure stops the run
// there, and what was finished before it stays on disk.
TEST_F(DecodeTest, OutputFailuresKeepWhatWasWritten) {
    const fs::path input = dng("small.dng", 600, 400);
    {
        // A preview in a missing folder cannot be written; the working TIFF's
        // folder has been created by then.
        Outputs o = outputs("nopreview");
        fs::create_directories(o.preview.parent_path());
        o.preview = dir_ / "nopreview" / "missing" / "p.jpg";
        // Started directly, because the decode helper would create the missing folder and the
        // write would then succeed.
        const auto r =
            runProcess(kNegdev, {"decode", input.string(), o.tiff.string(), o.preview.string(), o.metadata.string()});
        EXPECT_EQ(r.status, 2);
        const std::string prefix = "Could not create the RAW preview: ";
        const auto at = r.err.find(prefix);
        ASSERT_NE(at, std::string::npos) << r.err;
        // Step 30 is the last one reported; the metadata step at 48 is never reached.
        EXPECT_EQ(r.err.substr(0, at), kFullProgress.substr(0, kFullProgress.find("VXPROGRESS:48")));
        EXPECT_EQ(r.err.back(), '\n');
        EXPECT_TRUE(fs::is_directory(o.tiff.parent_path()));
        EXPECT_FALSE(fs::exists(o.metadata));
    }
    {
        // The working TIFF's path is a folder: the preview and metadata stay.
        const Outputs o = outputs("notiff");
        // Creates a folder at the very path of the TIFF, so no file can be put there.
        fs::create_directories(o.tiff);
        const auto r = decode(input, o);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("VXSTAGE:preview\nVXPROGRESS:56:Building 16-bit working source\u2026\n"
                             "Could not create the 16-bit RAW working file: "),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(decodetest::readJpeg(o.preview).ok);
        EXPECT_EQ(metadata(o)["previewWidth"], 600);
    }
}

// Mean of one channel over the working TIFF.
double channelMean(const decodetest::TiffInfo& t, int channel) {
    double sum = 0;
    for (std::size_t i = std::size_t(channel); i < t.pixels.size(); i += 4) sum += t.pixels[i];
    return sum / double(t.pixels.size() / 4);
}

// Colours are compared as ratios of channel means rather than single pixels, which keeps small
// rounding differences from mattering.
TEST_F(DecodeTest, NeutralOverridesRoundTripAndChangeTheColour) {
    const fs::path input = dng("small.dng", 600, 400);
    const Outputs base = outputs("wb-base");
    ASSERT_EQ(decode(input, base).status, 0);
    const json m = metadata(base);
    const auto asShotT = m["rawAsShotNeutralTemperature"].get<double>();
    const auto asShotTint = m["rawAsShotNeutralTint"].get<double>();

    // Setting the as-shot values again reproduces the as-shot rendering.
    const Outputs same = outputs("wb-same");
    char t[64], n[64];
    // Nine significant digits are enough to bring back any 32-bit float exactly, and the program
    // reads the overrides as such floats.
    std::snprintf(t, sizeof t, "%.9g", asShotT);
    std::snprintf(n, sizeof n, "%.9g", asShotTint);
    ASSERT_EQ(decode(input, same, {t, n}).status, 0);
    const auto a = decodetest::readTiff(base.tiff), b = decodetest::readTiff(same.tiff);
    // Each colour channel may move by at most half a percent. Alpha is constant and left out.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(channelMean(b, c) / channelMean(a, c), 1.0, 0.005) << c;

    // A lower temperature renders cooler; a tint renders more magenta.
    const Outputs cool = outputs("wb-cool");
    // "abc" is not a number, so the tint keeps its as-shot value while the temperature changes.
    ASSERT_EQ(decode(input, cool, {"3000", "abc"}).status, 0);
    const json mc = metadata(cool);
    EXPECT_NEAR(mc["rawAppliedNeutralTemperature"].get<double>(), 3000, 0.01);
    EXPECT_EQ(mc["rawAppliedNeutralTint"], m["rawAsShotNeutralTint"]);
    // The as-shot fields describe the file and do not follow an override; only the applied ones
    // do.
    EXPECT_EQ(mc["rawAsShotNeutralTemperature"], m["rawAsShotNeutralTemperature"]);
    const auto c = decodetest::readTiff(cool.tiff);
    // Cooler means less red for the same blue: the red to blue ratio must fall below 80 percent of
    // the base image's.
    EXPECT_LT(channelMean(c, 0) / channelMean(c, 2), 0.8 * channelMean(a, 0) / channelMean(a, 2));

    const Outputs magenta = outputs("wb-magenta");
    // Passes the as-shot temperature again, so that the tint is the only difference from the base
    // image.
    ASSERT_EQ(decode(input, magenta, {t, "60"}).status, 0);
    const auto g = decodetest::readTiff(magenta.tiff);
    // Magenta means less green: the green to red ratio must fall by more than 5 percent.
    EXPECT_LT(channelMean(g, 1) / channelMean(g, 0), 0.95 * channelMean(a, 1) / channelMean(a, 0));
}

TEST_F(DecodeTest, MonochromeSensorDecodesToNeutralGrey) {
    const Outputs o = outputs("mono");
    const auto r = decode(dng("mono.dng", 300, 200, true), o);
    ASSERT_EQ(r.status, 0) << r.err;
    const json m = metadata(o);
    EXPECT_EQ(m["monochromeSource"], true);
    EXPECT_EQ(m["monochromeDetection"], "camera-model");
    const auto t = decodetest::readTiff(o.tiff);
    ASSERT_TRUE(t.ok);
    // Looks at one pixel in 97, about 619 of the 60000. Since 97 and the width of 300 have no
    // common factor, the samples spread over different columns.
    for (std::size_t i = 0; i < t.pixels.size(); i += 4 * 97) {
        // Exact equality is required: a colour matrix or white balance applied to a single-channel
        // sensor would split the channels.
        EXPECT_EQ(t.pixels[i], t.pixels[i + 1]);
        EXPECT_EQ(t.pixels[i], t.pixels[i + 2]);
    }
}

}  // namespace

namespace {

// The turn has to be applied to the pixels, not just noted in the metadata, so a stored 300 × 200
// image comes out as 200 × 300.
TEST(DecodeOrientation, RotatedCameraFileComesOutUpright) {
    TempDir dir;
    negdev::synth::DngOptions o;
    o.width = 300;
    o.height = 200;
    o.orientation = 6;  // turned 90° clockwise for display
    negdev::synth::writeDng(dir / "rot.dng", o);
    const auto r = runProcess(kNegdev, {"decode", (dir / "rot.dng").string(), (dir / "w.tif").string(),
                                        (dir / "p.jpg").string(), (dir / "m.json").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto t = decodetest::readTiff(dir / "w.tif");
    EXPECT_EQ(t.width, 200u);
    EXPECT_EQ(t.height, 300u);
    // The scene's dark-to-light ramp along its top now runs down the right edge.
    const std::size_t right = std::size_t(t.width - 5) * 4;
    const auto at = [&](std::uint32_t y) { return t.pixels[std::size_t(y) * t.width * 4 + right]; };
    // Rows near the top, middle and bottom of the 300. A turn the wrong way would reverse the
    // order, and a missing turn fails the size checks above.
    EXPECT_LT(at(10), at(150));
    EXPECT_LT(at(150), at(290));
    const json m = json::parse(readBytes(dir / "m.json"));
    // The recorded sizes are those after the turn, in agreement with the files.
    EXPECT_EQ(m["width"], 200);
    EXPECT_EQ(m["previewHeight"], 300);
}

}  // namespace
