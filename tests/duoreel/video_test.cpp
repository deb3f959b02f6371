// The written videos, read back with FFmpeg: progress bytes, stream and
// container facts, the creation date, the bit rate and the drawn frames.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "color_space.hpp"
#include "fixture.hpp"
#include "hostile_input.hpp"
#include "timing.hpp"
#include "video_probe.hpp"

namespace duoreel_test {
namespace {

// Two decimals match the progress lines: frame 0 of 150 gives 91 / 150 + 4 = 4.6067, printed as
// "4.61".
std::string fixed2(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// The tests compare standard error with these texts byte for byte, so a changed word, a changed
// ellipsis or a missing line end fails them.
const std::string kPreparing = "VXPROGRESS:2.00:Preparing 30 fps comparison animation\u2026\n";
const std::string kDone = "VXPROGRESS:100.00:Comparison video encoded\n";

// The creation-date item and nothing else of ours; the ftyp brands are the
// reader's own view of the file header.
std::map<std::string, std::string> metadataItems(const VideoInfo& info) {
    // Works on a copy, so the caller's tags stay whole. Erasing a key that is absent does nothing,
    // so a file lacking one of the brands is accepted.
    auto tags = info.formatTags;
    for (const char* k : {"major_brand", "minor_version", "compatible_brands"}) tags.erase(k);
    return tags;
}

// One line is due for every tenth frame, starting with frame 0, so 150 frames give 15 encoding
// lines between the opening and closing ones. The whole of standard error is compared, so an extra
// line fails as surely as a lost one.
TEST_F(DuoreelRun, ProgressLinesFor150Frames) {
    request["frameCount"] = 150;
    auto r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected = kPreparing;
    for (int i = 0; i < 150; i += 10)
        expected += "VXPROGRESS:" + fixed2((i + 1) * 91.0 / 150 + 4) + ":Encoding comparison video\u2026\n";
    expected += kDone;
    EXPECT_EQ(r.err, expected);
    // Literal values guard against a mistake shared by the program and the formula above: frames
    // 0, 10, 20 and 140 give 4.61, 10.67, 16.74 and 89.54, the last from 141 * 91 / 150 + 4.
    for (const char* v : {":4.61:", ":10.67:", ":16.74:", ":89.54:"}) EXPECT_NE(r.err.find(v), std::string::npos) << v;
    EXPECT_EQ(r.out, "");
}

// With a single frame the formula gives 1 * 91 / 1 + 4 = 95.00, so one encoding line stands
// between the fixed lines.
TEST_F(DuoreelRun, OneFrameVideo) {
    request["frameCount"] = 1;
    // A file already at the output path must be replaced. If it stayed, the probe below would have
    // no video to read.
    testsupport::writeBytes(dir / "out.mp4", "an older file");
    auto r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kPreparing + "VXPROGRESS:95.00:Encoding comparison video\u2026\n" + kDone);
    VideoInfo info = probeVideo(path("out.mp4"));
    EXPECT_EQ(info.pts, (std::vector<std::int64_t>{0}));
}

TEST_F(DuoreelRun, StreamAndContainerFacts) {
    request["width"] = 320;
    request["height"] = 180;
    request["frameCount"] = 75;
    // The quarter second is there to be dropped: the stored date further down ends in :30Z.
    request["creationDate"] = "2024-03-05T10:20:30.250Z";
    auto r = run();
    ASSERT_EQ(r.status, 0) << r.err;

    VideoInfo info = probeVideo(path("out.mp4"));
    EXPECT_EQ(info.codec, "h264");
    EXPECT_EQ(info.profile, 100);  // High
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 180);
    EXPECT_EQ(info.timeBaseNum, 1);
    // With a time base of 1/30 second, a frame's timestamp is simply its index, which the loop
    // below relies on.
    EXPECT_EQ(info.timeBaseDen, 30);
    // The loop reads the decode times and key flags by the same index, so a wrong frame count has
    // to stop the test here.
    ASSERT_EQ(info.pts.size(), 75u);
    // Counts the frames since the last key frame. Key frames at 0, 30 and 60 let it reach 29 at
    // most; a gap one frame longer would reach 30 and fail.
    int sinceKey = 0;
    for (size_t i = 0; i < info.pts.size(); ++i) {
        EXPECT_EQ(info.pts[i], static_cast<std::int64_t>(i));
        EXPECT_EQ(info.dts[i], info.pts[i]) << "frames are never reordered";
        sinceKey = info.key[i] ? 0 : sinceKey + 1;
        EXPECT_LT(sinceKey, 30) << "frame " << i;
    }
    // The loop alone would accept a first frame that is not a key frame, since the counter would
    // only be 1 there.
    EXPECT_TRUE(info.key[0]);
    // Code 1 means BT.709 in each of the three stream fields. They are checked apart from the
    // container's copy, because a player may read either.
    EXPECT_EQ(info.colorPrimaries, 1);
    EXPECT_EQ(info.colorTransfer, 1);
    EXPECT_EQ(info.colorMatrix, 1);
    EXPECT_EQ(metadataItems(info),
              (std::map<std::string, std::string>{{"com.apple.quicktime.creationdate", "2024-03-05T10:20:30Z"}}));

    // The pattern sought in these bytes contains NULs, so its length is given by hand: 8 letters
    // and three two-byte codes make 14. Without the length the string would end after "colrnclx"
    // and the codes would go unchecked.
    const std::string bytes = testsupport::readBytes(dir / "out.mp4");
    // The container's own colour description: BT.709 primaries, transfer, matrix.
    EXPECT_NE(bytes.find(std::string("colrnclx\0\x01\0\x01\0\x01", 14)), std::string::npos);
    // The encoder's settings as x264 records them in the stream.
    for (const char* s : {"bitrate=14000", "keyint=30", "bframes=0"}) EXPECT_NE(bytes.find(s), std::string::npos) << s;
}

// Each case makes a one-frame video over the previous one, so the cases share the request and the
// output path and must set or remove whatever they depend on.
TEST_F(DuoreelRun, CreationDateAndBitRateChoices) {
    struct Case {
        nlohmann::json creationDate;  // null: absent
        std::string expectedDate;     // empty: the current time
        std::string quality;
        const char* bitrate;
    };
    // Offsets are turned into UTC and fractions cut: 1600-01-01T00:00:00.500+01:00 is half a
    // second past 23:00:00 on the last day of 1599. Text that is no date counts as absent. Only
    // the exact quality "4k" selects 42000; a capital K, a trailing space, an empty string and
    // "standard" all give 14000.
    const Case cases[] = {
        {"2024-03-05T12:20:30+02:00", "2024-03-05T10:20:30Z", "4k", "bitrate=42000"},
        {"2024-03-05T10:20:30Z", "2024-03-05T10:20:30Z", "4K", "bitrate=14000"},
        // Beyond the 64-bit nanosecond range of the system clock (1677-2262).
        {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", "4K", "bitrate=14000"},
        {"2262-04-12T00:00:00Z", "2262-04-12T00:00:00Z", "4K", "bitrate=14000"},
        {"1600-01-01T00:00:00.500+01:00", "1599-12-31T23:00:00Z", "4K", "bitrate=14000"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", "4K", "bitrate=14000"},
        {"yesterday", "", "4k ", "bitrate=14000"},
        {"", "", "", "bitrate=14000"},
        {nullptr, "", "standard", "bitrate=14000"},
    };
    request["frameCount"] = 1;
    for (const Case& c : cases) {
        // Erasing the key tests a missing date rather than a JSON null, and also removes the date
        // that the previous case left in the shared request.
        if (c.creationDate.is_null()) request.erase("creationDate");
        else request["creationDate"] = c.creationDate;
        request["quality"] = c.quality;
        // The two clock readings enclose the run, so a date taken from the current time has to lie
        // between them.
        const auto before = std::chrono::system_clock::now();
        auto r = run();
        ASSERT_EQ(r.status, 0) << r.err;
        const auto after = std::chrono::system_clock::now();
        auto items = metadataItems(probeVideo(path("out.mp4")));
        // Exactly one item may remain, which also shows that the date is not stored a second time
        // under another key.
        ASSERT_EQ(items.size(), 1u);
        const std::string stored = items["com.apple.quicktime.creationdate"];
        if (!c.expectedDate.empty()) {
            EXPECT_EQ(stored, c.expectedDate);
        } else {
            using std::chrono::floor, std::chrono::milliseconds;
            // Either reading may match, because the stored second can turn over while the program
            // runs.
            EXPECT_TRUE(duoreel::creationDateMatches(stored, floor<milliseconds>(before)) ||
                        duoreel::creationDateMatches(stored, floor<milliseconds>(after)))
                << stored;
            EXPECT_EQ(stored.back(), 'Z');
        }
        EXPECT_NE(testsupport::readBytes(dir / "out.mp4").find(c.bitrate), std::string::npos) << c.quality;
    }
}

// Colour checks allow for the BT.709 round trip through 4:2:0 video.
void expectNear(const std::array<int, 3>& got, const std::array<int, 3>& want, int tolerance, const std::string& what) {
    // The message prints all three channels of both colours, so one failing channel still shows
    // the whole pixel.
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(got[c], want[c], tolerance) << what << " channel " << c << " got " << got[0] << "," << got[1] << ","
                                                << got[2] << " want " << want[0] << "," << want[1] << "," << want[2];
}

// Test colours are written as 8-bit sRGB, while decoded frames hold working-space values. Each
// channel is looked up in the table by its sRGB level, so levels must lie in 0 to 255.
std::array<int, 3> working(const RGB& srgb) {
    const auto space = *duoreel::makeWorkingColorSpace();
    return {space.fromSRGB[srgb[0]], space.fromSRGB[srgb[1]], space.fromSRGB[srgb[2]]};
}

// c over background with coverage a (premultiplied grey overlay).
std::array<int, 3> over(double grey, double alpha, const std::array<int, 3>& under) {
    // Grey runs from 0 to 1 and is scaled to 255, while the colour beneath is already in 0 to 255.
    // Adding 0.5 before the cut rounds to nearest: black at 0.24 over a level of 100 gives 76.5,
    // stored as 76.
    std::array<int, 3> out;
    for (int c = 0; c < 3; ++c) out[c] = static_cast<int>(grey * 255 * alpha + under[c] * (1 - alpha) + 0.5);
    return out;
}

// No hold and a one-second transition at 30 fps put the start, middle and end of the wipe on
// frames 0, 15 and 30, hence 31 frames.
TEST_F(DuoreelRun, FramesShowWipeBadgesAndBrandPlate) {
    // 640 x 360: overlay scale 0.72. Frame i has t = smoothstep(i / 30).
    writeRGBAPNG(path("logo.png"), 200, 60, {255, 255, 255, 255});
    // clang-format off
    request.update({{"width", 640}, {"height", 360}, {"frameCount", 31}, {"beforeHold", 0.0}, {"transition", 1.0},
                    {"labels", true}, {"branding", true}, {"brandingPath", path("logo.png")}});
    // clang-format on
    auto r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    // The result is looked up by frame number, not by position, so frame 30 is valid although only
    // three were asked for. The count check makes sure all three were decoded.
    auto frames = decodeFrames(path("out.mp4"), {0, 15, 30});
    ASSERT_EQ(frames.size(), 3u);
    // The uncovered picture colours are the base from which each overlay expectation below is
    // computed.
    const auto before = working(kBeforeColor), after = working(kAfterColor);
    const RGBFrame &f0 = frames[0], &f15 = frames[15], &f30 = frames[30];

    // t = 0.5: wipe edge at x = 320, white line 2 px wide, 12 px shadow to its right.
    expectNear(f15.at(100, 180), after, 8, "after side");
    expectNear(f15.at(310, 180), after, 8, "after side near the edge");
    // The line covers x = 319 to 321 and the shadow about 321 to 333, so 326 lies inside the
    // shadow and 345 well past it. At 326 the shadow takes 24 percent of the before colour away.
    expectNear(f15.at(326, 180), over(0, 0.24, before), 8, "shadow");
    expectNear(f15.at(345, 180), before, 8, "before side");
    // Only brightness is asked of the line, an average above 170 per channel, since a line two
    // pixels wide loses contrast in 4:2:0 lossy video.
    const auto line = f15.at(320, 180);
    EXPECT_GT(line[0] + line[1] + line[2], 3 * 170) << "wipe line";
    // Both badges are invisible at t = 0.5.
    expectNear(f15.at(27, 34), after, 8, "no BEFORE badge at t = 0.5");
    // x = 613 mirrors x = 27 in a frame 640 wide, so the same spot is probed in both badges.
    expectNear(f15.at(613, 34), before, 8, "no AFTER badge at t = 0.5");

    // Badge pill: top 21.6, height 25, left 21.6 (BEFORE) / right edge 618.4 (AFTER).
    const auto pillOverBefore = over(0.04, 0.66, before), pillOverAfter = over(0.04, 0.66, after);
    // y = 34 is about the pill's middle, 21.6 + 12.5, and x = 27 lies in the margin left of the
    // text scanned below. Letters therefore cannot disturb the colour.
    expectNear(f0.at(27, 34), pillOverBefore, 10, "BEFORE pill at t = 0");
    expectNear(f0.at(27, 16), before, 8, "above the pill");
    expectNear(f0.at(613, 34), before, 8, "no AFTER badge at t = 0");
    expectNear(f30.at(613, 34), pillOverAfter, 10, "AFTER pill at t = 1");
    expectNear(f30.at(27, 34), after, 8, "no BEFORE badge at t = 1");
    // Text inside the pill: some bright pixels on the badge's middle row.
    int brightest = 0;
    // Scans a stretch of the row instead of one pixel, so the check does not depend on where a
    // letter's strokes fall.
    for (int x = 32; x < 80; ++x) brightest = std::max(brightest, f0.at(x, 35)[0]);
    EXPECT_GT(brightest, 180);

    // Brand plate (455.36, 282.72, 164.48 x 57.12), logo (464, 289.2, 147.2 x 44.16).
    for (const RGBFrame* f : {&f0, &f30}) {
        // Frame 0 shows only the before picture and frame 30 only the after picture. Checking the
        // plate on both proves that it stays put while the wipe passes beneath it.
        const auto picture = f == &f0 ? before : after;
        // The inner call lays the plate on the picture and the outer one lays the white logo at
        // 0.9 on the plate; swapping them gives another colour. The probe is the plate's centre,
        // 455.36 + 82.24 by 282.72 + 28.56.
        expectNear(f->at(537, 311), over(1.0, 0.9, over(0.025, 0.58, picture)), 10, "logo");
        // x = 459 falls between the plate's edge at 455.36 and the logo's at 464. In the next line
        // y = 285 falls between 282.72 and 289.2 in the same way.
        expectNear(f->at(459, 311), over(0.025, 0.58, picture), 10, "plate margin");
        expectNear(f->at(537, 285), over(0.025, 0.58, picture), 10, "plate top margin");
        expectNear(f->at(440, 311), picture, 8, "left of the plate");
        expectNear(f->at(537, 346), picture, 8, "below the plate");
    }
}

// Fitting takes the smaller of 640 / 400 = 1.6 and 360 / 300 = 1.2, which leaves bars 80 px wide
// on both sides. The picture probes at 90 and 550 sit 10 px inside its edges.
TEST_F(DuoreelRun, FittedPictureSitsBetweenBackgroundBars) {
    // 400 x 300 fitted into 640 x 360: scale 1.2, rectangle (80, 0, 480, 360).
    request.update({{"width", 640}, {"height", 360}, {"frameCount", 1}, {"aspect", "original"}});
    auto r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = decodeFrames(path("out.mp4"), {0})[0];
    // These levels are compared as they stand, without the sRGB lookup that the picture colours go
    // through.
    const std::array<int, 3> bar{0x10, 0x20, 0x30};
    expectNear(f.at(40, 180), bar, 8, "left bar");
    expectNear(f.at(600, 180), bar, 8, "right bar");
    expectNear(f.at(90, 180), working(kBeforeColor), 8, "picture");
    expectNear(f.at(550, 180), working(kBeforeColor), 8, "picture");
}

// The picture is scaled by 0.6 to 240 x 180 and spans x = 40 to 280, with its colour boundary at y
// = 90. Probes at y = 30 and 150 would swap colours if rows were read bottom up, and probes at x =
// 120 and 240 if the wipe ran the other way.
TEST_F(DuoreelRun, PictureIsUprightAndAfterEntersFromTheLeft) {
    // Before: green top half, red bottom half. After: blue. t = 0.5 at frame 15.
    writePPM(path("updown.ppm"), 400, 300, {30, 180, 30}, {180, 30, 30}, 150, true);
    request.update({{"width", 320},
                    {"height", 180},
                    {"frameCount", 16},
                    {"beforeHold", 0.0},
                    {"transition", 1.0},
                    {"aspect", "original"},
                    {"beforePath", path("updown.ppm")}});
    auto r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    // The frame is copied out, because the decoded collection is a temporary that ends with this
    // statement.
    auto f = decodeFrames(path("out.mp4"), {15})[15];
    expectNear(f.at(240, 30), working({30, 180, 30}), 12, "top of the before picture");
    expectNear(f.at(240, 150), working({180, 30, 30}), 12, "bottom of the before picture");
    expectNear(f.at(120, 30), working(kAfterColor), 12, "after picture, left");
    expectNear(f.at(120, 150), working(kAfterColor), 12, "after picture, left");
}

TEST_F(DuoreelRun, TinyPictureEnlargedFarPastTheFrameStaysInPlace) {
    // 4 x 3 filling 640 x 360: scale 160, rectangle (0, -60, 640, 480); the
    // green/red boundary lands at x = 320.
    writePPM(path("tiny.ppm"), 4, 3, {30, 180, 30}, {180, 30, 30});
    request.update({{"width", 640}, {"height", 360}, {"frameCount", 1}, {"beforePath", path("tiny.ppm")}});
    auto r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = decodeFrames(path("out.mp4"), {0})[0];
    // Filling crops 60 px at the top and bottom. Rows close to both edges and in the middle show
    // that the enlarged picture still covers the full height.
    for (int y : {2, 180, 357}) {
        expectNear(f.at(100, y), working({30, 180, 30}), 12, "left");
        expectNear(f.at(540, y), working({180, 30, 30}), 12, "right");
    }
    // Enlarging can blur the boundary, so near it only the order is checked: red must be weaker on
    // the left than on the right.
    EXPECT_LT(f.at(300, 180)[0], f.at(340, 180)[0]);
}

// For red, 1.055 * 0.5^(1/2.4) - 0.055 is about 0.735, or level 188. Reading the samples as
// already encoded would give about 128 and miss the tolerance of 8.
TEST_F(DuoreelRun, HalfFloatLinearWorkingTIFFIsRead) {
    // Linear 0.5 / 0.1 / 0.05 is sRGB-encoded 188 / 89 / 63.
    writeHalfFloatTIFF(path("working.tif"), 80, 60, {0.5f, 0.1f, 0.05f, 1.0f});
    request.update({{"width", 160}, {"height", 90}, {"frameCount", 1}, {"beforePath", path("working.tif")}});
    auto r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    expectNear(decodeFrames(path("out.mp4"), {0})[0].at(80, 45), working({188, 89, 63}), 8, "working image");
}

// Turning the picture as the tag says would bring the green left half to the top. The bottom left
// would then be red and the top right green, so those two probes reveal a rotation; the top left
// is green either way.
TEST_F(DuoreelRun, OrientationTagIsNotApplied) {
    // Stored pixels: green left half, red right half, tagged "rotate 90".
    writeOrientedJPEG(path("oriented.jpg"), 400, 300, {30, 180, 30}, {180, 30, 30}, 6);
    request.update({{"width", 320}, {"height", 180}, {"frameCount", 1}, {"beforePath", path("oriented.jpg")}});
    auto r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = decodeFrames(path("out.mp4"), {0})[0];
    expectNear(f.at(40, 20), working({30, 180, 30}), 12, "top left");
    expectNear(f.at(40, 160), working({30, 180, 30}), 12, "bottom left");
    expectNear(f.at(280, 20), working({180, 30, 30}), 12, "top right");
}

TEST_F(DuoreelRun, PathsCutShortByANulAreRefused) {
    request["frameCount"] = 1;
    // The output path would name the existing file "o", which must survive.
    testsupport::writeBytes(dir / "o", "keep");
    // The explicit length 5 keeps the leading NUL in the string; built from the literal alone it
    // would be empty. A C function handed this path would stop at "o".
    request["outputPath"] = path("o") + std::string("\0.mp4", 5);
    auto r = run();
    EXPECT_EQ(r.status, 1);
    // The message must spell the NUL as the two characters \0, so that the reader sees the whole
    // path that was refused.
    EXPECT_NE(r.err.find("/o\\0.mp4 could not be created: Invalid argument.\n"), std::string::npos) << r.err;
    EXPECT_EQ(testsupport::readBytes(dir / "o"), "keep");

    request["outputPath"] = path("out.mp4");
    // Cut at the NUL, this path would name the good before picture, so a run that ignored the tail
    // would succeed. The missing closing line shows that no video was finished.
    request["beforePath"] = path("before.ppm") + std::string("\0x", 2);
    r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find(kDone), std::string::npos) << r.err;
}

// The picture is still usable, so the run succeeds. Comparing all of standard error catches any
// text the image decoder might add between the progress lines.
TEST_F(DuoreelRun, DamagedPictureWarningsNeverReachStandardError) {
    request["frameCount"] = 1;
    request["beforePath"] = testsupport::hostileFixture("png-bad-crc-chunks.png");
    auto r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kPreparing + "VXPROGRESS:95.00:Encoding comparison video\u2026\n" + kDone);
}

// Under a limit on address space the encoder cannot start: one sentence on
// standard error after the progress lines, nothing from the encoder's own
// libraries, and an end within seconds.
TEST_F(DuoreelRun, MemoryLimitGivesOneSentenceAndNoLibraryLine) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    // The feature test is nested because a preprocessor without __has_feature could not parse a
    // call to it in the same condition.
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
#endif
#endif
    // A large frame at the higher bit rate raises the encoder's memory needs, so that the limits
    // below have something to stop.
    request["width"] = 1920;
    request["height"] = 1080;
    request["quality"] = "4k";
    request["frameCount"] = 30;
    // This test starts the program through a shell to set the limit, so it has to write the
    // request file itself.
    testsupport::writeBytes(dir / "request.json", request.dump());
    for (const char* kilobytes : {"614400", "307200"}) {
        // The limit is in units of 1024 bytes: 614400 is 600 MiB and 307200 is 300 MiB. With exec
        // the program takes the shell's place, so the status is the program's own.
        const auto r = testsupport::runProcess("/bin/sh",
                                               {"-c", std::string("ulimit -v ") + kilobytes + " && exec '" + kProgram +
                                                          "' '" + path("request.json") + "'"},
                                               {}, 60);
        std::istringstream lines(r.err);
        std::vector<std::string> others;
        // Progress lines are dropped because their number depends on how far the run came;
        // everything else is kept for an exact comparison.
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("VXPROGRESS:", 0) != 0) others.push_back(line);
        // Success is allowed, since the libraries' size differs between machines, but even then no
        // other line may appear.
        if (r.status == 0) {
            EXPECT_EQ(others, std::vector<std::string>{}) << kilobytes;  // this machine's libraries fit
            continue;
        }
        // Status 1 means that the program reported the failure itself instead of being ended by a
        // signal.
        EXPECT_EQ(r.status, 1) << kilobytes << ": " << r.err;
        EXPECT_EQ(others, std::vector<std::string>{"Not enough memory to make the comparison video."}) << kilobytes;
    }
}

}  // namespace
}  // namespace duoreel_test
