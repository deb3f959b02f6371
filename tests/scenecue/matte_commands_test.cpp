// The matte commands over a double of the segmentation platform: which masks
// are combined, the files and records they give, and every failure sentence.
#include "matte_commands.hpp"
#include "mattes.hpp"
#include "segmentation_platform_double.hpp"

#include "run_process.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <filesystem>

using namespace scenecue;
using testsupport::readBytes;
using testsupport::TempDir;
using testsupport::writeBytes;

namespace {

// Every test picture is 200 x 100; a path containing "bad" does not decode.
std::optional<cv::Mat> decodeFake(const std::string& path) {
    if (path.find("bad") != std::string::npos) return std::nullopt;
    return cv::Mat(100, 200, CV_8UC3, cv::Scalar(90, 120, 60));
}

cv::Mat readGrey(const std::filesystem::path& p) {
    cv::Mat m = cv::imread(p.string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(m.type(), CV_8UC1) << p;
    return m;
}

std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const MatteError& e) {
        return e.what();
    }
    return "(no failure)";
}

// A foreground map with two separate objects: left block and right block.
cv::Mat twoObjects() {
    cv::Mat fg(64, 128, CV_32FC1, cv::Scalar(0));
    fg(cv::Rect(8, 16, 32, 32)).setTo(0.95);
    fg(cv::Rect(80, 16, 32, 32)).setTo(0.9);
    return fg;
}

}  // namespace

TEST(MatteSubject, MaximumOfBothHeatMapsThenContrast) {
    TempDir dir;
    SegmentationPlatformDouble p;
    p.attention = cv::Mat(68, 68, CV_32FC1, cv::Scalar(0.5));
    p.attention.at<float>(0, 0) = 0.7f;
    p.foreground = cv::Mat(512, 512, CV_32FC1, cv::Scalar(0.25));
    p.foreground(cv::Rect(256, 256, 256, 256)).setTo(1.0);  // bottom right quarter
    auto rec = subjectMatte(p, decodeFake, "in.jpg", (dir / "m.png").string());
    EXPECT_EQ(rec.width, 68);  // the heat map's own size, not the proxy's
    EXPECT_EQ(rec.height, 68);
    EXPECT_EQ(rec.engine, "Apple Vision saliency");
    cv::Mat m = readGrey(dir / "m.png");
    ASSERT_EQ(m.size(), cv::Size(68, 68));
    EXPECT_EQ(m.at<unsigned char>(0, 0), 196);    // (0.7 - 0.5) * 1.35 + 0.5 = 0.77
    EXPECT_EQ(m.at<unsigned char>(10, 10), 128);  // max(0.5, 0.25) stays mid-grey
    EXPECT_EQ(m.at<unsigned char>(60, 60), 255);  // max(0.5, 1.0) -> 1.175, clamped
}

TEST(MatteSubject, OneMapAloneIsUsedAsItIs) {
    TempDir dir;
    SegmentationPlatformDouble p;
    p.foreground = cv::Mat(512, 512, CV_32FC1, cv::Scalar(0.25));
    auto rec = subjectMatte(p, decodeFake, "in.jpg", (dir / "m.png").string());
    // Only objectness: its full map, no maximum with anything.
    EXPECT_EQ(rec.width, 512);
    EXPECT_EQ(readGrey(dir / "m.png").at<unsigned char>(5, 5), 41);  // (0.25 - 0.5) * 1.35 + 0.5 = 0.1625

    p.foreground.release();
    p.attention = cv::Mat(68, 68, CV_32FC1, cv::Scalar(0.25));
    rec = subjectMatte(p, decodeFake, "in.jpg", (dir / "a.png").string());
    EXPECT_EQ(rec.width, 68);
    EXPECT_EQ(readGrey(dir / "a.png").at<unsigned char>(5, 5), 41);

    p.attention.release();
    EXPECT_EQ(messageOf([&] { subjectMatte(p, decodeFake, "in.jpg", (dir / "n.png").string()); }),
              "Apple Vision did not find a usable subject matte.\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "n.png"));
}

TEST(MattePerson, NoPersonAndDetectorGating) {
    TempDir dir;
    SegmentationPlatformDouble p;
    p.foreground = cv::Mat(512, 512, CV_32FC1, cv::Scalar(0));
    p.person = cv::Mat(256, 256, CV_32FC1, cv::Scalar(0.1));
    const std::string none = "Apple Vision did not find a person in this photograph.\n";
    EXPECT_EQ(messageOf([&] { personMatte(p, decodeFake, "in.jpg", (dir / "p.png").string()); }), none);

    p.person(cv::Rect(100, 50, 60, 150)).setTo(0.97);
    auto rec = personMatte(p, decodeFake, "in.jpg", (dir / "p.png").string());
    EXPECT_EQ(rec.engine, "Apple Vision person segmentation");
    EXPECT_EQ(rec.width, 200);
    EXPECT_EQ(rec.height, 100);
    cv::Mat m = readGrey(dir / "p.png");
    EXPECT_EQ(m.at<unsigned char>(50, 100), 255);  // inside: (0.97 - 0.5) * 1.18 + 0.5
    EXPECT_EQ(m.at<unsigned char>(5, 5), 0);       // far outside the person

    // With a detector that sees no person there, the same mask is no person.
    p.detector = true;
    p.objects = {{"dog", 0.9, cv::Rect2d(0.3, 0.1, 0.4, 0.8)},
                 {"person", 0.2, cv::Rect2d(0.35, 0.15, 0.3, 0.7), false}};  // below the operating threshold
    EXPECT_EQ(messageOf([&] { personMatte(p, decodeFake, "in.jpg", (dir / "q.png").string()); }), none);
    p.objects.push_back({"person", 0.8, cv::Rect2d(0.35, 0.15, 0.3, 0.7)});
    p.foregroundCalls = 0;
    EXPECT_NO_THROW(personMatte(p, decodeFake, "in.jpg", (dir / "q.png").string()));
    EXPECT_EQ(p.foregroundCalls, 1);
}

TEST(MattePerson, ForegroundEdgeReplacesTheCoarseOneWhereTheyAgree) {
    cv::Mat person(64, 64, CV_32FC1, cv::Scalar(0));
    person(cv::Rect(16, 8, 24, 48)).setTo(0.9);  // blocky outline
    cv::Mat fore(64, 64, CV_32FC1, cv::Scalar(0));
    fore(cv::Rect(18, 8, 22, 48)).setTo(1.0);   // the same person, a sharper edge
    fore(cv::Rect(50, 40, 10, 10)).setTo(1.0);  // another object, far away
    fore.at<float>(30, 30) = 0.0f;              // a hole well inside the person
    cv::Mat m = personMask(person, fore, false, {}, cv::Size(64, 64));
    ASSERT_FALSE(m.empty());
    EXPECT_FLOAT_EQ(m.at<float>(30, 17), 0.0f);  // the foreground says background here
    EXPECT_FLOAT_EQ(m.at<float>(30, 28), 1.0f);
    EXPECT_FLOAT_EQ(m.at<float>(30, 30), 0.9f);  // the hole is filled from the person mask
    EXPECT_FLOAT_EQ(m.at<float>(45, 55), 0.0f);  // not a person

    // A foreground mask that disagrees leaves the person's own outline.
    cv::Mat other(64, 64, CV_32FC1, cv::Scalar(0));
    other(cv::Rect(0, 0, 64, 20)).setTo(1.0);
    cv::Mat kept = personMask(person, other, false, {}, cv::Size(64, 64));
    EXPECT_FLOAT_EQ(kept.at<float>(30, 17), 0.9f);
    EXPECT_FLOAT_EQ(kept.at<float>(5, 30), 0.0f);
}

TEST(MatteForeground, PointSelectsOneObject) {
    TempDir dir;
    SegmentationPlatformDouble p;
    p.foreground = twoObjects();
    const std::string out = (dir / "f.png").string();
    // Picture 200 x 100, labels at the same size; objects span x 12.5-62.5 and 125-175.
    auto rec = foregroundInstanceMatte(p, decodeFake, "in.jpg", out, 0.8, 0.5);
    EXPECT_EQ(rec.engine, "Apple Vision foreground instances");
    EXPECT_EQ(rec.width, 200);
    EXPECT_EQ(rec.height, 100);
    cv::Mat m = readGrey(out);
    EXPECT_GT(m.at<unsigned char>(50, 150), 200);
    EXPECT_EQ(m.at<unsigned char>(50, 40), 0);  // the other object is not selected
    EXPECT_EQ(p.foregroundCalls, 1);

    // Just beside the left object, within the radius (100 -> 5 cells), still selects it.
    foregroundInstanceMatte(p, decodeFake, "in.jpg", out, (62.5 + 4) / 200, 0.5);
    m = readGrey(out);
    EXPECT_GT(m.at<unsigned char>(50, 40), 200);
    EXPECT_EQ(m.at<unsigned char>(50, 150), 0);

    // Far from both: no object, and the file from before is left as it was.
    const std::string before = readBytes(out);
    const std::string none =
        "No separable foreground object was found at that point. Click directly on the object and try again.\n";
    EXPECT_EQ(messageOf([&] { foregroundInstanceMatte(p, decodeFake, "in.jpg", out, 0.5, 0.05); }), none);
    EXPECT_EQ(readBytes(out), before);
    // NaN counts as 1: the bottom-right corner is background.
    EXPECT_EQ(messageOf([&] { foregroundInstanceMatte(p, decodeFake, "in.jpg", out, std::nan(""), std::nan("")); }),
              none);
}

TEST(MatteFailures, EachStepsSentencePerCommand) {
    TempDir dir;
    SegmentationPlatformDouble p;
    p.attention = cv::Mat(68, 68, CV_32FC1, cv::Scalar(0.5));
    p.foreground = twoObjects();
    p.person = cv::Mat(256, 256, CV_32FC1, cv::Scalar(1.0));
    const std::string out = (dir / "keep.png").string();
    writeBytes(out, "existing");
    using Run = std::function<void(const std::string& in, const std::string& out)>;
    struct Case {
        Run run;
        std::string decode, failed, save;
    };
    const Case cases[] = {
        {[&](auto& i, auto& o) { subjectMatte(p, decodeFake, i, o); },
         "Apple Vision could not decode the local bokeh proxy.\n",
         "Apple Vision subject analysis failed: ", "Apple Vision could not save the subject matte: "},
        {[&](auto& i, auto& o) { personMatte(p, decodeFake, i, o); },
         "Apple Vision could not decode the local people-selection proxy.\n",
         "Apple Vision people selection failed: ", "Apple Vision could not save the people mask: "},
        {[&](auto& i, auto& o) { foregroundInstanceMatte(p, decodeFake, i, o, 0.2, 0.5); },
         "Apple Vision could not decode the local object-selection proxy.\n",
         "Apple Vision object selection failed: ", "Apple Vision could not save the selected object mask: "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(messageOf([&] { c.run("bad.jpg", out); }), c.decode);
        p.failure = "the model file mattes/isnet-384.onnx is missing";
        EXPECT_EQ(messageOf([&] { c.run("in.jpg", out); }), c.failed + *p.failure + "\n");
        p.failure.reset();
        EXPECT_EQ(messageOf([&] { c.run("in.jpg", (dir / "no-such-folder" / "m.png").string()); }),
                  c.save + "No such file or directory\n");
        EXPECT_EQ(readBytes(out), "existing");
    }
    // Success replaces the file as a whole and leaves no temporary file beside it.
    foregroundInstanceMatte(p, decodeFake, "in.jpg", out, 0.2, 0.5);
    EXPECT_NE(readBytes(out), "existing");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}
