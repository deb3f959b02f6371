// The matte commands run as the host runs them, on the real models of the
// model store (scripts/install-models) and Debian's darknet sample photos.
// ISNet costs seconds per picture, so each case here earns its run.
#include "run_process.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>

using testsupport::readBytes;
using testsupport::runProcess;
using testsupport::TempDir;
using testsupport::writeBytes;

namespace fs = std::filesystem;

namespace {

const std::string kProgram = std::string(VX_BIN_DIR) + "/scenecue";
const std::string kPhotos = "/usr/share/darknet/data/";
const std::string kNoObject =
    "No separable foreground object was found at that point. Click directly on the object and try again.\n";
const std::string kNoPerson = "Apple Vision did not find a person in this photograph.\n";

void requireModels() {
    const fs::path store = fs::path(VX_BUILD_DIR) / "share/vxhelpers/models/mattes";
    for (const char* f : {"isnet-384.onnx", "selfie.onnx"})
        ASSERT_TRUE(fs::exists(store / f)) << (store / f) << " is missing: run scripts/install-models";
    ASSERT_TRUE(fs::exists(kPhotos + "dog.jpg")) << "the darknet package's sample photos are missing";
}

std::string record(int w, int h, const std::string& engine) {
    return "{\"version\":1,\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) + ",\"engine\":\"" +
           engine + "\"}\n";
}

// Mean grey level of the matte in a normalised rectangle.
double meanIn(const cv::Mat& m, double x0, double y0, double x1, double y1) {
    cv::Rect r(cv::Point(static_cast<int>(x0 * m.cols), static_cast<int>(y0 * m.rows)),
               cv::Point(static_cast<int>(x1 * m.cols), static_cast<int>(y1 * m.rows)));
    return cv::mean(m(r))[0];
}

cv::Mat readMatte(const fs::path& p) {
    cv::Mat m = cv::imread(p.string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(m.type(), CV_8UC1) << p;
    return m;
}

// A plain texture: fine grey noise over a flat colour, nothing to select.
fs::path writeTexture(const TempDir& dir) {
    cv::Mat t(480, 640, CV_8UC3, cv::Scalar(120, 130, 140));
    cv::Mat noise(t.size(), CV_8UC3);
    cv::RNG(7).fill(noise, cv::RNG::NORMAL, 0, 6);
    t += noise;
    auto p = dir / "texture.png";
    cv::imwrite(p.string(), t);
    return p;
}

}  // namespace

TEST(MatteCommandLine, UndecodableProxyGivesTheCommandsSentenceAndNoFile) {
    TempDir dir;
    writeBytes(dir / "not-a-picture.jpg", "plain text, not an image");
    struct Case {
        std::vector<std::string> extra;
        std::string command, message;
    };
    const Case cases[] = {
        {{}, "subject-matte", "Apple Vision could not decode the local bokeh proxy.\n"},
        {{}, "person-matte", "Apple Vision could not decode the local people-selection proxy.\n"},
        {{"0.5", "0.5"}, "foreground-matte", "Apple Vision could not decode the local object-selection proxy.\n"},
    };
    for (const auto& c : cases) {
        for (const std::string in : {"missing.jpg", "not-a-picture.jpg"}) {
            std::vector<std::string> args{c.command, (dir / in).string(), (dir / "out.png").string()};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            auto r = runProcess(kProgram, args);
            EXPECT_EQ(r.status, 1) << c.command;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.message);
            EXPECT_FALSE(fs::exists(dir / "out.png"));
        }
    }
}

TEST(MatteCommandLine, SubjectMatteIsTheSmallHeatMap) {
    requireModels();
    TempDir dir;
    auto r = runProcess(kProgram, {"subject-matte", kPhotos + "dog.jpg", (dir / "subject.png").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, record(68, 68, "Apple Vision saliency"));
    cv::Mat m = readMatte(dir / "subject.png");
    ASSERT_EQ(m.size(), cv::Size(68, 68));
    // The dog (lower left) draws the eye more than the sky above the truck (top right).
    EXPECT_GT(meanIn(m, 0.2, 0.5, 0.35, 0.85), meanIn(m, 0.7, 0.02, 0.95, 0.15) + 60);
}

TEST(MatteCommandLine, PersonMatteMarksThePersonOnly) {
    requireModels();
    TempDir dir;
    const fs::path out = dir / "people.png";
    auto r = runProcess(kProgram, {"person-matte", kPhotos + "person.jpg", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, record(640, 424, "Apple Vision person segmentation"));
    cv::Mat m = readMatte(out);
    ASSERT_EQ(m.size(), cv::Size(640, 424));
    EXPECT_GT(meanIn(m, 0.30, 0.35, 0.38, 0.55), 200);  // the man's jacket
    EXPECT_LT(meanIn(m, 0.65, 0.35, 0.85, 0.6), 20);    // the horse
    EXPECT_LT(meanIn(m, 0.0, 0.0, 1.0, 0.15), 5);       // the sky

    // A dog and a bicycle, or a plain texture: no person, and the earlier matte stays.
    const std::string before = readBytes(out);
    for (const auto& in : {kPhotos + "dog.jpg", writeTexture(dir).string()}) {
        auto none = runProcess(kProgram, {"person-matte", in, out.string()});
        EXPECT_EQ(none.status, 1) << in;
        EXPECT_EQ(none.out, "");
        EXPECT_EQ(none.err, kNoPerson) << in;
        EXPECT_EQ(readBytes(out), before);
    }
}

TEST(MatteCommandLine, ForegroundMatteSelectsTheObjectUnderThePoint) {
    requireModels();
    TempDir dir;
    const fs::path out = dir / "object.png";
    // The dog sits left of the bicycle, touching it.
    auto r = runProcess(kProgram, {"foreground-matte", kPhotos + "dog.jpg", out.string(), "0.25", "0.7"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, record(768, 576, "Apple Vision foreground instances"));
    cv::Mat m = readMatte(out);
    ASSERT_EQ(m.size(), cv::Size(768, 576));
    EXPECT_GT(meanIn(m, 0.2, 0.6, 0.3, 0.8), 200);
    EXPECT_LT(meanIn(m, 0.55, 0.5, 0.7, 0.65), 5);  // the bicycle's rear wheel: split off by the detector's boxes
    EXPECT_LT(meanIn(m, 0.0, 0.0, 0.1, 0.1), 5);

    // Sky far from everything: no object, and the matte from before is left as it was.
    const std::string before = readBytes(out);
    auto none = runProcess(kProgram, {"foreground-matte", kPhotos + "dog.jpg", out.string(), "0.9", "0.05"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, kNoObject);
    EXPECT_EQ(readBytes(out), before);

    auto texture = runProcess(kProgram, {"foreground-matte", writeTexture(dir).string(), out.string(), "0.5", "0.5"});
    EXPECT_EQ(texture.status, 1);
    EXPECT_EQ(texture.err, kNoObject);
}
