// `analyze`: the selection rules against a double of the analyses, and the
// real analyses of the model store on sample photos and generated pictures.
#include "image_platform.hpp"
#include "model_store.hpp"
#include "scene_analysis.hpp"

#include <run_process.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>

using namespace scenecue;
using testsupport::runProcess;
using testsupport::TempDir;

namespace {

const std::string kProgram = std::string(VX_BIN_DIR) + "/scenecue";

Classification withoutCurve(std::string id, float confidence) { return {std::move(id), confidence, nullptr}; }
// The curve answers true only for the exact doubles 0.1 and 0.8, so a rule that asked with other
// values, or with 0.1f widened to double, would reject the entry even when `meets` is true.
Classification withCurve(std::string id, float confidence, bool meets) {
    return {std::move(id), confidence, [meets](double p, double r) { return p == 0.1 && r == 0.8 && meets; }};
}
TextObservation line(std::string s, float confidence) { return {RecognizedText{std::move(s), confidence}}; }

std::vector<std::string> identifiers(const AIAnalyzeOutput& out) {
    std::vector<std::string> ids;
    for (const auto& l : out.labels) ids.push_back(l.identifier);
    return ids;
}

TEST(SelectAnalysis, LabelAcceptanceAndDuplicates) {
    SceneObservations obs;
    obs.classifications = {
        withoutCurve("  Dog\n", 0.85f),    // trimmed, keeps its case
        withoutCurve("dog", 0.9f),         // same label by case: dropped
        withoutCurve(" \t", 0.9f),         // blank: skipped
        withoutCurve("grass", 0.034f),     // below 0.035 without a curve
        withoutCurve("sky", 0.035f),       // exactly at it
        withCurve("beach", 0.99f, false),  // fails its curve despite the confidence
        withCurve("sand", 0.01f, true),    // passes its curve despite the confidence
    };
    auto out = selectAnalysis(obs);
    // Seven entries leave three, in input order and not by confidence. The first spelling of a
    // duplicate wins, so "Dog" at 0.85 stays although "dog" scored 0.9.
    EXPECT_EQ(identifiers(out), (std::vector<std::string>{"Dog", "sky", "sand"}));
    EXPECT_EQ(out.labels[0].confidence, static_cast<double>(0.85f));  // widened, not rounded
    EXPECT_EQ(out.faceCount, 0);
    EXPECT_TRUE(out.text.empty());
}

TEST(SelectAnalysis, TwentyEightLabelsThenTheFaceLabel) {
    SceneObservations obs;
    for (int i = 0; i < 40; ++i) obs.classifications.push_back(withoutCurve("label" + std::to_string(i), 0.5f));
    // This entry stands at index 40, behind enough accepted labels to fill the cap of 28. The
    // label found at the end is therefore the one added for the face count, as its 0.98 in place
    // of 0.9 confirms.
    obs.classifications.push_back(withoutCurve("faces people group portrait", 0.9f));
    obs.faceCount = 3;
    auto out = selectAnalysis(obs);
    ASSERT_EQ(out.labels.size(), 29u);
    EXPECT_EQ(out.labels[27].identifier, "label27");
    EXPECT_EQ(out.labels[28].identifier, "faces people group portrait");
    EXPECT_EQ(out.labels[28].confidence, 0.98);
    EXPECT_EQ(out.faceCount, 3);

    obs.faceCount = 1;
    // One face selects the singular wording. The added label skips the duplicate check, so the
    // same identifier comes out twice.
    obs.classifications = {withoutCurve("face person portrait", 0.5f)};  // not compared with seen labels
    out = selectAnalysis(obs);
    EXPECT_EQ(identifiers(out), (std::vector<std::string>{"face person portrait", "face person portrait"}));
}

TEST(SelectAnalysis, TextLines) {
    SceneObservations obs;
    obs.texts = {
        line("  OPEN\n", 0.9f),
        line("A", 0.9f),                   // one character
        line("closed", 0.2f),              // low confidence
        line("limit", 0.22f),              // at the floor
        {std::nullopt},                    // no candidate
        line("open", 0.95f),               // same line in another case
        line("e\xCC\x81t\xC3\xA9", 0.9f),  // two characters of three code points each way
        line("ét\xC3\xA9", 0.9f),          // the same, precomposed: a repeat
        line("a/b", 0.5f),
    };
    auto out = selectAnalysis(obs);
    // Nine observations leave four. The accented line keeps the bytes of its first spelling; the
    // second is canonically equivalent, so the duplicate check must compare more than bytes or
    // case.
    EXPECT_EQ(out.text, (std::vector<std::string>{"OPEN", "limit", "e\xCC\x81t\xC3\xA9", "a/b"}));
    EXPECT_EQ(encodeRecord(out),
              "{\"version\":1,\"labels\":[],\"text\":[\"OPEN\",\"limit\",\"e\xCC\x81t\xC3\xA9\",\"a/b\"],"
              "\"faceCount\":0}");

    obs.texts.clear();
    for (int i = 0; i < 25; ++i) obs.texts.push_back(line("line " + std::to_string(i), 0.9f));
    out = selectAnalysis(obs);
    ASSERT_EQ(out.text.size(), 24u);
    EXPECT_EQ(out.text.back(), "line 23");
}

// Fails with a known text, so a test can tell an error raised while decoding from one raised by
// the analysis after it.
class FailingAnalyzer : public SceneAnalyzer {
  public:
    SceneObservations perform(const cv::Mat&) override { throw SceneAnalyzerError("the model is broken"); }
};

TEST(AnalyzeImage, FailureMessages) {
    TempDir dir;
    testsupport::writeBytes(dir / "not-a-picture.jpg", "plain text, not a picture");
    FailingAnalyzer failing;
    // An absent file and one that isn't a picture give the same sentence. The analyzer's own text
    // doesn't appear in it, which shows that decoding failed first.
    for (auto path : {dir / "absent.png", dir / "not-a-picture.jpg"}) {
        try {
            analyzeImage(path.string(), failing);
            FAIL() << "no error for " << path;
        } catch (const AnalysisError& e) {
            EXPECT_STREQ(e.what(), "Apple Vision could not decode the local thumbnail.\n");
        }
    }
    // A single-channel picture decodes, so this time control reaches the analyzer and its message
    // is wrapped in the analysis sentence.
    cv::imwrite((dir / "grey.png").string(), cv::Mat(8, 8, CV_8UC1, cv::Scalar(128)));
    try {
        analyzeImage((dir / "grey.png").string(), failing);
        FAIL();
    } catch (const AnalysisError& e) {
        EXPECT_STREQ(e.what(), "Apple Vision analysis failed: the model is broken\n");
    }
    auto r = runProcess(kProgram, {"analyze", (dir / "absent.png").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Apple Vision could not decode the local thumbnail.\n");
}

TEST(AnalyzeImage, ModelsMissingOrDamagedAreReportedNotCrashed) {
    // Copies of the programs installed in a prefix of their own, with its store.
    TempDir dir;
    // The copied program has to look for its models under this prefix, as the store path expected
    // in its message below shows; otherwise the test would read the build's real store.
    const auto bin = dir / VX_INSTALL_PROGRAM_DIR;
    std::filesystem::create_directories(bin);
    for (const char* p : {"scenecue", "scenecue-vision"}) {
        std::filesystem::copy_file(std::string(VX_BIN_DIR) + "/" + p, bin / p);
        std::filesystem::permissions(bin / p, std::filesystem::perms::owner_all);
    }
    auto store = dir / VX_INSTALL_DATA_DIR / "models";
    std::filesystem::create_directories(store);
    cv::imwrite((dir / "grey.png").string(), cv::Mat(64, 64, CV_8UC3, cv::Scalar(90, 120, 150)));
    std::vector<std::string> args{"analyze", (dir / "grey.png").string()};

    auto r = runProcess((bin / "scenecue").string(), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Apple Vision analysis failed: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("is missing from the model store " + store.string()), std::string::npos) << r.err;
    // The first newline must be the last character, which means exactly one line. An empty string
    // would pass too, as size() - 1 wraps round to npos, so the prefix check above has to stay.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;

    // Damaged files in the form the programs map (ORT format) and in the form
    // they parse (ONNX).
    for (const char* m :
         {"faces/face_detection_back_256x256.ort", "objects/centernet_coco.onnx", "text/ppocr_v4_det_infer.avx512.ort",
          "text/ppocr_v4_det_infer.avx2.ort", "text/ppocr_v4_det_infer.generic.ort"}) {
        // writeBytes opens the file but makes no folders. The text detector is damaged in its
        // three processor forms, so the run meets a bad file whichever of them it picks.
        std::filesystem::create_directories((store / m).parent_path());
        testsupport::writeBytes(store / m, "not a model");
    }
    r = runProcess((bin / "scenecue").string(), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Apple Vision analysis failed: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// --- the real analyses -----------------------------------------------------

std::string sample(const std::string& name) {
    // A missing photo is recorded with ADD_FAILURE because the ASSERT macros can't be used in a
    // function that returns a value. The empty path then goes to loadPicture, whose result the
    // callers assert before using it.
    auto p = findModelFile("samples/faces/" + name);
    if (!p)
        ADD_FAILURE() << "sample photo " << name << " is missing from " << modelDirectory()
                      << "; run scripts/install-models";
    return p ? p->string() : std::string();
}

// A 512-pixel thumbnail of `rgb` written as JPEG, the way the host passes them.
std::string thumbnail(const TempDir& dir, const std::string& name, cv::Mat rgb) {
    // Scales the longer side to 512 and keeps the proportions: 1024 x 768 gives f = 0.5 and 512 x
    // 384. A smaller picture is enlarged.
    double f = 512.0 / std::max(rgb.cols, rgb.rows);
    cv::resize(rgb, rgb, cv::Size(), f, f, cv::INTER_AREA);
    cv::Mat bgr;
    // imwrite takes the channels as BGR; without the swap, red and blue would change places in the
    // file.
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    auto path = (dir / name).string();
    cv::imwrite(path, bgr);
    return path;
}

nlohmann::json analyzed(const std::string& path) {
    auto r = runProcess(kProgram, {"analyze", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.back(), '\n');
    // parse throws on output that isn't exactly one JSON value, so stray text on standard output
    // fails the calling test; the final newline counts as white space.
    return nlohmann::json::parse(r.out);
}

TEST(RealAnalyses, FacesOfGroupAndSinglePortraits) {
    for (const char* m :
         {"faces/face_detection_back_256x256.onnx", "objects/centernet_coco.onnx", "text/ppocr_v4_det_infer.onnx"})
        ASSERT_TRUE(findModelFile(m)) << m << " is missing from " << modelDirectory() << "; run scripts/install-models";
    TempDir dir;
    auto group = loadPicture(sample("sample5.jpg"));
    ASSERT_TRUE(group);
    auto out = analyzed(thumbnail(dir, "group.jpg", *group));
    EXPECT_GE(out["faceCount"].get<int>(), 3);
    EXPECT_EQ(out["labels"].back()["identifier"], "faces people group portrait");
    EXPECT_EQ(out["labels"][0]["identifier"], "person");

    // One face: the sample cropped around the face the detector ranks first
    // is hard to know here, so take a square around the picture's leftmost
    // person in sample2 (two people side by side).
    auto pair = loadPicture(sample("sample2.jpg"));
    ASSERT_TRUE(pair);
    cv::Mat left = (*pair)(cv::Rect(0, 0, pair->cols / 2, pair->rows)).clone();
    out = analyzed(thumbnail(dir, "single.jpg", left));
    EXPECT_EQ(out["faceCount"], 1);
    EXPECT_EQ(out["labels"].back()["identifier"], "face person portrait");
    EXPECT_EQ(out["labels"].back()["confidence"], 0.98);
}

TEST(RealAnalyses, TextOverAPhotograph) {
    TempDir dir;
    auto photo = loadPicture("/usr/share/darknet/data/dog.jpg");
    ASSERT_TRUE(photo) << "the darknet sample photos are missing (Debian package darknet)";
    cv::Mat rgb = photo->clone();
    // White over leaves and a street; orange-yellow over a light porch floor,
    // which a plain grey conversion nearly loses.
    cv::putText(rgb, "HARBOUR CAFE", cv::Point(30, 110), cv::FONT_HERSHEY_DUPLEX, 1.9, cv::Scalar(255, 255, 255), 5,
                cv::LINE_AA);
    cv::putText(rgb, "open 24/7", cv::Point(400, 560), cv::FONT_HERSHEY_DUPLEX, 1.6, cv::Scalar(255, 200, 0), 4,
                cv::LINE_AA);
    auto out = analyzed(thumbnail(dir, "sign.jpg", rgb));
    std::string all;
    // Joining the lines lets a word be found in whichever line it was read. The "|" keeps the end
    // of one line and the start of the next from forming a match.
    for (const auto& t : out["text"]) all += t.get<std::string>() + "|";
    EXPECT_NE(all.find("HARBOUR"), std::string::npos) << all;
    EXPECT_NE(all.find("24/7"), std::string::npos) << all;
    std::vector<std::string> labels;
    for (const auto& l : out["labels"]) labels.push_back(l["identifier"]);
    EXPECT_NE(std::find(labels.begin(), labels.end(), "dog"), labels.end()) << out.dump();
    EXPECT_EQ(out["faceCount"], 0);
}

TEST(RealAnalyses, NothingToFindIsNoFailure) {
    TempDir dir;
    cv::Mat rgb(384, 512, CV_8UC3);
    // x / 4 runs from 0 to 127 and 80 + y / 4 from 80 to 175, so neither wraps in a uchar.
    for (int y = 0; y < rgb.rows; ++y)
        for (int x = 0; x < rgb.cols; ++x) rgb.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x / 4), uchar(80 + y / 4), 160);
    // The integer division leaves steps four pixels wide; the blur softens them so that they don't
    // look like edges to a detector. A zero kernel size lets OpenCV derive it from the sigma of 3.
    cv::GaussianBlur(rgb, rgb, cv::Size(0, 0), 3);
    auto path = (dir / "gradient.png").string();
    cv::imwrite(path, rgb);
    auto r = runProcess(kProgram, {"analyze", path});
    EXPECT_EQ(r.status, 0) << r.err;
    // Finding nothing still gives a full record and status 0: empty arrays, a zero count, and no
    // face label, since that is added only when there are faces.
    EXPECT_EQ(r.out, "{\"version\":1,\"labels\":[],\"text\":[],\"faceCount\":0}\n");
}

}  // namespace
