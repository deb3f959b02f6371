// The analyses the matte commands ask of the platform: saliency heat maps, a
// person mask, a foreground (salient object) mask and object boxes. The real
// one runs networks of the model store; tests substitute a double.
#pragma once

#include <opencv2/core.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace scenecue {

// A request could not run (a model missing or failing); what() is the
// description appended to the command's failure sentence.
class SegmentationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A detected object: its class word and its box in normalised picture
// coordinates (0...1, y downwards).
struct DetectedObject {
    std::string label;
    double confidence = 0;
    cv::Rect2d box;
    bool accepted = true;  // at or above the detector's operating threshold for its class
};

// Every result is CV_32FC1 with values in 0...1 at the analysis' own
// resolution; an empty Mat means the request gave no result. `rgb` is the
// decoded proxy (CV_8UC3, R G B); implementations may keep results for the
// picture they last saw, so one command runs each model at most once.
class SegmentationPlatform {
  public:
    virtual ~SegmentationPlatform() = default;
    // Where people would look first, as a small heat map.
    virtual cv::Mat attentionSaliency(const cv::Mat& rgb) = 0;
    // Probability that each pixel belongs to a salient foreground object.
    virtual cv::Mat foregroundProbability(const cv::Mat& rgb) = 0;
    // Probability that each pixel belongs to a person.
    virtual cv::Mat personProbability(const cv::Mat& rgb) = 0;
    // False when no object detector is available; then detectObjects is empty.
    virtual bool hasObjectDetector() const = 0;
    virtual std::vector<DetectedObject> detectObjects(const cv::Mat& rgb) = 0;
};

// Spectral-residual saliency (OpenCV contrib), ISNet and MediaPipe selfie
// segmentation on ONNX Runtime; models load on first use.
std::unique_ptr<SegmentationPlatform> makeModelSegmentationPlatform();

}  // namespace scenecue
