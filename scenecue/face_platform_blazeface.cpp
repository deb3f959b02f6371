// Faces: MediaPipe's BlazeFace "back camera" detector (256x256, 896 anchors:
// a 16x16 grid with 2 anchors per cell and an 8x8 grid with 6), run from
// the model store. The picture is letterboxed into the square so faces keep
// their shape; scores pass a sigmoid, boxes are offsets from the anchor
// centres in input pixels, and overlapping boxes are merged by non-maximum
// suppression. The network runs on ONNX Runtime.
#include "inference_session.hpp"
#include "scene_platform.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace scenecue {
namespace {

constexpr int kInput = 256;
constexpr float kScoreThreshold = 0.7f;
constexpr float kOverlapThreshold = 0.3f;
constexpr const char* kModel = "faces/face_detection_back_256x256";

double overlap(const cv::Rect2d& a, const cv::Rect2d& b) {
    double inter = (a & b).area();
    return inter > 0 ? inter / (a.area() + b.area() - inter) : 0.0;
}

// Greedy non-maximum suppression of the boxes scoring above `minimumScore`:
// strongest first (ties in input order), each box kept unless it overlaps a
// kept one by more than `threshold`.
std::size_t countAfterSuppression(const std::vector<cv::Rect2d>& boxes, const std::vector<float>& scores,
                                  float minimumScore, float threshold) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < boxes.size(); ++i)
        if (scores[i] > minimumScore) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
    std::vector<std::size_t> kept;
    for (std::size_t i : order) {
        bool keep = true;
        for (std::size_t k : kept)
            if (overlap(boxes[i], boxes[k]) > threshold) {
                keep = false;
                break;
            }
        if (keep) kept.push_back(i);
    }
    return kept.size();
}

class BlazeFaceDetector final : public FaceDetector {
  public:
    explicit BlazeFaceDetector(std::unique_ptr<InferenceSession> net) : net_(std::move(net)) {}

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
        std::vector<float> input(std::size_t(kInput) * kInput * 3);
        square.convertTo(cv::Mat(kInput, kInput, CV_32FC3, input.data()), CV_32F, 1.0 / 127.5, -1.0);
        const std::int64_t shape[] = {1, kInput, kInput, 3};
        auto outs = net_->run(input, shape, {"Identity:0", "Identity_1:0", "Identity_2:0", "Identity_3:0"});
        if (outs.size() != 4 || outs[0].values.size() != 512 || outs[1].values.size() != 384 ||
            outs[2].values.size() != 512 * 16 || outs[3].values.size() != 384 * 16)
            throw SceneAnalyzerError("the BlazeFace face detector gave outputs of unexpected shapes");

        std::vector<cv::Rect2d> boxes;
        std::vector<float> scores;
        auto decode = [&](const TensorOutput& s, const TensorOutput& b, int cells, int anchors) {
            const float* sp = s.values.data();
            const float* bp = b.values.data();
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
        return static_cast<int>(countAfterSuppression(boxes, scores, kScoreThreshold, kOverlapThreshold));
    }

  private:
    std::unique_ptr<InferenceSession> net_;
};

}  // namespace

std::unique_ptr<FaceDetector> makeFaceDetector() {
    try {
        return std::make_unique<BlazeFaceDetector>(InferenceSession::open(kModel, "the BlazeFace face detector"));
    } catch (const InferenceError& e) {
        throw SceneAnalyzerError(e.what());
    }
}

}  // namespace scenecue
