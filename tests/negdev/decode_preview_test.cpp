// Black-box runs of "negdev decode" on files larger than the preview: the
// preview is developed at its own scale, has the expected size, and looks
// like the full development resampled to that size.
#include "common/half_float.hpp"
#include "common/vips_pixels.hpp"
#include "decode_test_files.hpp"
#include "decode/decode_vips.hpp"
#include "raw_synthetic_dng.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::readBytes;
using testsupport::runProcess;
using testsupport::TempDir;

// Runs the negdev binary as a separate process on generated DNG files in a temporary directory,
// then judges it by exit status, output streams and the files it leaves. decode() gives each run
// its own output paths and returns them with the process result; the tests check the status first
// and read the TIFF, JPEG and JSON afterwards. The last test goes further: it turns the full TIFF
// and the scene file into linear floats, shrinks the full one to the scene's size and demands a
// minimum PSNR between them.
const std::string kNegdev = std::string(VX_BIN_DIR) + "/negdev";

// The paths say where outputs were requested, not that they exist: a failed or preview-only run
// leaves some of them missing.
struct Run {
    testsupport::ProcessResult result;
    fs::path tiff, preview, metadata;
    // The suffix goes after the whole preview name, so p.jpg gives p.jpg.scene.tif.
    fs::path scene() const { return fs::path(preview.string() + ".scene.tif"); }
    // Parses the file anew on each call and throws on invalid JSON, so assert a zero status before
    // calling it.
    json record() const { return json::parse(readBytes(metadata)); }
};

// The output names are fixed, so each run within a test needs its own dir, or it would overwrite
// the results of the run before.
Run decode(const fs::path& input, const fs::path& dir, const std::string& corrections) {
    fs::create_directories(dir);
    Run r{{}, dir / "w.tif", dir / "p.jpg", dir / "m.json"};
    r.result = runProcess(
        kNegdev,
        {"decode", input.string(), r.tiff.string(), r.preview.string(), r.metadata.string(), "x", "y", corrections}, "",
        300);
    return r;
}

// The size is part of the file name, so DNGs of several sizes can share one directory.
fs::path syntheticDng(const fs::path& dir, int width, int height) {
    const fs::path p = dir / ("scene-" + std::to_string(width) + "x" + std::to_string(height) + ".dng");
    negdev::synth::DngOptions o;
    o.width = width;
    o.height = height;
    negdev::synth::writeDng(p, o);
    return p;
}

// The preview's size as the decoder measures it: the scale reaches the
// decoder as a 32-bit float.
unsigned scaledSide(int side, double edge, int longest) {
    // The narrowing to float decides the result. For 6000 and edge 4096, 4096/6000 rounds to a
    // float slightly below the true ratio, so the product is about 4095.99996 and floor gives
    // 4095, not 4096. A side of 240 gives 163.84, hence 163. Computing in double alone could miss
    // the decoder's size by one pixel.
    return unsigned(std::floor(side * double(float(edge / longest))));
}

TEST(DecodePreview, SizeFollowsTheLongestSide) {
    TempDir dir;
    // Two widths above the 4096 limit, one exactly on it and one below; the limit itself must
    // count as not scaled.
    for (const int width : {6000, 4200, 4096, 3000}) {
        SCOPED_TRACE(width);
        const auto r = decode(syntheticDng(dir.path(), width, 240), dir / std::to_string(width), "{}");
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        const bool scaled = width > 4096;
        const unsigned w = scaled ? scaledSide(width, 4096, width) : unsigned(width);
        const unsigned h = scaled ? scaledSide(240, 4096, width) : 240u;
        // Checks the expected value itself: rounding down may cost one pixel, but no more.
        EXPECT_LE(std::abs(int(w) - std::min(width, 4096)), 1);
        const auto jpeg = decodetest::readJpeg(r.preview);
        EXPECT_EQ(jpeg.width, w);
        EXPECT_EQ(jpeg.height, h);
        const json m = r.record();
        EXPECT_EQ(m["previewWidth"], w);
        EXPECT_EQ(m["previewHeight"], h);
        EXPECT_EQ(m["previewDecodedAtScale"], scaled);
        // The TIFF keeps the full size even when the preview is scaled.
        const auto tiff = decodetest::readTiff(r.tiff);
        EXPECT_EQ(tiff.width, unsigned(width));
        EXPECT_EQ(tiff.height, 240u);
    }
}

TEST(DecodePreview, SmartAndBookPreviewsComeFromTheScaledDevelopment) {
    TempDir dir;
    const fs::path input = syntheticDng(dir.path(), 6000, 240);
    const auto smart = decode(input, dir / "smart", R"({"previewOnly":true})");
    ASSERT_EQ(smart.result.status, 0) << smart.result.err;
    const std::string end = "VXSTAGE:preview\nVXPROGRESS:100:Smart Preview ready\n";
    // Without this check a shorter stderr would make the unsigned subtraction below wrap around,
    // and substr would throw.
    ASSERT_GE(smart.result.err.size(), end.size());
    EXPECT_EQ(smart.result.err.substr(smart.result.err.size() - end.size()), end);
    // A preview-only run must leave no TIFF behind.
    EXPECT_FALSE(fs::exists(smart.tiff));
    EXPECT_EQ(decodetest::readJpeg(smart.preview).width, scaledSide(6000, 4096, 6000));
    EXPECT_EQ(smart.record()["previewDecodedAtScale"], true);

    const auto book = decode(input, dir / "book", R"({"bookPreview":true})");
    ASSERT_EQ(book.result.status, 0) << book.result.err;
    // The edge is 2048 here, so 6000 x 240 becomes 2047 x 81. Unlike in a plain run, the TIFF has
    // this reduced size too.
    const unsigned w = scaledSide(6000, 2048, 6000), h = scaledSide(240, 2048, 6000);
    EXPECT_EQ(decodetest::readJpeg(book.preview).width, w);
    EXPECT_EQ(book.record()["previewDecodedAtScale"], true);
    const auto tiff = decodetest::readTiff(book.tiff);
    EXPECT_EQ(tiff.width, w);
    EXPECT_EQ(tiff.height, h);
}

TEST(DecodePreview, TruncatedMosaicFailsBeforeAnyPreviewIsWritten) {
    TempDir dir;
    const std::string whole = readBytes(syntheticDng(dir.path(), 6000, 240));
    const fs::path cut = dir / "cut.dng";
    // Keeping the first two thirds of the bytes leaves the start of the file intact but cuts off
    // its end.
    testsupport::writeBytes(cut, whole.substr(0, whole.size() * 2 / 3));
    const auto r = decode(cut, dir / "cut", "{}");
    EXPECT_EQ(r.result.status, 2);
    EXPECT_EQ(r.result.out, "");
    const std::string unsupported =
        "This RAW file is not supported by the RAW decoder installed with this version of macOS.\n";
    // Only the end of stderr is compared, since other lines may come before the message; the size
    // check keeps substr in range.
    ASSERT_GE(r.result.err.size(), unsupported.size());
    EXPECT_EQ(r.result.err.substr(r.result.err.size() - unsupported.size()), unsupported);
    EXPECT_FALSE(fs::exists(r.preview));
    EXPECT_FALSE(fs::exists(r.metadata));
    EXPECT_FALSE(fs::exists(r.tiff));
}

// RGB of a 16-bit TIFF as linear floats (half-float or 0..65535 samples).
std::vector<float> linearRgb(const decodetest::TiffInfo& t) {
    std::vector<float> rgb;
    rgb.reserve(std::size_t(t.width) * t.height * 3);
    // Steps by whole pixels and takes the first three samples, so a fourth one is skipped. The
    // image must have at least three samples per pixel.
    for (std::size_t i = 0; i < t.pixels.size(); i += t.samples)
        for (std::size_t c = 0; c < 3; ++c)
            rgb.push_back(t.format == SAMPLEFORMAT_IEEEFP ? common::halfToFloat(t.pixels[i + c])
                                                          : float(t.pixels[i + c]) / 65535.0f);
    return rgb;
}

// The full development resampled to the preview's size with the Lanczos
// kernel the decoder uses.
std::vector<float> resampled(const std::vector<float>& rgb, int w, int h, int tw, int th) {
    negdev::ensureVips();
    // libvips neither copies this buffer nor computes at once, so rgb has to stay alive until the
    // pixels are read out below.
    vips::VImage in = vips::VImage::new_from_memory(const_cast<float*>(rgb.data()), rgb.size() * sizeof(float), w, h, 3,
                                                    VIPS_FORMAT_FLOAT);
    // Each axis has its own scale, because the two target sides were rounded down separately and
    // their ratios differ slightly.
    vips::VImage r = in.resize(
        double(tw) / w, vips::VImage::option()->set("vscale", double(th) / h)->set("kernel", VIPS_KERNEL_LANCZOS3));
    // resize rounds its output size and may miss the target by a pixel. Padding with copied edge
    // pixels and then cropping gives exactly tw x th.
    r = r.embed(0, 0, std::max(tw, r.width()), std::max(th, r.height()),
                vips::VImage::option()->set("extend", VIPS_EXTEND_COPY))
            .extract_area(0, 0, tw, th);
    const common::VipsPixels pixels(r);
    std::vector<float> out(std::size_t(tw) * th * 3);
    // A size mismatch is reported as a failure, and the min() below still keeps the copy within
    // both buffers.
    EXPECT_EQ(pixels.size(), out.size() * sizeof(float));
    std::memcpy(out.data(), pixels.data(), std::min(pixels.size(), out.size() * sizeof(float)));
    return out;
}

// PSNR of two linear images after encoding both as 8-bit sRGB, as on screen.
double psnr(const std::vector<float>& a, const std::vector<float>& b) {
    // Values outside 0..1 are clamped first, as a screen would show them. The result is on the
    // 0..255 scale but stays fractional, so no rounding error enters the comparison.
    auto encode = [](float v) {
        v = std::clamp(v, 0.0f, 1.0f);
        return 255.0 * (v <= 0.0031308f ? 12.92 * v : 1.055 * std::pow(double(v), 1 / 2.4) - 0.055);
    };
    double sum = 0;
    // a sets the number of samples, so b must hold at least as many.
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = encode(a[i]) - encode(b[i]);
        sum += d * d;
    }
    const double mse = sum / double(a.size());
    // Identical images have no error and would divide by zero, so they get 99 dB instead.
    return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0;
}

// A photograph from a Debian package, mirrored into a 4 × 4 tiling so that
// it is larger than the preview at its own resolution, as linear sRGB.
std::optional<negdev::synth::DngOptions> photographScene(const fs::path& jpeg) {
    if (!fs::exists(jpeg)) return std::nullopt;
    negdev::ensureVips();
    // scRGB is linear light, which is what the scene callback has to deliver.
    vips::VImage photo = vips::VImage::new_from_file(jpeg.c_str()).colourspace(VIPS_INTERPRETATION_scRGB);
    // Mirroring makes neighbouring tiles meet in equal pixels, so the seams add no artificial
    // edges. A 100 x 50 photograph becomes 200 wide here, 400 after the next join, and 400 x 200
    // at the end.
    vips::VImage row = photo.join(photo.flip(VIPS_DIRECTION_HORIZONTAL), VIPS_DIRECTION_HORIZONTAL);
    row = row.join(row, VIPS_DIRECTION_HORIZONTAL);
    vips::VImage tiled = row.join(row.flip(VIPS_DIRECTION_VERTICAL), VIPS_DIRECTION_VERTICAL);
    tiled = tiled.join(tiled, VIPS_DIRECTION_VERTICAL).cast(VIPS_FORMAT_FLOAT);
    const int w = tiled.width(), h = tiled.height();
    const common::VipsPixels memory(tiled);
    // Shared ownership lets the scene callback outlive this function, and copies of the options
    // use the same pixels instead of duplicating them.
    auto pixels = std::make_shared<std::vector<float>>(std::size_t(w) * h * 3);
    std::memcpy(pixels->data(), memory.data(), std::min(memory.size(), pixels->size() * sizeof(float)));
    negdev::synth::DngOptions o;
    o.width = w;
    o.height = h;
    o.scene = [pixels, w, h](double u, double v) {
        // u and v are fractions of the width and height; min() keeps a value of 1 on the last
        // column or row.
        const int x = std::min(w - 1, int(u * w)), y = std::min(h - 1, int(v * h));
        const float* p = pixels->data() + (std::size_t(y) * w + x) * 3;
        return std::array<double, 3>{std::clamp(p[0], 0.0f, 1.0f), std::clamp(p[1], 0.0f, 1.0f),
                                     std::clamp(p[2], 0.0f, 1.0f)};
    };
    return o;
}

// The scene file holds the preview's own pixels (half float, linear), so the
// comparison measures the scaled development itself, not the JPEG encoder.
// At ISO 1600 noise reduction runs on both, at each one's own scale.
TEST(DecodePreview, ScaledPreviewMatchesTheFullDevelopmentResampled) {
    TempDir dir;
    negdev::synth::DngOptions generated;
    generated.width = 3072;
    generated.height = 2048;
    generated.noise = 20;
    const auto photo = photographScene("/usr/share/darknet/data/dog.jpg");
    // A missing photograph fails the test but does not stop it: the generated cases still run.
    if (!photo) ADD_FAILURE() << "the sample photograph of Debian's darknet package is missing";
    struct Case {
        const char* name;
        std::optional<negdev::synth::DngOptions> options;
    };
    std::vector<Case> cases;
    for (const double iso : {100.0, 1600.0}) {
        const std::string suffix = iso == 100 ? "-100" : "-1600";
        negdev::synth::DngOptions g = generated;
        g.iso = iso;
        cases.push_back({iso == 100 ? "generated, ISO 100" : "generated, ISO 1600", g});
        if (!photo) continue;
        negdev::synth::DngOptions p = *photo;
        p.iso = iso;
        p.noise = iso == 100 ? 0 : 20;
        cases.push_back({iso == 100 ? "photograph, ISO 100" : "photograph, ISO 1600", p});
    }
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The index is raised here and reused unchanged below, so a DNG and its output directory
        // share a number.
        const fs::path input = dir / ("case" + std::to_string(++index) + ".dng");
        negdev::synth::writeDng(input, *c.options);
        // The editor edge of 2048 is below the generated width of 3072, which forces a scaled
        // preview.
        const auto r = decode(input, dir / ("case" + std::to_string(index)),
                              R"({"toneProcessVersion":5,"maximumEditorEdge":2048})");
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        EXPECT_EQ(r.record()["previewDecodedAtScale"], true);
        const bool reduced = c.options->iso > 100;
        // Luminance noise reduction must be reported as applied at ISO 1600 and as not applied at
        // ISO 100.
        EXPECT_EQ(r.record()["noiseReduction"]["luminanceApplied"].get<double>() > 0, reduced);
        const auto scene = decodetest::readTiff(r.scene());
        const auto full = decodetest::readTiff(r.tiff);
        ASSERT_TRUE(scene.ok && full.ok);
        // Were the scene as large as the full image, the comparison would say nothing about
        // scaling.
        ASSERT_LT(scene.width, full.width);
        const auto reference =
            resampled(linearRgb(full), int(full.width), int(full.height), int(scene.width), int(scene.height));
        const double db = psnr(linearRgb(scene), reference);
        // 38 dB corresponds to a mean squared error of about 10.3, or a typical difference of 3.2
        // levels out of 255.
        EXPECT_GE(db, 38.0);
        std::printf("%s: preview %ux%u against the full development resampled: PSNR %.1f dB\n", c.name, scene.width,
                    scene.height, db);
    }
}

}  // namespace
