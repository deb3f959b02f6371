// The preview and working files of a decode reach their paths whole or not
// at all: two decodes to the same paths, and a decode whose write fails.
#include "raw_synthetic_dng.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>
#include <map>

namespace {

namespace fs = std::filesystem;
using testsupport::readBytes;
using testsupport::runProcess;

const std::string kNegdev = std::string(VX_BIN_DIR) + "/negdev";

void writeTestDng(const fs::path& path, double noise) {
    negdev::synth::DngOptions o;
    o.width = 1200;
    o.height = 800;
    o.noise = noise;
    o.iso = noise > 0 ? 800 : 100;
    negdev::synth::writeDng(path, o);
}

// The file's bytes with the creation time of each embedded ICC profile (the
// 12 bytes before its "acsp" signature) blanked: two decodes of one input
// differ only there.
std::string withoutProfileDates(std::string bytes) {
    for (auto at = bytes.find("acsp"); at != std::string::npos; at = bytes.find("acsp", at + 4))
        if (at >= 12) bytes.replace(at - 12, 12, 12, '\0');
    return bytes;
}

std::vector<std::string> hiddenEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().front() == '.') names.push_back(e.path().filename().string());
    return names;
}

TEST(NegdevDecodeOutputs, TwoDecodesToTheSamePathsLeaveWholeFilesFromOne) {
    testsupport::TempDir dir;
    writeTestDng(dir / "a.dng", 0);
    writeTestDng(dir / "b.dng", 0.05);
    // Each input's files, decoded alone.
    std::map<std::string, std::string> tiffOf, jpegOf;
    for (const std::string name : {"a", "b"}) {
        fs::create_directories(dir / name);
        const auto r = runProcess(kNegdev,
                                  {"decode", (dir / (name + ".dng")).string(), (dir / name / "w.tif").string(),
                                   (dir / name / "p.jpg").string(), (dir / name / "m.json").string()},
                                  "", 120);
        ASSERT_EQ(r.status, 0) << r.err;
        tiffOf[name] = withoutProfileDates(readBytes(dir / name / "w.tif"));
        jpegOf[name] = withoutProfileDates(readBytes(dir / name / "p.jpg"));
    }
    ASSERT_NE(tiffOf["a"], tiffOf["b"]);

    fs::create_directories(dir / "out");
    auto decode = [&](const std::string& name) {
        return "'" + kNegdev + "' decode '" + (dir / (name + ".dng")).string() + "' '" + (dir / "out/w.tif").string() +
               "' '" + (dir / "out/p.jpg").string() + "' '" + (dir / "out/m.json").string() + "' 2>/dev/null";
    };
    for (const char* delay : {"0", "0.02", "0.05", "0.1", "0.2"}) {
        const auto r = runProcess("/bin/sh",
                                  {"-c", decode("a") + " & a=$!; sleep " + std::string(delay) + "; " + decode("b") +
                                             "; b=$?; wait $a; exit $(($? + b))"},
                                  "", 240);
        EXPECT_EQ(r.status, 0) << "delay " << delay;
        const std::string tiff = withoutProfileDates(readBytes(dir / "out/w.tif"));
        const std::string jpeg = withoutProfileDates(readBytes(dir / "out/p.jpg"));
        EXPECT_TRUE(tiff == tiffOf["a"] || tiff == tiffOf["b"]) << "delay " << delay << ": " << tiff.size() << " bytes";
        EXPECT_TRUE(jpeg == jpegOf["a"] || jpeg == jpegOf["b"]) << "delay " << delay << ": " << jpeg.size() << " bytes";
        EXPECT_EQ(hiddenEntries(dir / "out"), std::vector<std::string>{}) << "delay " << delay;
    }
}

// The working file does not fit: the decode fails with its message, the
// file that was at the path stays as it was and no partial file is left.
TEST(NegdevDecodeOutputs, AFailedWriteLeavesNoShortFile) {
    testsupport::TempDir dir;
    writeTestDng(dir / "a.dng", 0);
    const fs::path disk = dir / "disk";
    fs::create_directories(disk);
    // The preview fits in 3 MB, the 7.7 MB working file does not.
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=3m") != 0)
        GTEST_SKIP() << "mounting a file system is not permitted here";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    testsupport::writeBytes(disk / "w.tif", "the previous working file");

    const auto r = runProcess(kNegdev,
                              {"decode", (dir / "a.dng").string(), (disk / "w.tif").string(), (disk / "p.jpg").string(),
                               (disk / "m.json").string()},
                              "", 120);
    EXPECT_EQ(r.status, 2);
    const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    EXPECT_EQ(last.rfind("Could not create the 16-bit RAW working file: ", 0), 0u) << r.err;
    EXPECT_NE(last.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(readBytes(disk / "w.tif"), "the previous working file");
    EXPECT_EQ(hiddenEntries(disk), std::vector<std::string>{});
}

}  // namespace
