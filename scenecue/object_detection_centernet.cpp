// CenterNet decoding: each class has a heat map at a quarter of the input
// resolution; a detection is a cell that is the maximum of its 3x3
// neighbourhood, and the box head gives its distances to the left, top, right
// and bottom edges in input pixels.
#include "object_detection.hpp"

#include "inference_session.hpp"
#include "network_input.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <stdexcept>

namespace scenecue {
namespace {

constexpr const char* kModel = "objects/centernet_coco";
constexpr int kMaximumSide = 512;  // the model's training size; the graph takes any multiple of 32
constexpr int kStride = 4;
// One threshold for every class for now, chosen on the sample photos: the
// model's peaks for clear objects sit well above it, background clutter below.
constexpr float kOperatingThreshold = 0.25f;

}  // namespace

const std::vector<std::string>& cocoClassNames() {
    // clang-format off
    static const std::vector<std::string> names{
        "person", "bicycle", "car", "motorcycle", "airplane", "bus", "train", "truck", "boat", "traffic light",
        "fire hydrant", "stop sign", "parking meter", "bench", "bird", "cat", "dog", "horse", "sheep", "cow",
        "elephant", "bear", "zebra", "giraffe", "backpack", "umbrella", "handbag", "tie", "suitcase", "frisbee",
        "skis", "snowboard", "sports ball", "kite", "baseball bat", "baseball glove", "skateboard", "surfboard",
        "tennis racket", "bottle", "wine glass", "cup", "fork", "knife", "spoon", "bowl", "banana", "apple",
        "sandwich", "orange", "broccoli", "carrot", "hot dog", "pizza", "donut", "cake", "chair", "couch",
        "potted plant", "bed", "dining table", "toilet", "tv", "laptop", "mouse", "remote", "keyboard", "cell phone",
        "microwave", "oven", "toaster", "sink", "refrigerator", "book", "clock", "vase", "scissors", "teddy bear",
        "hair drier", "toothbrush"};
    // clang-format on
    return names;
}

float cocoOperatingThreshold(int) { return kOperatingThreshold; }

struct ObjectDetector::Model {
    std::unique_ptr<InferenceSession> net;
};

ObjectDetector::ObjectDetector() : model_(std::make_unique<Model>()) {
    model_->net = InferenceSession::open(kModel, "the CenterNet object detector");
}

ObjectDetector::~ObjectDetector() = default;

std::vector<ObjectDetection> ObjectDetector::detect(const cv::Mat& rgb, float minimumConfidence,
                                                    std::size_t maximumCount) {
    std::vector<ObjectDetection> out;
    if (rgb.empty()) return out;
    // The picture keeps its aspect ratio, each side rounded to a multiple of 32.
    double scale = std::min(1.0, double(kMaximumSide) / std::max(rgb.cols, rgb.rows));
    auto round32 = [](double v) { return std::max(64, int(std::lround(v / 32.0)) * 32); };
    int iw = round32(rgb.cols * scale), ih = round32(rgb.rows * scale);
    auto input = planarInput(rgb, cv::Size(iw, ih));
    const std::int64_t shape[] = {1, 3, ih, iw};
    auto outs = model_->net->run(input, shape, {"tower_0/Sigmoid", "tower_0/mul"});
    const auto& names = cocoClassNames();
    int rows = ih / kStride, cols = iw / kStride;
    auto shaped = [&](const TensorOutput& t, int channels) {
        return t.shape == std::vector<std::int64_t>{1, channels, rows, cols};
    };
    if (outs.size() != 2 || !shaped(outs[0], int(names.size())) || !shaped(outs[1], 4))
        throw std::runtime_error("the CenterNet object detector gave outputs of unexpected shapes");
    const std::size_t plane = std::size_t(rows) * cols;
    const float* sizes = outs[1].values.data();

    double sx = double(rgb.cols) / iw, sy = double(rgb.rows) / ih;
    for (int c = 0; c < int(names.size()); ++c) {
        cv::Mat heat(rows, cols, CV_32F, outs[0].values.data() + std::size_t(c) * plane);
        cv::Mat peaks;
        cv::dilate(heat, peaks, cv::Mat::ones(3, 3, CV_8U));
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                float v = heat.at<float>(y, x);
                if (!(v >= minimumConfidence) || v != peaks.at<float>(y, x)) continue;
                const std::size_t at = std::size_t(y) * cols + x;
                float l = sizes[at], t = sizes[plane + at], r = sizes[2 * plane + at], b = sizes[3 * plane + at];
                float x0 = x * kStride - l, y0 = y * kStride - t, x1 = x * kStride + r, y1 = y * kStride + b;
                cv::Rect2f box(float(x0 * sx), float(y0 * sy), float((x1 - x0) * sx), float((y1 - y0) * sy));
                box &= cv::Rect2f(0, 0, float(rgb.cols), float(rgb.rows));
                out.push_back({c, names[std::size_t(c)], v, box});
            }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const ObjectDetection& a, const ObjectDetection& b) { return a.confidence > b.confidence; });
    if (out.size() > maximumCount) out.resize(maximumCount);
    return out;
}

}  // namespace scenecue
