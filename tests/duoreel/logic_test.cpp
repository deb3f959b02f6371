// The geometry and timing rules, and every encoder message reached through a
// writer double.
#include <gtest/gtest.h>

#include <cmath>

#include "composition.hpp"
#include "encoder.hpp"
#include "run_process.hpp"
#include "test_pictures.hpp"
#include "timing.hpp"
#include "video_writer_double.hpp"

namespace duoreel {
namespace {

TEST(RgbColor, HexTextsAndDefaults) {
    const RGBColor expected{26 / 255.0, 43 / 255.0, 60 / 255.0};
    // Case does not matter and `#` is dropped from both ends, however many there are: 1A, 2B, 3C
    // become 26, 43, 60 out of 255.
    for (const char* text : {"#1A2B3C", "1a2b3c", "##1a2b3c#"}) EXPECT_EQ(rgbColor(text), expected) << text;
    // A leading plus counts as one of the six characters, so this reads as the number 0x012345:
    // bytes 1, 35 and 69.
    EXPECT_EQ(rgbColor("+12345"), (RGBColor{1 / 255.0, 35 / 255.0, 69 / 255.0}));
    // Six characters are not enough by themselves: `-12345` and `0x1234` have that length and must
    // still give the default. So must an inner space or an inner `#`, since trimming works at the
    // ends.
    for (const char* text : {"#123", "#12345G", "", "###", "#1a2b3c4", "-12345", "1a 2b3", "#1a#2b3c", "0x1234"})
        EXPECT_EQ(rgbColor(text), kDefaultBackground) << text;
}

// The two scales for 4000 x 3000 in 1920 x 1080 are 0.48 by width and 0.36 by height. Fitting
// takes the smaller, giving 1440 x 1080 with (1920 - 1440) / 2 = 240 at each side. Filling takes
// the larger, giving 1920 x 1440 and a negative y of (1080 - 1440) / 2 = -180, so the overflow is
// cropped evenly.
TEST(Geometry, CompositionRectFitsOrFillsWithoutRounding) {
    ComparisonRequest r;
    r.width = 1920;
    r.height = 1080;
    r.aspect = "original";
    auto fit = compositionRect(4000, 3000, r);
    EXPECT_DOUBLE_EQ(fit.x, 240);
    EXPECT_DOUBLE_EQ(fit.y, 0);
    EXPECT_DOUBLE_EQ(fit.width, 1440);
    EXPECT_DOUBLE_EQ(fit.height, 1080);
    // The match on "original" is exact: another capitalisation or an empty text fills just as
    // "fill" does.
    for (const char* aspect : {"fill", "Original", ""}) {
        r.aspect = aspect;
        auto fill = compositionRect(4000, 3000, r);
        EXPECT_DOUBLE_EQ(fill.x, 0) << aspect;
        EXPECT_DOUBLE_EQ(fill.y, -180);
        EXPECT_DOUBLE_EQ(fill.width, 1920);
        EXPECT_DOUBLE_EQ(fill.height, 1440);
    }
    // The scale is 100 / 7, so the width is about 42.86 and x about 28.57. Rounding either to
    // whole pixels would fail here.
    r.aspect = "original";
    r.width = 100;
    r.height = 100;
    auto odd = compositionRect(3, 7, r);
    EXPECT_DOUBLE_EQ(odd.x, (100 - 3 * 100.0 / 7) / 2);  // fractional, kept
}

// The scale is 1 at 1920 x 1080 and has limits on both sides: 360 / 1080 is about 0.33 but 0.72 is
// expected, and 4096 / 1080 is about 3.8 but 2 is expected.
TEST(Geometry, OverlayScaleWipeAndBadgeOpacities) {
    EXPECT_DOUBLE_EQ(overlayScale(1920, 1080), 1.0);
    EXPECT_DOUBLE_EQ(overlayScale(640, 360), 0.72);
    EXPECT_DOUBLE_EQ(overlayScale(4096, 4096), 2.0);
    EXPECT_DOUBLE_EQ(overlayScale(2160, 4096), 2.0);

    // At half way the reveal edge is 0.5 * 1920 = 960. The band is 0.008 of the width, 15.36 here;
    // at width 640 that would be 5.12, so the expected 12 pins its lower limit.
    auto w = wipeGeometry(0.5, 1920);
    EXPECT_TRUE(w.drawAfter && w.drawLine);
    EXPECT_DOUBLE_EQ(w.reveal, 960);
    EXPECT_DOUBLE_EQ(w.band, 15.36);
    EXPECT_DOUBLE_EQ(w.lineWidth, 2);
    EXPECT_DOUBLE_EQ(wipeGeometry(0.5, 640).band, 12);
    EXPECT_DOUBLE_EQ(wipeGeometry(0.5, 3840).lineWidth, 4);
    // The line and the after picture switch separately. At 0 neither is drawn, while at 0.999 the
    // after picture still is but the line is already gone.
    EXPECT_FALSE(wipeGeometry(0, 1920).drawAfter);
    EXPECT_FALSE(wipeGeometry(0, 1920).drawLine);
    EXPECT_TRUE(wipeGeometry(0.999, 1920).drawAfter);
    EXPECT_FALSE(wipeGeometry(0.999, 1920).drawLine);

    // The labels trade places without overlapping at the middle: both are fully transparent at
    // 0.5, so the two names are not shown together there.
    EXPECT_DOUBLE_EQ(beforeLabelOpacity(0), 1);
    EXPECT_DOUBLE_EQ(afterLabelOpacity(0), 0);
    EXPECT_DOUBLE_EQ(beforeLabelOpacity(1), 0);
    EXPECT_DOUBLE_EQ(afterLabelOpacity(1), 1);
    EXPECT_DOUBLE_EQ(beforeLabelOpacity(0.5), 0);
    EXPECT_DOUBLE_EQ(afterLabelOpacity(0.5), 0);
    EXPECT_NEAR(afterLabelOpacity(0.7), 0.336, 1e-12);
}

TEST(Geometry, BadgeAndBrandLayout) {
    // 1920 x 1080: margin 30, height 34, inset 13 / 8.
    auto left = badgeLayout(60.2, -0.4, false, 1920, 1080);
    EXPECT_DOUBLE_EQ(left.badge.x, 30);
    EXPECT_DOUBLE_EQ(left.badge.y, 30);
    EXPECT_DOUBLE_EQ(left.badge.width, 87);  // ceil(60.2 + 26)
    EXPECT_DOUBLE_EQ(left.badge.height, 34);
    EXPECT_DOUBLE_EQ(left.textX, 43);
    EXPECT_DOUBLE_EQ(left.baselineY, 30 + 34 - 8 - 0.4);
    // The right badge is mirrored from the far edge, 1920 - 30 - 87 = 1803. The second argument
    // moves the baseline only when negative: -0.4 lifts it to 55.6 in the left case, while 0.5
    // leaves it at 56.
    auto right = badgeLayout(60.2, 0.5, true, 1920, 1080);
    EXPECT_DOUBLE_EQ(right.badge.x, 1920 - 30 - 87);
    EXPECT_DOUBLE_EQ(right.baselineY, 30 + 34 - 8);                          // nothing below the baseline
    EXPECT_DOUBLE_EQ(badgeLayout(10, 0, false, 640, 360).badge.height, 25);  // ceil(34 * 0.72)

    // The logo keeps its 900:300 shape, so 441.6 wide gives 147.2 high. The plate adds 12 on the
    // left and right, 441.6 + 24 = 465.6, and ends 28 from the right and bottom edges: 1920 - 28 =
    // 1892 and 1080 - 28 = 1052.
    auto b = brandLayout(900, 300, 1920, 1080);
    EXPECT_DOUBLE_EQ(b.logo.width, 441.6);  // 0.23 W < 450
    EXPECT_DOUBLE_EQ(b.logo.height, 147.2);
    EXPECT_DOUBLE_EQ(b.plate.x + b.plate.width, 1892);
    EXPECT_DOUBLE_EQ(b.plate.y + b.plate.height, 1052);
    EXPECT_DOUBLE_EQ(b.plate.width, 465.6);
    EXPECT_DOUBLE_EQ(b.logo.x, b.plate.x + 12);
    EXPECT_DOUBLE_EQ(b.logo.y + b.logo.height, 1052 - 9);
    EXPECT_DOUBLE_EQ(b.radius, 8);
    // A logo of height 0 is laid out as if it were one pixel high, which keeps the result finite
    // and above zero.
    EXPECT_DOUBLE_EQ(brandLayout(900, 0, 1920, 1080).logo.height, 441.6 / 900);
    // Here 0.23 * 4096 is about 942, above the limit of 900, so the limit decides.
    EXPECT_DOUBLE_EQ(brandLayout(900, 300, 4096, 2160).logo.width, 900);  // 450 s with s = 2
}

TEST(Timing, WipePositionProgressAndBitRate) {
    // Frames count at 30 per second, so frame 30 is exactly the end of the 1 s hold and must still
    // be 0.
    for (int i = 0; i <= 30; ++i) EXPECT_EQ(wipePosition(i, 1, 2), 0.0) << i;
    // Frame 45 is 1.5 s, a quarter of the way through the 2 s transition. The easing 3t² - 2t³
    // gives 0.1875 - 0.03125 = 0.15625, not the linear 0.25.
    EXPECT_DOUBLE_EQ(wipePosition(45, 1, 2), 0.15625);
    EXPECT_DOUBLE_EQ(wipePosition(60, 1, 2), 0.5);
    for (int i = 90; i < 120; ++i) EXPECT_EQ(wipePosition(i, 1, 2), 1.0) << i;
    // A hold longer than the video means the wipe never begins: 150 frames last 5 s and the hold
    // is 10 s.
    for (int i = 0; i < 150; ++i) EXPECT_EQ(wipePosition(i, 10, 2), 0.0);
    // Without a positive transition there is nothing to divide by, so the wipe becomes a step: 0
    // up to and including the end of the hold at frame 30, then 1.
    for (double transition : {0.0, -1.0}) {
        EXPECT_EQ(wipePosition(30, 1, transition), 0.0);
        EXPECT_EQ(wipePosition(31, 1, transition), 1.0);
    }
    // A negative hold starts the wipe before the video does, so frame 0 is already 0.5 s into a 1
    // s transition.
    EXPECT_EQ(wipePosition(0, -0.5, 1), 0.5);

    // Both values fit 4 + 91 * (index + 1) / count: one frame of one gives 95, and 141 / 150 =
    // 0.94 gives 89.54. The rest up to 100 is left for the steps after the last frame.
    EXPECT_DOUBLE_EQ(encodingProgress(0, 1), 95);
    EXPECT_NEAR(encodingProgress(140, 150), 89.54, 0.005);

    // The quality text is matched exactly; capitals or a stray space give the lower rate, not an
    // error.
    EXPECT_EQ(averageBitRate("4k"), 42'000'000);
    for (const char* q : {"4K", "4k ", " 4k", "", "high"}) EXPECT_EQ(averageBitRate(q), 14'000'000) << q;
}

TEST(Timing, CreationDateTargets) {
    using namespace std::chrono;
    // A fixed time makes the fallback checkable by equality.
    const auto now = system_clock::time_point(seconds(1'700'000'000));
    EXPECT_EQ(storedCreationDate(targetCreationDate(std::string("2024-03-05T10:20:30.250Z"), now)),
              "2024-03-05T10:20:30Z");
    // An offset of -01:30 is behind UTC, so the stored time is later: 10:20:30 + 1:30 = 11:50:30.
    EXPECT_EQ(storedCreationDate(targetCreationDate(std::string("2024-03-05T10:20:30-01:30"), now)),
              "2024-03-05T11:50:30Z");
    for (auto text :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"yesterday"}})
        EXPECT_EQ(targetCreationDate(text, now), now);
    // The stored text has whole seconds, so the match must tolerate a lost fraction: 30 against
    // 30.999 passes, but 33 is more than 2 s away and fails.
    const auto target = targetCreationDate(std::string("2024-03-05T10:20:30.999Z"), now);
    EXPECT_TRUE(creationDateMatches(std::string("2024-03-05T10:20:30Z"), target));
    EXPECT_FALSE(creationDateMatches(std::string("2024-03-05T10:20:33Z"), target));
    EXPECT_FALSE(creationDateMatches(std::nullopt, target));
    EXPECT_FALSE(creationDateMatches(std::string("garbage"), target));
}

TEST(Request, FileNameOfPath) {
    EXPECT_EQ(fileNameOf("some/dir/a.jpg"), "a.jpg");
    EXPECT_EQ(fileNameOf("a.jpg"), "a.jpg");
    EXPECT_EQ(fileNameOf("/x/photos/"), "photos");
}

// encode() with a writer double that fails at one step.
class EncoderMessages : public ::testing::Test {
  protected:
    // The creation date equals the default `storedDate` of run(), so the read-back check passes
    // unless a test says otherwise. With no hold and a 0.5 s transition the wipe ends at frame 15,
    // so the last of the 25 frames shows the after picture alone.
    void SetUp() override {
        duoreel_test::writePPM((dir / "before.ppm").string(), 40, 30, {200, 40, 40}, {200, 40, 40});
        duoreel_test::writePPM((dir / "after.ppm").string(), 40, 30, {40, 60, 200}, {40, 60, 200});
        request.beforePath = (dir / "before.ppm").string();
        request.afterPath = (dir / "after.ppm").string();
        request.outputPath = (dir / "out.mp4").string();
        request.width = 16;
        request.height = 8;
        request.fps = 30;
        request.beforeHold = 0;
        request.transition = 0.5;
        request.frameCount = 25;
        request.creationDate = "2024-03-05T10:20:30Z";
    }

    // The printed text of the failure, or "" on success.
    std::string run(const VideoWriterScript& script, std::optional<std::string> storedDate = "2024-03-05T10:20:30Z") {
        // The real encode() runs on the real pictures; the writer, the date read-back and the
        // progress sink are replaced. `log` and `progress` are taken by reference because the
        // tests read them after encode() returns.
        EncoderPlatform p;
        p.createWriter = [&](const std::string&) { return std::make_unique<VideoWriterDouble>(script, log); };
        p.readCreationDate = [=](const std::string&) { return storedDate; };
        p.progress = [&](double v, std::string_view) { progress.push_back(v); };
        p.now = [] { return std::chrono::system_clock::now(); };
        try {
            encode(request, p);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    testsupport::TempDir dir;
    ComparisonRequest request;
    VideoWriterLog log;
    std::vector<double> progress;
};

TEST_F(EncoderMessages, SuccessfulRunDrawsEveryFrameIntoPooledBuffers) {
    EXPECT_EQ(run({}), "");
    EXPECT_EQ(log.creationDate, "2024-03-05T10:20:30Z");
    EXPECT_EQ(log.settings.averageBitRate, 14'000'000);
    EXPECT_EQ(log.settings.maxKeyFrameInterval, 30);
    EXPECT_FALSE(log.settings.allowFrameReordering);
    EXPECT_EQ(log.settings.timescale, 30);
    // The timescale equals the frame rate, so the appended times are plain frame numbers, 0 to 24.
    ASSERT_EQ(log.appended.size(), 25u);
    EXPECT_EQ(log.appended.front(), 0);
    EXPECT_EQ(log.appended.back(), 24);
    // Zero means as many buffers came back as were lent; a frame kept by mistake would leave this
    // above zero.
    EXPECT_EQ(log.buffersOut, 0);
    EXPECT_EQ(progress.size(), 5u);  // 2, frames 0, 10, 20, 100
    // Every pixel is drawn and opaque even though the buffer started dirty.
    for (const auto& frame : log.frames)
        for (size_t i = 3; i < frame.size(); i += 4) ASSERT_EQ(frame[i], 255);
    // Frame 0 is all before (red); the last is all after (blue). B, G, R, A.
    EXPECT_GT(log.frames.front()[2], 150);
    EXPECT_GT(log.frames.back()[0], 150);
}

TEST_F(EncoderMessages, EachFailingStepGivesItsMessage) {
    const std::string prefix = "Could not encode comparison video: ";
    // The two texts differ so that the cases below show which is used: a failed start prints both,
    // the second in brackets, while append and finish print just the first.
    const WriterError error{"The disk is full.", "av_write_trailer failed with error -28: No space left on device"};
    struct Case {
        const char* name;
        VideoWriterScript script;
        std::string expected;
    };
    std::vector<Case> cases;
    // `setter` is `auto` because each lambda has its own type. A case starts from a default script
    // and breaks one step, so its message can come from that step alone.
    auto add = [&](const char* name, auto setter, std::string expected) {
        VideoWriterScript s;
        setter(s);
        cases.push_back({name, s, prefix + expected});
    };
    // clang-format off
    add("apply", [](auto& s) { s.encoderOpens = false; }, "this Mac cannot create the selected H.264 dimensions");
    add("input", [](auto& s) { s.streamAdds = false; }, "the video stream could not be added");
    add("start", [](auto& s) { s.fileStarts = false; }, "the encoder would not start");
    add("start with error", [&](auto& s) { s.fileStarts = false; s.startError = error; },
        error.description + " [" + error.fullDescription + "]");
    add("pool", [](auto& s) { s.hasBuffers = false; }, "the encoder frame pool is unavailable");
    add("no frame", [](auto& s) { s.noFrameAt = 4; s.noFrameStatus = -6660; }, "could not allocate an encoder frame (-6660)");
    add("no frame, no status", [](auto& s) { s.noFrameAt = 0; }, "could not allocate an encoder frame (0)");
    add("memory", [](auto& s) { s.nullMemoryAt = 2; }, "encoder frame memory is unavailable");
    add("append", [](auto& s) { s.appendFailsAt = 5; }, "a video frame could not be appended");
    add("append with error", [&](auto& s) { s.appendFailsAt = 5; s.appendError = error; }, error.description);
    add("finish", [](auto& s) { s.finishOk = false; }, "the video could not be finalized");
    add("finish with error", [&](auto& s) { s.finishOk = false; s.finishError = error; }, error.description);
    // clang-format on
    for (const Case& c : cases) {
        // The fixture lives through the whole loop, so frames and progress of the previous case
        // must be cleared before the checks below mean anything.
        log = {};
        progress.clear();
        EXPECT_EQ(run(c.script), c.expected) << c.name;
        EXPECT_EQ(log.buffersOut, 0) << c.name << ": a lent buffer was not returned";
        // Progress may be empty when an early step fails, but 100 must not be the last value
        // reported by a run that failed.
        EXPECT_TRUE(progress.empty() || progress.back() != 100) << c.name;
    }
}

// The writer itself succeeds here; the failure comes from reading the date back. No date or one 3
// s off fails, while one 1 s off is accepted.
TEST_F(EncoderMessages, CreationDateThatDidNotLandFails) {
    const std::string message = "Could not encode comparison video: the video creation date could not be embedded";
    EXPECT_EQ(run({}, std::nullopt), message);
    EXPECT_EQ(run({}, "2024-03-05T10:20:33Z"), message);
    EXPECT_EQ(run({}, "2024-03-05T10:20:31Z"), "");
}

}  // namespace
}  // namespace duoreel
