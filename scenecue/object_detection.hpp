// COCO object detection (80 classes) for labels and for splitting touching
// foreground objects: CenterNet with a MobileNetV3 backbone, run by ONNX
// Runtime from the model store.
#pragma once

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

namespace scenecue {

struct ObjectDetection {
    int classIndex = 0;    // COCO order, 0 = person
    std::string label;     // plain class words: "person", "dog", "traffic light"
    float confidence = 0;  // peak of the class heat map, 0 to 1
    cv::Rect2f box;        // in picture pixels
};

// The 80 COCO class words in model order.
const std::vector<std::string>& cocoClassNames();

// Confidence from which a detection of the class is taken as present.
float cocoOperatingThreshold(int classIndex);

class ObjectDetector {
  public:
    // Throws InferenceError (a std::runtime_error) naming the model and why
    // when it cannot load.
    ObjectDetector();
    ~ObjectDetector();
    ObjectDetector(const ObjectDetector&) = delete;
    ObjectDetector& operator=(const ObjectDetector&) = delete;

    // Peaks of the heat maps at or above `minimumConfidence`, strongest first,
    // at most `maximumCount`. `rgb` is CV_8UC3 R, G, B.
    std::vector<ObjectDetection> detect(const cv::Mat& rgb, float minimumConfidence = 0.1f,
                                        std::size_t maximumCount = 100);

  private:
    struct Model;
    std::unique_ptr<Model> model_;
};

}  // namespace scenecue
