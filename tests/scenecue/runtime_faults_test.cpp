// The picture commands against a misbehaving system, run as the host runs
// them: the network runtime missing or damaged, a model file cut short or
// copied over while a matte reads it, a memory limit; and the same input
// giving the same bytes on every run.
#include "inference_session.hpp"
#include "model_store.hpp"

#include <run_process.hpp>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace scenecue;
using testsupport::readBytes;
using testsupport::runProcess;
using testsupport::TempDir;
using testsupport::writeBytes;

namespace fs = std::filesystem;

namespace {

const std::string kProgram = std::string(VX_BIN_DIR) + "/scenecue";
const std::string kPhotos = "/usr/share/darknet/data/";

// One failure sentence: status 1, nothing on standard output, one line on
// standard error that starts as given.
void expectOneSentence(const testsupport::ProcessResult& r, const std::string& start) {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// Copies of the two programs in an installation of their own under `dir`,
// whose model store links to the build's files (so that a test can replace
// one of them), and whose runtime folder is left to the test.
struct Installation {
    fs::path programs, store;

    explicit Installation(const TempDir& dir) {
        programs = dir / VX_INSTALL_PROGRAM_DIR;
        store = dir / VX_INSTALL_DATA_DIR / "models";
        fs::create_directories(programs);
        for (const char* p : {"scenecue", "scenecue-vision"}) {
            fs::copy_file(std::string(VX_BIN_DIR) + "/" + p, programs / p);
            fs::permissions(programs / p, fs::perms::owner_all);
        }
        const fs::path built = modelDirectory();
        for (const auto& e : fs::recursive_directory_iterator(built)) {
            auto to = store / fs::relative(e.path(), built);
            if (e.is_directory()) fs::create_directories(to);
            else fs::create_symlink(e.path(), to);
        }
    }

    void linkRuntime() const {
        fs::create_directory_symlink(fs::path(VX_BIN_DIR) / "onnxruntime", programs / "onnxruntime");
    }

    std::string program() const { return (programs / "scenecue").string(); }
};

std::string thumbnailOf(const TempDir& dir, const std::string& photo) {
    cv::Mat m = cv::imread(photo);
    double f = 512.0 / std::max(m.cols, m.rows);
    cv::resize(m, m, cv::Size(), f, f, cv::INTER_AREA);
    auto path = (dir / "thumbnail.png").string();
    cv::imwrite(path, m);
    return path;
}

}  // namespace

TEST(RuntimeFaults, MissingOrDamagedRuntimeLibraryGivesTheSentence) {
    ASSERT_TRUE(fs::exists(kPhotos + "dog.jpg")) << "the darknet package's sample photos are missing";
    TempDir dir;
    Installation inst(dir);
    const std::string photo = kPhotos + "dog.jpg";
    struct Case {
        std::vector<std::string> args;
        std::string sentence;
    };
    const Case cases[] = {
        {{"analyze", photo}, "Apple Vision analysis failed: "},
        {{"subject-matte", photo, (dir / "s.png").string()}, "Apple Vision subject analysis failed: "},
        {{"person-matte", photo, (dir / "p.png").string()}, "Apple Vision people selection failed: "},
        {{"foreground-matte", photo, (dir / "f.png").string(), "0.5", "0.5"}, "Apple Vision object selection failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto r = runProcess(inst.program(), c.args);
        expectOneSentence(r, c.sentence);
        EXPECT_NE(r.err.find("ONNX Runtime library cannot be loaded"), std::string::npos) << r.err;
    }
    fs::create_directories(inst.programs / "onnxruntime");
    writeBytes(inst.programs / "onnxruntime/libonnxruntime.so.1", std::string(4096, 'x'));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " with a damaged library");
        auto r = runProcess(inst.program(), c.args);
        expectOneSentence(r, c.sentence);
        EXPECT_NE(r.err.find("ONNX Runtime library cannot be loaded"), std::string::npos) << r.err;
    }
    for (const char* out : {"s.png", "p.png", "f.png"}) EXPECT_FALSE(fs::exists(dir / out)) << out;
}

// A model update by `truncate`, `cp` or `install` over the file while a matte
// reads it: the command fails with its sentence (or, when the change came
// after the last read, succeeds), and never dies of SIGBUS.
TEST(RuntimeFaults, ModelFileCutShortOrOverwrittenDuringAMatte) {
    TempDir dir;
    Installation inst(dir);
    inst.linkRuntime();
    // The form of ISNet this machine loads, as a file of the test's own.
    std::string form = "mattes/isnet-384." + std::string(processorModelTag()) + ".ort";
    auto source = findModelFile(form);
    if (!source) {
        form = "mattes/isnet-384.ort";
        source = findModelFile(form);
    }
    ASSERT_TRUE(source) << "run scripts/install-models";
    const fs::path model = inst.store / form;
    const std::string photo = kPhotos + "person.jpg";
    int failures = 0;
    for (const bool cutShort : {true, false}) {
        for (const int delayMs : {20, 150, 400}) {
            SCOPED_TRACE((cutShort ? "cut short after " : "copied over after ") + std::to_string(delayMs) + " ms");
            fs::remove(model);
            fs::copy_file(*source, model);
            std::thread changer([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                if (cutShort) fs::resize_file(model, 1000000);
                else  // what cp does: the same file, truncated and written again
                    writeBytes(model, readBytes(*source));
            });
            auto r = runProcess(inst.program(), {"subject-matte", photo, (dir / "out.png").string()});
            changer.join();
            ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << ": " << r.err;
            if (r.status == 1) {
                ++failures;
                expectOneSentence(r, "Apple Vision subject analysis failed: ");
            }
        }
    }
    // The early changes come before the network has been read through.
    EXPECT_GE(failures, 2);
}

// Under a limit of 300 MB of address space every command either works or
// gives its one sentence, and ends (no library thread left waiting for
// memory).
TEST(RuntimeFaults, MemoryLimitGivesWorkOrTheSentence) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit in a limit of address space";
#endif
    if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit (util-linux) is not installed";
    TempDir dir;
    const std::string thumb = thumbnailOf(dir, kPhotos + "person.jpg");
    const std::string photo = kPhotos + "person.jpg";
    struct Case {
        std::vector<std::string> args;
        std::string sentence;
    };
    const Case cases[] = {
        {{"analyze", thumb}, "Apple Vision analysis failed: "},
        {{"subject-matte", photo, (dir / "s.png").string()}, "Apple Vision subject analysis failed: "},
        {{"person-matte", photo, (dir / "p.png").string()}, "Apple Vision people selection failed: "},
        {{"foreground-matte", photo, (dir / "f.png").string(), "0.5", "0.5"}, "Apple Vision object selection failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args{"--as=314572800", kProgram};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = runProcess("/usr/bin/prlimit", args, {}, 60.0);
        if (r.status == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_FALSE(r.out.empty());
        } else {
            expectOneSentence(r, c.sentence);
        }
    }
}

TEST(RuntimeFaults, SameInputGivesTheSameBytesOnEveryRun) {
    TempDir dir;
    const std::string thumb = thumbnailOf(dir, kPhotos + "person.jpg");
    const std::string photo = kPhotos + "person.jpg";
    const std::vector<std::vector<std::string>> commands{
        {"analyze", thumb},
        {"subject-matte", photo, (dir / "out.png").string()},
        {"person-matte", photo, (dir / "out.png").string()},
        {"foreground-matte", photo, (dir / "out.png").string(), "0.3", "0.6"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        std::string first;
        for (int run = 0; run < 10; ++run) {
            fs::remove(dir / "out.png");
            auto r = runProcess(kProgram, args);
            ASSERT_EQ(r.status, 0) << r.err;
            std::string bytes = r.out + (fs::exists(dir / "out.png") ? readBytes(dir / "out.png") : "");
            if (run == 0) first = bytes;
            else ASSERT_EQ(bytes, first) << "run " << run + 1 << " differs from the first";
        }
    }
}
