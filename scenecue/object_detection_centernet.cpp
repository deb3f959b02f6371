// CenterNet decoding: each class has a heat map at a quarter of the input
// resolution; a detection is a cell that is the maximum of its 3x3
// neighbourhood, and the box head gives its distances to the left, top, right
// and bottom edges in input pixels.
#include "object_detection.hpp"

#include "model_store.hpp"

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <stdexcept>

namespace scenecue {
namespace {

constexpr const char* kModel = "objects/centernet_coco.pb";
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
    cv::dnn::Net net;
};

ObjectDetector::ObjectDetector() : model_(std::make_unique<Model>()) {
    auto file = requireModelFile(kModel);
    try {
        model_->net = cv::dnn::readNetFromTensorflow(file.string());
    } catch (const cv::Exception& e) {
        throw std::runtime_error("the CenterNet object detector " + file.string() + " cannot be loaded: " + e.what());
    }
    if (model_->net.empty()) throw std::runtime_error("the CenterNet object detector " + file.string() + " is empty");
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
    cv::Mat blob = cv::dnn::blobFromImage(rgb, 1.0, cv::Size(iw, ih), cv::Scalar(), false, false, CV_32F);
    model_->net.setInput(blob);
    std::vector<cv::Mat> outs;
    model_->net.forward(outs, std::vector<std::string>{"tower_0/Sigmoid", "tower_0/mul"});
    const auto& names = cocoClassNames();
    int rows = ih / kStride, cols = iw / kStride;
    if (outs.size() != 2 || outs[0].dims != 4 || outs[0].size[1] != int(names.size()) || outs[0].size[2] != rows ||
        outs[0].size[3] != cols || outs[1].dims != 4 || outs[1].size[1] != 4 || outs[1].size[2] != rows ||
        outs[1].size[3] != cols)
        throw std::runtime_error("the CenterNet object detector gave outputs of unexpected shapes");

    double sx = double(rgb.cols) / iw, sy = double(rgb.rows) / ih;
    for (int c = 0; c < int(names.size()); ++c) {
        cv::Mat heat(rows, cols, CV_32F, outs[0].ptr<float>(0, c));
        cv::Mat peaks;
        cv::dilate(heat, peaks, cv::Mat::ones(3, 3, CV_8U));
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                float v = heat.at<float>(y, x);
                if (!(v >= minimumConfidence) || v != peaks.at<float>(y, x)) continue;
                float l = outs[1].ptr<float>(0, 0)[y * cols + x], t = outs[1].ptr<float>(0, 1)[y * cols + x];
                float r = outs[1].ptr<float>(0, 2)[y * cols + x], b = outs[1].ptr<float>(0, 3)[y * cols + x];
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
