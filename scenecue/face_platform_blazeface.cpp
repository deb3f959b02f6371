// Faces: MediaPipe's BlazeFace "back camera" detector (256x256, 896 anchors:
// a 16x16 grid with 2 anchors per cell and an 8x8 grid with 6), run by
// OpenCV's dnn. The picture is letterboxed into the square so faces keep
// their shape; scores pass a sigmoid, boxes are offsets from the anchor
// centres in input pixels, and overlapping boxes are merged by non-maximum
// suppression.
#include "model_store.hpp"
#include "scene_platform.hpp"

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace scenecue {
namespace {

constexpr int kInput = 256;
constexpr float kScoreThreshold = 0.7f;
constexpr float kOverlapThreshold = 0.3f;
constexpr const char* kModel = "faces/face_detection_back_256x256.onnx";

class BlazeFaceDetector final : public FaceDetector {
  public:
    explicit BlazeFaceDetector(cv::dnn::Net net) : net_(std::move(net)) {}

    int countFaces(const cv::Mat& rgb) override {
        if (rgb.empty()) return 0;
        double scale = double(kInput) / std::max(rgb.cols, rgb.rows);
        int w = std::max(1, int(std::lround(rgb.cols * scale))), h = std::max(1, int(std::lround(rgb.rows * scale)));
        cv::Mat resized;
        cv::resize(rgb, resized, cv::Size(w, h), 0, 0, cv::INTER_AREA);
        cv::Mat square(kInput, kInput, CV_8UC3, cv::Scalar::all(0));
        int ox = (kInput - w) / 2, oy = (kInput - h) / 2;
        resized.copyTo(square(cv::Rect(ox, oy, w, h)));

        // NHWC, RGB scaled to [-1, 1].
        int dims[4] = {1, kInput, kInput, 3};
        cv::Mat blob(4, dims, CV_32F);
        square.convertTo(cv::Mat(kInput, kInput, CV_32FC3, blob.ptr<float>()), CV_32F, 1.0 / 127.5, -1.0);
        net_.setInput(blob);
        std::vector<cv::Mat> outs;
        net_.forward(outs, std::vector<std::string>{"Identity:0", "Identity_1:0", "Identity_2:0", "Identity_3:0"});
        if (outs.size() != 4 || outs[0].total() != 512 || outs[1].total() != 384 || outs[2].total() != 512 * 16 ||
            outs[3].total() != 384 * 16)
            throw AnalysisFailure("the BlazeFace face detector gave outputs of unexpected shapes");

        std::vector<cv::Rect2d> boxes;
        std::vector<float> scores;
        auto decode = [&](const cv::Mat& s, const cv::Mat& b, int cells, int anchors) {
            const float* sp = s.ptr<float>();
            const float* bp = b.ptr<float>();
            for (int cy = 0, i = 0; cy < cells; ++cy)
                for (int cx = 0; cx < cells; ++cx)
                    for (int a = 0; a < anchors; ++a, ++i) {
                        float score = 1.0f / (1.0f + std::exp(-std::clamp(sp[i], -80.0f, 80.0f)));
                        if (!(score >= kScoreThreshold)) continue;
                        const float* r = bp + std::size_t(i) * 16;
                        double ax = (cx + 0.5) / cells * kInput, ay = (cy + 0.5) / cells * kInput;
                        double x = ax + r[0], y = ay + r[1], bw = r[2], bh = r[3];
                        if (!(bw > 0 && bh > 0)) continue;
                        boxes.emplace_back(x - bw / 2, y - bh / 2, bw, bh);
                        scores.push_back(score);
                    }
        };
        decode(outs[0], outs[2], 16, 2);
        decode(outs[1], outs[3], 8, 6);
        std::vector<int> kept;
        cv::dnn::NMSBoxes(boxes, scores, kScoreThreshold, kOverlapThreshold, kept);
        return static_cast<int>(kept.size());
    }

  private:
    cv::dnn::Net net_;
};

}  // namespace

std::unique_ptr<FaceDetector> makeFaceDetector() {
    try {
        auto file = requireModelFile(kModel);
        auto net = cv::dnn::readNetFromONNX(file.string());
        if (net.empty()) throw AnalysisFailure("the BlazeFace face detector " + file.string() + " could not be loaded");
        return std::make_unique<BlazeFaceDetector>(std::move(net));
    } catch (const ModelStoreError& e) {
        throw AnalysisFailure(std::string("the BlazeFace face detector cannot be loaded: ") + e.what());
    } catch (const cv::Exception& e) {
        throw AnalysisFailure(std::string("the BlazeFace face detector cannot be loaded: ") + e.what());
    }
}

}  // namespace scenecue
