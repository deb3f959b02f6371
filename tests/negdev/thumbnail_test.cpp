// "thumbnail" and "thumbnail-embedded" as the host runs them: PNG bytes on
// standard output and nothing else, or nothing at all.
#include "image_fixtures.hpp"
#include "raster/raster.hpp"
#include "run_process.hpp"
#include "thumbnails/thumbnail.hpp"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>

using testsupport::runProcess;
using testsupport::TempDir;

namespace {

const std::string kNegdev = std::string(VX_BIN_DIR) + "/negdev";
const fixtures::Rgb kBlue{20, 40, 220};
const fixtures::Rgb kRed{230, 20, 20};

// The tolerance absorbs JPEG loss and scaling. kBlue and kRed lie 210 apart in red and 200 in
// blue, so they cannot be mistaken for each other.
bool near(fixtures::Rgb a, fixtures::Rgb b) {
    return std::abs(a.r - b.r) < 24 && std::abs(a.g - b.g) < 24 && std::abs(a.b - b.b) < 24;
}

// A blue main image carrying a red Exif thumbnail.
void writeJpegWithThumbnail(const std::filesystem::path& file, int w, int h, int tw, int th) {
    fixtures::writeJpeg(file, w, h, fixtures::solid(kBlue));
    fixtures::setTags(file, {{"Exif.Image.Make", {Exiv2::asciiString, "Test"}}},
                      fixtures::jpegBytes(tw, th, fixtures::solid(kRed)));
}

// The edge stays a string so that tests can also pass text that is not a number.
testsupport::ProcessResult thumb(const std::string& command, const std::filesystem::path& f, const std::string& edge) {
    return runProcess(kNegdev, {command, f.string(), edge});
}

}  // namespace

TEST(Thumbnail, EmbeddedThumbnailIsUsedByBothCommands) {
    TempDir dir;
    const auto file = dir / "with.jpg";
    writeJpegWithThumbnail(file, 640, 480, 160, 120);
    for (const char* command : {"thumbnail", "thumbnail-embedded"}) {
        const auto r = thumb(command, file, "160");
        ASSERT_EQ(r.status, 0) << command;
        EXPECT_EQ(r.err, "");
        const auto png = fixtures::readPng(r.out);  // the whole output is one PNG
        EXPECT_EQ(png.width, 160);
        EXPECT_EQ(png.height, 120);
        // The main image scaled to 160 would be 160 × 120 as well, so only the colour proves that
        // the thumbnail was used.
        EXPECT_TRUE(near(png.at(80, 60), kRed)) << command;
    }
    // Larger than the limit: scaled down to it.
    const auto small = fixtures::readPng(thumb("thumbnail-embedded", file, "80").out);
    EXPECT_EQ(std::max(small.width, small.height), 80);
}

// A missing thumbnail is no error for "thumbnail-embedded": it ends with status 0 and empty
// output. "thumbnail" falls back to scaling the main image, hence the blue.
TEST(Thumbnail, WithoutEmbeddedThumbnail) {
    TempDir dir;
    const auto file = dir / "plain.jpg";
    fixtures::writeJpeg(file, 640, 480, fixtures::solid(kBlue));
    const auto embedded = thumb("thumbnail-embedded", file, "160");
    EXPECT_EQ(embedded.status, 0);
    EXPECT_EQ(embedded.out, "");
    EXPECT_EQ(embedded.err, "");

    const auto made = thumb("thumbnail", file, "160");
    ASSERT_EQ(made.status, 0);
    EXPECT_EQ(made.err, "");
    const auto png = fixtures::readPng(made.out);
    EXPECT_EQ(png.width, 160);
    EXPECT_EQ(png.height, 120);
    EXPECT_TRUE(near(png.at(80, 60), kBlue));
}

TEST(Thumbnail, EdgeIsClampedAndDefaulted) {
    TempDir dir;
    const auto file = dir / "wide.tif";
    // The image is wider than the upper limit of 1600, so the expected widths come from the edge
    // argument and not from the size of the source.
    fixtures::writeTiff(file, 2000, 1000, fixtures::solid(kBlue));
    const std::pair<const char*, int> cases[] = {
        {"20", 64}, {"5000", 1600}, {"abc", 160}, {"", 160}, {"12.5", 160}, {"+300", 300}, {"-5", 64},
    };
    // Numbers are clamped to 64..1600, while text that is not a whole number gives the default of
    // 160. "12.5" shows the difference: read as 12, it would come out as 64. The 2:1 image makes
    // each height half the width.
    for (const auto& [edge, expected] : cases) {
        const auto r = thumb("thumbnail", file, edge);
        ASSERT_EQ(r.status, 0) << edge;
        const auto png = fixtures::readPng(r.out);
        EXPECT_EQ(png.width, expected) << edge;
        EXPECT_EQ(png.height, expected / 2) << edge;
    }
    // The clamp must happen at the full 64 bits. Cut to 32 bits first, the largest value would
    // turn into -1 and come out as 64 instead of 1600.
    EXPECT_EQ(negdev::clampThumbnailEdge(std::numeric_limits<std::int64_t>::min()), 64);
    EXPECT_EQ(negdev::clampThumbnailEdge(std::numeric_limits<std::int64_t>::max()), 1600);
}

TEST(Thumbnail, OrientationSixComesOutUpright) {
    TempDir dir;
    // Stored landscape: left half red, right half blue. Orientation 6 means the
    // stored image must turn 90° clockwise: red ends up on top.
    const auto paint = [](int x, int) { return x < 40 ? kRed : kBlue; };
    const auto made = dir / "rotated.jpg";
    fixtures::writeJpeg(made, 80, 40, paint);
    fixtures::setTags(made, {{"Exif.Image.Orientation", {Exiv2::unsignedShort, "6"}}});
    const auto embedded = dir / "rotated-thumb.jpg";
    // The main image is green, so a result in red and blue can only come from the embedded
    // thumbnail. The thumbnail is turned by the orientation tag of the file that holds it.
    fixtures::writeJpeg(embedded, 800, 400, fixtures::solid({0, 200, 0}));
    fixtures::setTags(embedded, {{"Exif.Image.Orientation", {Exiv2::unsignedShort, "6"}}},
                      fixtures::jpegBytes(80, 40, paint));
    for (const auto& [command, file] : {std::pair{"thumbnail", made}, std::pair{"thumbnail-embedded", embedded}}) {
        const auto r = thumb(command, file, "160");
        ASSERT_EQ(r.status, 0) << command;
        const auto png = fixtures::readPng(r.out);
        // The stored 80 × 40 picture swaps its sides and is not enlarged to the limit of 160. The
        // colours now meet at y = 40, so the two probes below lie well inside their halves.
        EXPECT_EQ(png.width, 40) << command;
        EXPECT_EQ(png.height, 80) << command;
        EXPECT_TRUE(near(png.at(20, 10), kRed)) << command;
        EXPECT_TRUE(near(png.at(20, 70), kBlue)) << command;
    }
}

// A host can ask for any file, so plain text, text under a raw extension, a cut-off JPEG and a
// missing path must all end quietly with status 0.
TEST(Thumbnail, FilesThatAreNotImagesGiveNothing) {
    TempDir dir;
    fixtures::writeFile(dir / "notes.txt", "not an image\n");
    fixtures::writeFile(dir / "fake.NEF", "not a raw file either\n");
    const std::string jpeg = fixtures::jpegBytes(64, 64, fixtures::solid(kBlue));
    // Twenty bytes begin like a JPEG but are too few to hold a picture, so recognising the format
    // is not enough to succeed.
    fixtures::writeFile(dir / "head.jpg", jpeg.substr(0, 20));
    for (const char* command : {"thumbnail", "thumbnail-embedded"}) {
        for (const char* name : {"notes.txt", "fake.NEF", "head.jpg", "missing.jpg"}) {
            const auto r = thumb(command, dir / name, "160");
            EXPECT_EQ(r.status, 0) << command << " " << name;
            EXPECT_EQ(r.out, "") << command << " " << name;
            EXPECT_EQ(r.err, "") << command << " " << name;
        }
    }
}

TEST(ThumbnailRaster, OrientationsMapStoredPixelsUpright) {
    // 2 × 1 image: pixel A at the left, B at the right.
    negdev::Image8 image{2, 1, 1, {10, 20}};
    // Orientation 6 turns clockwise and puts A on top, giving {10, 20}; 8 turns the other way and
    // gives {20, 10}. The value 9 lies outside 1..8 and leaves the image as it is. With a single
    // row, pairs such as 2 and 3 give the same pixels, so this table cannot tell them apart.
    struct Case {
        int orientation, width, height;
        std::vector<std::uint8_t> pixels;
    } cases[] = {
        {1, 2, 1, {10, 20}}, {2, 2, 1, {20, 10}}, {3, 2, 1, {20, 10}}, {4, 2, 1, {10, 20}}, {5, 1, 2, {10, 20}},
        {6, 1, 2, {10, 20}}, {7, 1, 2, {20, 10}}, {8, 1, 2, {20, 10}}, {9, 2, 1, {10, 20}},
    };
    for (const auto& c : cases) {
        const auto out = negdev::orientUpright(image, c.orientation);
        EXPECT_EQ(out.width, c.width) << c.orientation;
        EXPECT_EQ(out.height, c.height) << c.orientation;
        EXPECT_EQ(out.pixels, c.pixels) << c.orientation;
    }
}

TEST(Thumbnail, RawFiles) {
    TempDir dir;
    fixtures::DngOptions withPreview;
    withPreview.thumbnailWidth = 96;
    withPreview.thumbnailHeight = 64;
    withPreview.thumbnailColor = {0, 200, 0};
    withPreview.orientation = 6;
    fixtures::writeDng(dir / "preview.dng", withPreview);
    const auto embedded = thumb("thumbnail-embedded", dir / "preview.dng", "160");
    ASSERT_EQ(embedded.status, 0);
    EXPECT_EQ(embedded.err, "");
    const auto png = fixtures::readPng(embedded.out);
    EXPECT_EQ(png.width, 64);  // upright: orientation 6 turns it
    EXPECT_EQ(png.height, 96);
    EXPECT_TRUE(near(png.at(30, 50), {0, 200, 0}));

    // Without a preview: nothing embedded, but a rendering of the sensor data.
    fixtures::writeDng(dir / "bare.dng");
    const auto none = thumb("thumbnail-embedded", dir / "bare.dng", "160");
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
    const auto rendered = thumb("thumbnail", dir / "bare.dng", "160");
    ASSERT_EQ(rendered.status, 0);
    EXPECT_EQ(rendered.err, "");
    const auto made = fixtures::readPng(rendered.out);
    // The exact size of the rendering is left open: it must be landscape and must not be enlarged
    // towards the requested 160.
    EXPECT_GT(made.width, made.height);
    EXPECT_LE(made.width, 64);
}

TEST(Thumbnail, FormatsOfLibvipsLoaderModules) {
    // HEIF is read by one of libvips' loader modules, which negdev loads only
    // when the built-in loaders cannot read a file.
    TempDir dir;
    // libvips must be initialised in this process before the calls below, which build the test
    // image here and not in negdev.
    ASSERT_EQ(VIPS_INIT("thumbnail_test"), 0);
    VipsImage* black = nullptr;
    VipsImage* blue = nullptr;
    ASSERT_EQ(vips_black(&black, 96, 48, "bands", 3, nullptr), 0);
    const double colour[] = {double(kBlue.r), double(kBlue.g), double(kBlue.b)};
    const double one[] = {1, 1, 1};
    // Each band becomes input * 1 + colour. The input is all zeros, so the result is a plain kBlue
    // image, cast to 8 bits.
    ASSERT_EQ(vips_linear(black, &blue, one, const_cast<double*>(colour), 3, "uchar", TRUE, nullptr), 0);
    const auto file = dir / "photo.heic";
    // The result is kept in a variable so that both images are released before the skip below
    // leaves the test. Saving fails where libvips has no HEVC encoder, which says nothing about
    // negdev.
    const int saved = vips_heifsave(blue, file.c_str(), "compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC, nullptr);
    g_object_unref(blue);
    g_object_unref(black);
    if (saved != 0) GTEST_SKIP() << "this libvips cannot write HEIF";
    const auto r = thumb("thumbnail", file, "64");
    ASSERT_EQ(r.status, 0);
    const auto png = fixtures::readPng(r.out);
    EXPECT_EQ(png.width, 64);
    EXPECT_EQ(png.height, 32);
    EXPECT_TRUE(near(png.at(32, 16), kBlue));
}
