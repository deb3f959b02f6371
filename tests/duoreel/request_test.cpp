// The command line, request decoding and validation, run as the host runs it.
#include <filesystem>

#include "fixture.hpp"
#include "hostile_input.hpp"

namespace duoreel_test {
namespace {

using testsupport::runProcess;

// None of the named files exist, so the usage text, and not a read error, shows that the argument
// count is checked first.
TEST(DuoreelCommandLine, WrongArgumentCountPrintsUsageWithoutReadingTheRequest) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"a.json", "b.json"}}) {
        auto r = runProcess(kProgram, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Usage: duoreel <request.json>\n");
    }
}

// Each file fails for a different reason: absent, cut off in the middle, valid JSON that is not an
// object, and a number too large for a double.
TEST(DuoreelCommandLine, UnreadableOrMalformedRequestFileFailsWithOneLine) {
    testsupport::TempDir dir;
    testsupport::writeBytes(dir / "bad.json", "{\"width\": ");
    testsupport::writeBytes(dir / "array.json", "[1, 2]");
    testsupport::writeBytes(dir / "huge.json", "{\"width\": 6e999}");
    for (const std::string name : {"missing.json", "bad.json", "array.json", "huge.json"}) {
        auto r = runProcess(kProgram, {(dir / name).string()});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.out, "");
        // This guard is needed by the next check: for empty text find() returns npos and size() -
        // 1 wraps round to the same value, so the comparison would pass.
        ASSERT_FALSE(r.err.empty()) << name;
        // The first newline being the last character proves that the message is a single, finished
        // line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(r.err.find("VXPROGRESS"), std::string::npos);
    }
}

TEST_F(DuoreelRun, DecodingRejectsMissingNullMistypedAndFractionalValues) {
    struct Case {
        const char* key;
        nlohmann::json value;  // null with `remove` means the key is absent
        bool remove;
    };
    const Case cases[] = {
        {"afterHold", nullptr, true},                              // never used, still required
        {"duration", nullptr, true},  {"labels", nullptr, false},  // null counts as missing
        {"width", 63.5, false},       {"width", "64", false},
        {"frameCount", true, false},  {"beforeHold", "0.2", false},
        {"labels", 1, false},         {"quality", 4, false},
        {"branding", "yes", false},   {"creationDate", 20240305, false},
    };
    // Each case edits a copy of the valid request, so the one changed key is the sole reason to
    // fail.
    const nlohmann::json base = request;
    for (const Case& c : cases) {
        request = base;
        if (c.remove) request.erase(c.key);
        else request[c.key] = c.value;
        auto r = run();
        EXPECT_EQ(r.status, 1) << c.key;
        // The error must name the offending key. The exact wording is left open, unlike the
        // validation messages, which are compared in full.
        EXPECT_NE(r.err.find(c.key), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("VXPROGRESS"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(path("out.mp4")));
    }
}

// An integer written as 64.0 is accepted because its fraction is zero, while 63.5 is rejected by
// the decoding test. Null for an optional key means the same as leaving it out, and an unknown key
// is ignored whatever its type.
TEST_F(DuoreelRun, OptionalKeysMayBeNullOrAbsentAndIntegersMayCarryZeroFraction) {
    request["branding"] = nullptr;
    request["brandingPath"] = nullptr;
    request["creationDate"] = nullptr;
    request["width"] = 64.0;
    request["unknownKey"] = {1, 2, 3};
    auto r = run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(path("out.mp4")));
}

TEST_F(DuoreelRun, ValidationMessagesInOrder) {
    const std::string dims = "Invalid comparison video request: video dimensions must be positive even numbers\n";
    const std::string unsupported =
        "Invalid comparison video request: unsupported dimensions, frame rate, or duration\n";
    // A patch is a JSON object laid over the valid request; keys that it does not name keep their
    // values. A case with two faults pins the order of the checks, because just the first one may
    // be reported.
    struct Case {
        nlohmann::json patch;
        std::string expected;
    };
    // 4098 and 5000 are even and positive, so they get past the first check and reach the size
    // limit. 1921 stops at the first check.
    const std::vector<Case> cases = {
        {{{"width", 1921}}, dims},
        {{{"width", 0}}, dims},
        {{{"height", -2}}, dims},
        {{{"width", 4098}}, unsupported},
        {{{"height", 5000}}, unsupported},
        {{{"fps", 60}}, unsupported},
        {{{"frameCount", 0}}, unsupported},
        {{{"frameCount", 601}}, unsupported},
        // Dimensions are checked before the pictures.
        {{{"width", 1921}, {"beforePath", "/nonexistent/a.jpg"}}, dims},
        {{{"beforePath", "some/dir/a.jpg"}}, "Could not read comparison frame: a.jpg\n"},
        // The after picture is loaded before the brand path is checked.
        {{{"afterPath", "/nonexistent/b.png"}, {"branding", true}, {"brandingPath", ""}},
         "Could not read comparison frame: b.png\n"},
        {{{"branding", true}, {"brandingPath", ""}},
         "Invalid comparison video request: brand lockup path is missing\n"},
        {{{"branding", true}}, "Invalid comparison video request: brand lockup path is missing\n"},
        {{{"branding", true}, {"brandingPath", "/nonexistent/logo.png"}},
         "Could not read comparison frame: logo.png\n"},
    };
    // A file already at the output path stands in for an earlier result; a rejected request must
    // leave its bytes unchanged.
    testsupport::writeBytes(dir / "out.mp4", "previous video");
    const nlohmann::json base = request;
    for (const Case& c : cases) {
        request = base;
        request.update(c.patch);
        auto r = run();
        EXPECT_EQ(r.status, 1) << c.patch.dump();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.expected) << c.patch.dump();
        // Nothing is touched before encoding starts.
        EXPECT_EQ(testsupport::readBytes(dir / "out.mp4"), "previous video");
    }
}

// The accepted ends of the ranges are tried in two runs: width 4096 with height 2 and one frame,
// then 2 x 2 with 600 frames. Keeping the other values small keeps the encodes cheap. The duration
// stays at 1.0 although 600 frames at 30 per second last 20 s, so the two need not agree.
TEST_F(DuoreelRun, LimitsThemselvesAreAccepted) {
    request["width"] = 4096;
    request["height"] = 2;
    request["frameCount"] = 1;
    auto r = run();
    EXPECT_EQ(r.status, 0) << r.err;
    request["width"] = 2;
    request["frameCount"] = 600;
    r = run();
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(DuoreelRun, BadPicturesFailWithTheirFileName) {
    testsupport::writeBytes(dir / "notes.txt", "not a picture at all\n");
    // The header promises 400 * 300 * 3 = 360,000 bytes and two follow, so a loader that checks
    // just the header would accept it.
    testsupport::writeBytes(dir / "truncated.ppm", "P6\n400 300\n255\n\x01\x02");
    // 100000 x 100000 is ten billion pixels, so this has to end as an ordinary read failure and
    // not in an attempt to hold the picture.
    writeHugePNGHeader(path("huge.png"), 100000, 100000);
    std::filesystem::create_directory(dir / "folder.jpg");
    for (const std::string name : {"notes.txt", "truncated.ppm", "huge.png", "folder.jpg"}) {
        request["afterPath"] = path(name);
        auto r = run();
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.err, "Could not read comparison frame: " + name + "\n");
    }
}

// Each path is tried in both positions, because a check made for one picture would not show that
// the other has it too.
TEST_F(DuoreelRun, NonRegularPicturePathsFailWithTheirFileName) {
    for (const auto& picture : testsupport::nonRegularPictures(dir)) {
        const std::string name = std::filesystem::path(picture).filename().string();
        for (const char* key : {"beforePath", "afterPath"}) {
            auto saved = request[key];
            request[key] = picture;
            auto r = run();
            // The good path is put back before the checks, so the next round again has a single
            // bad picture.
            request[key] = saved;
            EXPECT_EQ(r.status, 1) << picture;
            EXPECT_EQ(r.err, "Could not read comparison frame: " + name + "\n");
            EXPECT_FALSE(std::filesystem::exists(dir / "out.mp4")) << picture;
        }
    }
}

TEST_F(DuoreelRun, OutputFolderMissingOrOutputIsAFolder) {
    request["outputPath"] = path("no/such/folder/out.mp4");
    auto r = run();
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 matches at the start alone, so npos means the message does not begin
    // with the encoder's prefix. A missing folder is reported as a plain system error, again on
    // one line.
    EXPECT_EQ(r.err.rfind("Could not encode comparison video", 0), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);

    // A folder in the way is reported, not removed with its contents.
    std::filesystem::create_directories(dir / "video.mp4");
    testsupport::writeBytes(dir / "video.mp4" / "keep.txt", "keep");
    request["outputPath"] = path("video.mp4");
    r = run();
    EXPECT_EQ(r.status, 1);
    // The file inside proves that the folder was neither emptied nor replaced, which a check for
    // the folder alone would miss.
    EXPECT_EQ(testsupport::readBytes(dir / "video.mp4" / "keep.txt"), "keep");
}

}  // namespace
}  // namespace duoreel_test
