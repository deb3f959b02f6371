// Damaged and oversized pictures: progress lines and the one failure message
// on standard error and nothing else; refused from the header alone.
#include "hostile_input.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using testsupport::runProcess;

const std::string kNegdev = std::string(VX_BIN_DIR) + "/negdev";

// Every line but the last `allowedOthers` is a progress or stage line.
void expectOnlyProgress(const std::string& err, int allowedOthers) {
    std::istringstream lines(err);
    std::vector<std::string> others;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("VXPROGRESS:", 0) != 0 && line.rfind("VXSTAGE:", 0) != 0) others.push_back(line);
    EXPECT_EQ(static_cast<int>(others.size()), allowedOthers) << err;
}

TEST(NegdevHostileInput, DecodeWarningsNeverReachStandardError) {
    // DNG tags that libtiff complains about, in a decodable and an undecodable file.
    testsupport::TempDir dir;
    auto decode = [&](const std::string& name) {
        return runProcess(kNegdev,
                          {"decode", testsupport::hostileFixture(name), (dir / "w.tif").string(),
                           (dir / "p.jpg").string(), (dir / "m.json").string()},
                          {}, 300);
    };
    auto r = decode("dng-tag-warnings.dng");
    EXPECT_EQ(r.status, 0) << r.err;
    expectOnlyProgress(r.err, 0);
    r = decode("dng-tag-warnings-undecodable.dng");
    EXPECT_EQ(r.status, 2) << r.err;
    expectOnlyProgress(r.err, 1);
}

TEST(NegdevHostileInput, PicturesOverThePixelLimitFailAsUnreadableWithoutTemporaryFiles) {
    testsupport::TempDir dir;
    testsupport::writeBytes(dir / "text.png", "plain text, not a picture");
    testsupport::writeBytes(dir / "bomb.png", testsupport::pngDeclaring(30000, 30000));
    const std::string out = (dir / "dn.tif").string();
    const std::vector<std::vector<std::string>> commands = {{"denoise-raster", "", out, "0.5"},
                                                            {"thumbnail", "", "160"}};
    EXPECT_EQ(runProcess(kNegdev, {"denoise-raster", (dir / "text.png").string(), out, "0.5"}).status, 2);
    for (auto args : commands) {
        args[1] = (dir / "text.png").string();
        // As for a file that is no picture at all: "denoise-raster" fails,
        // "thumbnail" prints no picture.
        const auto plain = runProcess(kNegdev, args);
        for (const std::string& bomb :
             {(dir / "bomb.png").string(), testsupport::hostileFixture("jpeg-sof-65000x65000.jpg")}) {
            args[1] = bomb;
            testsupport::ChildTempFolder tmp;
            // Decoding either would take minutes and gigabytes.
            const auto r = runProcess(kNegdev, args, {}, 30);
            EXPECT_EQ(r.status, plain.status) << args[0] << " " << bomb;
            EXPECT_EQ(r.out, plain.out) << args[0] << " " << bomb;
            EXPECT_EQ(testsupport::withPathMasked(r.err, bomb),
                      testsupport::withPathMasked(plain.err, (dir / "text.png").string()))
                << args[0] << " " << bomb;
            EXPECT_TRUE(tmp.empty()) << args[0] << " " << bomb;
        }
    }
}

}  // namespace

namespace {

TEST(NegdevHostileInput, NonRegularPicturePathsFailAsUnreadable) {
    testsupport::TempDir dir;
    testsupport::writeBytes(dir / "text.png", "plain text, not a picture");
    const auto paths = testsupport::nonRegularPictures(dir);
    ASSERT_EQ(paths.size(), 3u);
    for (auto args : {std::vector<std::string>{"denoise-raster", "", (dir / "dn.tif").string(), "0.5"},
                      std::vector<std::string>{"thumbnail", "", "160"}}) {
        args[1] = (dir / "text.png").string();
        const auto plain = runProcess(kNegdev, args);
        for (const auto& path : paths) {
            args[1] = path;
            const auto r = runProcess(kNegdev, args, {}, 20);
            EXPECT_EQ(r.status, plain.status) << args[0] << " " << path;
            EXPECT_EQ(r.out, plain.out) << args[0] << " " << path;
            EXPECT_EQ(testsupport::withPathMasked(r.err, path),
                      testsupport::withPathMasked(plain.err, (dir / "text.png").string()))
                << args[0] << " " << path;
        }
    }
    // A decode fails as for a file that is no RAW file.
    testsupport::writeBytes(dir / "text.dng", "plain text, not a picture");
    auto decode = [&](const std::string& input) {
        return runProcess(
            kNegdev, {"decode", input, (dir / "w.tif").string(), (dir / "p.jpg").string(), (dir / "m.json").string()},
            {}, 20);
    };
    const auto plain = decode((dir / "text.dng").string());
    for (const auto& path : paths) {
        const auto r = decode(path);
        EXPECT_EQ(r.status, plain.status) << path;
        EXPECT_EQ(r.err, plain.err) << path;
    }
    // The metadata record of a file without image properties.
    for (const auto& path : paths) {
        const auto r = runProcess(kNegdev, {"metadata", path}, {}, 20);
        EXPECT_EQ(r.status, 0) << path;
        EXPECT_NE(r.out.find("\"height\":0,"), std::string::npos) << path << ": " << r.out;
        EXPECT_EQ(r.err, "") << path;
    }
}

}  // namespace
