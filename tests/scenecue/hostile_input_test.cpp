// Damaged and oversized pictures: the one failure message (or the record)
// and nothing else on standard error, refused from the header alone.
#include "hostile_input.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

namespace {

using testsupport::runProcess;

// The built program, run as a separate process so that its real standard error can be compared.
const std::string kProgram = std::string(VX_BIN_DIR) + "/scenecue";

TEST(ScenecueHostileInput, LibraryWarningsNeverReachStandardError) {
    // Chunks with wrong checksums: libvips warns on each and still decodes.
    auto r = runProcess(kProgram, {"analyze", testsupport::hostileFixture("png-bad-crc-chunks.png")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.out.empty());

    // A header with a wrong checksum: warnings, then the picture is unreadable.
    testsupport::TempDir dir;
    testsupport::writeBytes(dir / "text.png", "plain text, not a picture");
    // A plain text file supplies the reference message, so the test need not repeat the sentence
    // and still holds if its wording changes.
    const auto plain = runProcess(kProgram, {"person-matte", (dir / "text.png").string(), (dir / "a.png").string()});
    r = runProcess(kProgram,
                   {"person-matte", testsupport::hostileFixture("png-bad-ihdr-crc.png"), (dir / "b.png").string()});
    EXPECT_EQ(r.status, 1);
    // The two runs read different files, so their paths are masked before the messages are
    // compared.
    EXPECT_EQ(testsupport::withPathMasked(r.err, testsupport::hostileFixture("png-bad-ihdr-crc.png")),
              testsupport::withPathMasked(plain.err, (dir / "text.png").string()));
}

TEST(ScenecueHostileInput, PicturesOverThePixelLimitFailAsUnreadableWithoutTemporaryFiles) {
    testsupport::TempDir dir;
    testsupport::writeBytes(dir / "text.png", "plain text, not a picture");
    // The header declares 900 million pixels. The refusal has to come from that size, before any
    // pixels are decoded.
    testsupport::writeBytes(dir / "bomb.png", testsupport::pngDeclaring(30000, 30000));
    const std::string jpegBomb = testsupport::hostileFixture("jpeg-sof-65000x65000.jpg");
    for (const auto& command : {std::vector<std::string>{"analyze"}, {"subject-matte"}, {"foreground-matte"}}) {
        // Gives each command its full set of arguments: analyze takes the picture alone, the
        // mattes add an output path, and foreground-matte also a point. One too few would end in
        // the argument check and never reach the picture.
        auto args = [&](const std::string& input) {
            std::vector<std::string> a{command[0], input};
            if (command[0] != "analyze") a.push_back((dir / "matte.png").string());
            if (command[0] == "foreground-matte") a.insert(a.end(), {"0.5", "0.5"});
            return a;
        };
        const auto plain = runProcess(kProgram, args((dir / "text.png").string()));
        // The reference run must itself fail, or comparing its message would prove nothing.
        ASSERT_EQ(plain.status, 1) << command[0];
        for (const std::string& bomb : {(dir / "bomb.png").string(), jpegBomb}) {
            // Made anew inside the loop and before the run, so the emptiness check at the end
            // speaks for this run alone.
            testsupport::ChildTempFolder tmp;
            // Decoding either would take minutes and gigabytes.
            const auto r = runProcess(kProgram, args(bomb), {}, 30);
            EXPECT_EQ(r.status, 1) << command[0] << " " << bomb;
            // An oversized picture gets the same sentence as an unreadable one, with no message of
            // its own about the limit.
            EXPECT_EQ(testsupport::withPathMasked(r.err, bomb),
                      testsupport::withPathMasked(plain.err, (dir / "text.png").string()))
                << command[0] << " " << bomb;
            EXPECT_TRUE(tmp.empty()) << command[0] << " " << bomb;
        }
    }
}

}  // namespace

namespace {

// A path that exists but is not a regular file must fail just as the text file does, both for a
// command that prints a record and for one that writes a matte.
TEST(ScenecueHostileInput, NonRegularPicturePathsFailAsUnreadable) {
    testsupport::TempDir dir;
    testsupport::writeBytes(dir / "text.png", "plain text, not a picture");
    const auto paths = testsupport::nonRegularPictures(dir);
    // Without this check an empty list would skip the inner loop and let the test pass without
    // trying a single path.
    ASSERT_EQ(paths.size(), 3u);
    // The std::string type matters: the comparison in the lambda then compares text, where two
    // plain character pointers would compare addresses.
    for (const std::string command : {"analyze", "subject-matte"}) {
        auto args = [&](const std::string& input) {
            std::vector<std::string> a{command, input};
            if (command != "analyze") a.push_back((dir / "matte.png").string());
            return a;
        };
        const auto plain = runProcess(kProgram, args((dir / "text.png").string()));
        ASSERT_EQ(plain.status, 1) << command;
        for (const auto& path : paths) {
            const auto r = runProcess(kProgram, args(path), {}, 20);
            EXPECT_EQ(r.status, 1) << command << " " << path;
            // A failed run must leave standard output empty, so the host never reads part of a
            // record.
            EXPECT_EQ(r.out, "") << command << " " << path;
            EXPECT_EQ(testsupport::withPathMasked(r.err, path),
                      testsupport::withPathMasked(plain.err, (dir / "text.png").string()))
                << command << " " << path;
        }
    }
}

}  // namespace
