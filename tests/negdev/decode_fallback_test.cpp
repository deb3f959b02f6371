// The decode pipeline's geometry and fallbacks, driven through a scripted
// decoder and writers that fail on request.
#include "decode/decode_pipeline.hpp"
#include "decode_test_files.hpp"
#include "errors.hpp"
#include "rawdecoder/raw_decoder_double.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace {

namespace fs = std::filesystem;
using namespace negdev;

// Builds a pixel plane with the given extent laid over it. Sizes are rounded up so that a
// fractional extent is still covered, and are at least 1. The floor of the extent's corner is
// passed on as the plane's position.
Image solidImage(double width, double height, Rect extent) {
    auto plane = std::make_shared<PixelPlane>(std::max(1, int(std::ceil(width))), std::max(1, int(std::ceil(height))));
    // Neighbouring samples differ, running from 1000 to 5999 and then starting again, so a result
    // shifted by a pixel is noticed.
    for (std::size_t i = 0; i < plane->rgb.size(); ++i) plane->rgb[i] = std::uint16_t(1000 + i % 5000);
    return Image(std::shared_ptr<const PixelPlane>(plane), extent, int(std::floor(extent.x)),
                 int(std::floor(extent.y)));
}

// Only pixels lying wholly inside the extent are kept. Horizontally it runs from 0.4 to 10.6, so
// the edges become 1 and 10 and the width 9; vertically 0.6 to 10.7 gives the same. The result is
// then moved to the origin.
TEST(NormalizedImage, SnapsToWholePixelsAtTheOrigin) {
    const Image snapped = normalizedImage(solidImage(12, 12, Rect{0.4, 0.6, 10.2, 10.1}));
    EXPECT_EQ(snapped.extent().x, 0);
    EXPECT_EQ(snapped.extent().y, 0);
    EXPECT_EQ(snapped.extent().width, 9);
    EXPECT_EQ(snapped.extent().height, 9);
    // Its first pixel is the source's pixel at (1, 1).
    const Image source = solidImage(12, 12, Rect{0.4, 0.6, 10.2, 10.1});
    // A pixel takes three samples, so index 3 in row 1 is the first sample of the second pixel.
    EXPECT_EQ(snapped.row(0)[0], source.plane()->row(1)[3]);

    // Extents that are empty, negative or not finite are invalid. The last two are valid but hold
    // no whole pixel: 0.5 to 1.7 rounds inwards to 1 and 1, leaving a width of 0.
    struct Bad {
        Rect extent;
        const char* message;
    } bad[] = {
        {{0, 0, 0, 5}, messages::invalidExtent},        {{0, 0, 5, -1}, messages::invalidExtent},
        {{0, 0, INFINITY, 5}, messages::invalidExtent}, {{0, 0, 5, NAN}, messages::invalidExtent},
        {{0.2, 0.2, 0.7, 5}, messages::imageTooSmall},  {{0.5, 0, 1.2, 5}, messages::imageTooSmall},
    };
    for (const auto& b : bad) {
        try {
            // The plane is 3 × 6 in each case, because these extents could not be used to size a
            // buffer.
            normalizedImage(solidImage(3, 6, b.extent));
            ADD_FAILURE() << b.message;
        } catch (const NegdevError& e) {
            EXPECT_EQ(e.kind(), NegdevError::Kind::invalidImage);
            EXPECT_EQ(e.description(), b.message);
        }
    }
}

// The requested edge is held between 2048 and 4096, with 4096 as the default. A true bookPreview
// gives 2048 whatever edge is asked for. Values of the wrong JSON type, such as "3000" or 1, are
// ignored.
TEST(PreviewEdge, FollowsBookPreviewAndMaximumEditorEdge) {
    using nlohmann::json;
    EXPECT_EQ(previewEdgeFor(json::object()), 4096);
    EXPECT_EQ(previewEdgeFor({{"bookPreview", true}, {"maximumEditorEdge", 3000}}), 2048);
    EXPECT_EQ(previewEdgeFor({{"maximumEditorEdge", 1000}}), 2048);
    EXPECT_EQ(previewEdgeFor({{"maximumEditorEdge", 3000}}), 3000);
    EXPECT_EQ(previewEdgeFor({{"maximumEditorEdge", 5000}}), 4096);
    EXPECT_EQ(previewEdgeFor({{"maximumEditorEdge", "3000"}}), 4096);
    EXPECT_EQ(previewEdgeFor({{"bookPreview", 1}}), 4096);
}

// A 5000 × 40 source: the preview is scaled to 4096 wide.
class FallbackTest : public ::testing::Test {
  protected:
    // Replaces only the decoder and keeps the default writers and colour spaces. One test calls
    // this again to undo its failing writers; the counters and limits are not reset here.
    void SetUp() override {
        request_.input = dir_ / "source.dng";
        request_.tiffOutput = dir_ / "w.tif";
        request_.previewOutput = dir_ / "p.jpg";
        request_.metadataOutput = dir_ / "m.json";
        services_ = defaultDecodeServices();
        // The path is ignored and no source.dng is ever created. The request counters live in the
        // fixture, so they carry on if the decoder is opened more than once.
        services_.openDecoder = [this](const fs::path&) {
            auto d = std::make_unique<ScriptedRawDecoder>();
            d->images = [this](float s) { return images(s); };
            return d;
        };
    }

    std::optional<Image> images(float s) {
        // Recorded before the limits are checked, so refused requests appear in the list too.
        scales_.push_back(s);
        // The counter moves only for full-scale requests. With a limit of 1 the first passes, as 0
        // is below 1, and the second is refused.
        if (s >= 1 && fullCalls_++ >= fullLimit_) return std::nullopt;
        if (s < 1 && !scaledAvailable_) return std::nullopt;
        return solidImage(5000 * double(s), 40 * double(s), Rect{0, 0, 5000 * double(s), 40 * double(s)});
    }

    nlohmann::json metadata() { return nlohmann::json::parse(testsupport::readBytes(request_.metadataOutput)); }

    // A decode that succeeds returns a text that matches no expected message, so it shows up as a
    // plain mismatch. Exceptions of other types are not caught.
    std::string failure() {
        try {
            decodeRaw(request_, services_);
        } catch (const NegdevError& e) {
            return e.description();
        }
        return "no failure";
    }

    testsupport::TempDir dir_;
    DecodeRequest request_;
    DecodeServices services_;
    int fullCalls_ = 0;
    int fullLimit_ = 100;
    bool scaledAvailable_ = true;
    std::vector<float> scales_;
    // The scale reaches the decoder as a 32-bit float: 5000 × float(0.8192) is just below 4096.
    const float scale_ = float(4096.0 / 5000);
    // Comes to 4095, one less than the edge asked for. It must stay declared after scale_, since
    // members are initialised in the order of declaration.
    const int scaledWidth_ = int(std::floor(5000 * double(scale_)));
};

TEST_F(FallbackTest, ScaledDecodeServesThePreviewAndFullScaleTheWorkingImage) {
    decodeRaw(request_, services_);
    const auto m = metadata();
    EXPECT_EQ(m["previewDecodedAtScale"], true);
    EXPECT_EQ(m["previewWidth"], scaledWidth_);
    // The first full-scale image gives the geometry, the scaled one the preview, and a second
    // full-scale one is requested for the working file.
    EXPECT_EQ(scales_, (std::vector<float>{1.0f, scale_, 1.0f}));
    EXPECT_EQ(decodetest::readTiff(request_.tiffOutput).width, 5000u);
}

TEST_F(FallbackTest, NoScaledDecodeShrinksTheFullImage) {
    scaledAvailable_ = false;
    decodeRaw(request_, services_);
    const auto m = metadata();
    EXPECT_EQ(m["previewDecodedAtScale"], false);
    EXPECT_EQ(m["previewWidth"], 4096);
    // The refused scaled request is listed, but no third one follows: the full image taken at the
    // start serves both the preview and the working file.
    EXPECT_EQ(scales_, (std::vector<float>{1.0f, scale_}));
    EXPECT_EQ(decodetest::readJpeg(request_.previewOutput).width, 4096u);
    EXPECT_EQ(decodetest::readTiff(request_.tiffOutput).width, 5000u);
}

TEST_F(FallbackTest, BitmapRouteWritesThePreviewWhenTheFirstWriterFails) {
    services_.writeJpeg = [](const Image&, const fs::path&, double, const ColorSpaces&) {
        throw PlatformError("first writer failed");
    };
    decodeRaw(request_, services_);
    const auto jpeg = decodetest::readJpeg(request_.previewOutput);
    EXPECT_EQ(int(jpeg.width), scaledWidth_);
    // The same table entry as a normal preview, so the bitmap route keeps the quality.
    EXPECT_EQ(jpeg.firstLuminanceQuant, 3);
    EXPECT_TRUE(fs::exists(request_.tiffOutput));
}

TEST_F(FallbackTest, PreviewFailureReportsTheFirstWritersError) {
    // Neither route works, even after the full-size retry.
    services_.writeJpeg = [](const Image&, const fs::path&, double, const ColorSpaces&) {
        throw PlatformError("first writer failed");
    };
    services_.writeJpegFromBitmap = [](const Image&, const fs::path&, double) { throw PlatformError("bitmap failed"); };
    EXPECT_EQ(failure(), "Could not create the RAW preview: first writer failed");
    // The metadata is written after the preview, so a failed preview leaves none behind.
    EXPECT_FALSE(fs::exists(request_.metadataOutput));
}

TEST_F(FallbackTest, FailedScaledPreviewIsRetriedFromTheFullDecode) {
    int calls = 0;
    // The first call fails and later ones use the real writer. The bitmap writer shares the
    // counter and fails while it is 1, so both routes fail for the scaled image and the retry
    // succeeds.
    services_.writeJpeg = [&calls](const Image& image, const fs::path& path, double q, const ColorSpaces& s) {
        if (calls++ == 0) throw PlatformError("scaled render failed");
        writeJpeg(image, path, q, s);
    };
    services_.writeJpegFromBitmap = [&calls](const Image&, const fs::path&, double) {
        if (calls == 1) throw PlatformError("bitmap failed");
    };
    decodeRaw(request_, services_);
    const auto m = metadata();
    EXPECT_EQ(m["previewDecodedAtScale"], false);
    EXPECT_EQ(m["previewWidth"], scaledWidth_);  // measured when first made
    // The retried file is made from the full image and is exactly 4096 wide, while the recorded
    // width is 4095.
    EXPECT_EQ(decodetest::readJpeg(request_.previewOutput).width, 4096u);
    // The retry takes a full-size image; the working image is the one taken at the start.
    EXPECT_EQ(scales_, (std::vector<float>{1.0f, scale_, 1.0f}));
}

TEST_F(FallbackTest, MissingFullScaleImagesFailWithTheirMessages) {
    {
        // The retry after a failed scaled preview finds no full-size image.
        fullLimit_ = 1;
        services_.writeJpeg = [](const Image&, const fs::path&, double, const ColorSpaces&) {
            throw PlatformError("scaled render failed");
        };
        services_.writeJpegFromBitmap = [](const Image&, const fs::path&, double) { throw PlatformError("no"); };
        EXPECT_EQ(failure(), messages::restorePreview);
    }
    {
        // Brings back the default writers. The counters must be cleared by hand, or the first
        // full-scale request would already be over the limit.
        SetUp();
        fullCalls_ = 0;
        scales_.clear();
        fullLimit_ = 1;
        // The only full-scale image is used for the geometry and the scaled preview works, so the
        // failure comes at the working file, after the preview and metadata are on disk.
        EXPECT_EQ(failure(), messages::noFullResolution);
        EXPECT_TRUE(fs::exists(request_.previewOutput));
        EXPECT_TRUE(fs::exists(request_.metadataOutput));
        EXPECT_FALSE(fs::exists(request_.tiffOutput));
    }
    {
        SetUp();
        fullCalls_ = 0;
        scales_.clear();
        // Even the first request is refused. Output files are not checked here, because the block
        // before left some in the same folder.
        fullLimit_ = 0;
        EXPECT_EQ(failure(), messages::rawNotSupported);
    }
}

// The decoder is able to deliver images here; the missing colour spaces alone stop the run.
TEST_F(FallbackTest, MissingColourSpacesFailBeforeAnyFile) {
    services_.colorSpaces = [] { return std::optional<ColorSpaces>(); };
    EXPECT_EQ(failure(), messages::colorSpaces);
    EXPECT_FALSE(fs::exists(request_.previewOutput));
}

}  // namespace
