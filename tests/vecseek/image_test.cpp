// Picture decoding into the encoder input and the image reply.
#include "daemon_session.hpp"
#include "hostile_input.hpp"
#include "picture_input.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cmath>

using vecseek_test::DaemonSession;
using vecseek_test::sharedModelDir;

namespace {

// A w x h picture, upper half white and lower half black, with a red left quarter.
void writePicture(const std::string& path, int w, int h) {
    // The static starts libvips on the first call; later calls reuse the result.
    static const bool started = VIPS_INIT("vecseek_tests") == 0;
    ASSERT_TRUE(started);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Rows are stored top first with three bytes per pixel and no padding between rows.
            std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
            const std::uint8_t v = y < h / 2 ? 255 : 0;
            // Red wins over both halves. At 4000 x 3000 it covers columns 0 to 999 on all rows,
            // and white covers rows 0 to 1499 of the rest.
            p[0] = x < w / 4 ? 255 : v;
            p[1] = x < w / 4 ? 0 : v;
            p[2] = x < w / 4 ? 0 : v;
        }
    // libvips takes its own copy of the pixels, so the image does not depend on the vector.
    VipsImage* img = vips_image_new_from_memory_copy(rgb.data(), rgb.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    ASSERT_NE(img, nullptr);
    // The file format follows from the suffix of the path, which is how the callers choose PNG or
    // JPEG.
    ASSERT_EQ(vips_image_write_to_file(img, path.c_str(), nullptr), 0) << vips_error_buffer();
    g_object_unref(img);
}

TEST(VecseekPictureInput, SqueezedAndStoredTopRowFirst) {
    testsupport::TempDir dir;
    // One wide and one tall picture, so both directions are scaled by different factors; the 100
    // pixel width is even enlarged.
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{4000, 3000}, {100, 300}}) {
        const std::string path = (dir / ("p" + std::to_string(w) + ".png")).string();
        writePicture(path, w, h);
        // One byte more than the picture needs, set to 7 as a marker for writes past the end.
        std::vector<std::uint8_t> buf(vecseek::kPictureBytes + 1, 7);
        ASSERT_FALSE(vecseek::drawPictureInput(path, buf.data()).has_value());
        EXPECT_EQ(buf.back(), 7);  // nothing written past the picture
        // Sample c of column x in a 224 wide row: px(0, 150, 0) is byte 450. Column 150 lies right
        // of the red quarter and so shows the white and black halves.
        const auto px = [&](int row, int x, int c) { return buf[(static_cast<std::size_t>(row) * 224 + x) * 3 + c]; };
        // First buffer row: top of the picture (white); last row: bottom (black).
        EXPECT_EQ(px(0, 150, 0), 255);
        EXPECT_EQ(px(0, 150, 2), 255);
        EXPECT_EQ(px(223, 150, 0), 0);
        EXPECT_EQ(px(223, 150, 1), 0);
        // Stretched, not cropped: the red quarter spans the first 56 columns, R, G, B order.
        EXPECT_EQ(px(0, 20, 0), 255);
        EXPECT_EQ(px(0, 20, 2), 0);
        // Columns 50 and 62 sit six pixels either side of the edge at 56, clear of blending from
        // the scaling. A centred square crop of the 4000 x 3000 picture would leave red on about
        // 37 columns, and column 50 would be white.
        EXPECT_EQ(px(0, 50, 2), 0);
        EXPECT_EQ(px(0, 62, 2), 255);
    }
}

TEST(VecseekPictureInput, FailuresCarryTheirCodes) {
    testsupport::TempDir dir;
    std::vector<std::uint8_t> buf(vecseek::kPictureBytes);
    auto f = vecseek::drawPictureInput((dir / "missing.png").string(), buf.data());
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->code, 10);
    testsupport::writeBytes(dir / "text.png", "just text");
    // Content that is no picture gives the same code as a missing file, despite the .png name.
    f = vecseek::drawPictureInput((dir / "text.png").string(), buf.data());
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->code, 10);
    // A valid header whose data is cut short fails at decoding.
    writePicture((dir / "whole.png").string(), 300, 200);
    auto bytes = testsupport::readBytes(dir / "whole.png");
    testsupport::writeBytes(dir / "cut.png", bytes.substr(0, bytes.size() / 3));
    f = vecseek::drawPictureInput((dir / "cut.png").string(), buf.data());
    // Just the failure is checked here, not its code.
    EXPECT_TRUE(f.has_value());
}

TEST(VecseekImage, RepliesWithUnitEmbeddingOrDecodeFailure) {
    testsupport::TempDir dir;
    writePicture((dir / "a.jpg").string(), 640, 480);
    DaemonSession d(sharedModelDir());
    EXPECT_EQ(d.request(R"({"id":1,"type":"image","path":"/no/such/file.jpg"})"),
              R"({"id":1,"error":"Could not decode the local thumbnail."})");
    // A missing id is answered as 0, and a missing path counts as a picture that cannot be
    // decoded, not as an invalid request.
    EXPECT_EQ(d.request(R"({"type":"image"})"), R"({"id":0,"error":"Could not decode the local thumbnail."})");
    // Cut at the NUL, the path would name a.jpg.
    EXPECT_EQ(d.requestJson({{"id", 4}, {"type", "image"}, {"path", (dir / "a.jpg").string() + std::string("\0x", 2)}}),
              (nlohmann::json{{"id", 4}, {"error", "Could not decode the local thumbnail."}}));
    const auto r = d.requestJson({{"id", 2}, {"type", "image"}, {"path", (dir / "a.jpg").string()}});
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["dimension"], 768);
    ASSERT_EQ(r["embedding"].size(), 768u);
    double s = 0;
    for (const auto& v : r["embedding"]) s += v.get<double>() * v.get<double>();
    // The tolerance is far tighter than float rounding, about 6e-8 of a value, so the scaling to
    // unit length has to be done in double.
    EXPECT_NEAR(s, 1.0, 1e-12);
    // Keys in reply order.
    const auto raw = d.request(R"({"id":3,"type":"image","path":")" + (dir / "a.jpg").string() + "\"}");
    EXPECT_EQ(raw.rfind(R"({"id":3,"embedding":[)", 0), 0u);
    EXPECT_NE(raw.find(R"(],"dimension":768})"), std::string::npos);
}

TEST(VecseekImage, DecoderWarningsStayOffStandardError) {
    testsupport::TempDir dir;
    writePicture((dir / "whole.png").string(), 300, 200);
    const auto bytes = testsupport::readBytes(dir / "whole.png");
    testsupport::writeBytes(dir / "cut.png", bytes.substr(0, bytes.size() / 2));
    // Starts like a JPEG so that the JPEG decoder gets to see it. The space after \xe0 also ends
    // the hex escape.
    testsupport::writeBytes(dir / "fake.jpg", "\xff\xd8\xff\xe0 not really a jpeg");
    // Run as a whole process because DaemonSession does not capture standard error.
    const auto r =
        testsupport::runProcess(vecseek_test::vecseekPath(), {"daemon", sharedModelDir()},
                                R"({"id":1,"type":"image","path":")" + (dir / "cut.png").string() + "\"}\n" +
                                    R"({"id":2,"type":"image","path":")" + (dir / "fake.jpg").string() + "\"}\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "{\"id\":1,\"error\":\"Could not decode the local thumbnail.\"}\n"
              "{\"id\":2,\"error\":\"Could not decode the local thumbnail.\"}\n");
    EXPECT_EQ(r.err, "");
}

// A FIFO without a writer, an endless device or a folder is refused before
// any decoder reads it, and the daemon goes on.
TEST(VecseekImage, NonRegularPathsAreDecodeFailures) {
    testsupport::TempDir dir;
    std::string input;
    int id = 0;
    for (const auto& path : testsupport::nonRegularPictures(dir))
        input += nlohmann::json{{"id", ++id}, {"type", "image"}, {"path", path}}.dump() + "\n";
    // The expected replies below use ids 1 to 3, so the helper has to supply exactly three paths.
    ASSERT_EQ(id, 3);
    // A daemon stuck on one of the paths is killed after 30 seconds and fails the status check.
    // The text request behind them shows that serving goes on.
    const auto r = testsupport::runProcess(vecseek_test::vecseekPath(), {"daemon", sharedModelDir()},
                                           input + R"({"id":4,"type":"text","query":"a dog"})" + "\n", 30);
    EXPECT_EQ(r.status, 0);
    std::string expected;
    for (int i = 1; i <= 3; ++i)
        expected += "{\"id\":" + std::to_string(i) + ",\"error\":\"Could not decode the local thumbnail.\"}\n";
    EXPECT_EQ(r.out.substr(0, expected.size()), expected);
    // Searching backwards from the end of the three error replies finds that same position only if
    // the fourth reply starts right there.
    EXPECT_EQ(r.out.rfind("{\"id\":4,\"embedding\":[", expected.size()), expected.size()) << r.out;
    EXPECT_EQ(r.err, "");
}

}  // namespace
