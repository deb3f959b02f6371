// Labels from the COCO object detector: one classification per detected
// class with its best confidence, strongest first. The class's operating
// threshold stands in for a precision-recall curve: an observation "meets"
// the asked precision at the asked recall when its confidence reaches it.
#include "object_detection.hpp"
#include "inference_session.hpp"
#include "scene_platform.hpp"

#include <map>

namespace scenecue {
namespace {

constexpr float kReportFloor = 0.05f;  // weaker peaks are not worth reporting at all

class CocoSceneClassifier final : public SceneClassifier {
  public:
    std::vector<Classification> classify(const cv::Mat& rgb) override {
        std::vector<ObjectDetection> found;
        try {
            found = detector_.detect(rgb, kReportFloor);
        } catch (const std::exception& e) {
            throw SceneAnalyzerError(e.what());
        }
        std::vector<Classification> out;
        std::map<int, bool> taken;
        for (const auto& d : found) {  // strongest first, so the first of a class is its best
            if (taken[d.classIndex]) continue;
            taken[d.classIndex] = true;
            float threshold = cocoOperatingThreshold(d.classIndex);
            float confidence = d.confidence;
            out.push_back(
                {d.label, confidence, [confidence, threshold](double, double) { return confidence >= threshold; }});
        }
        return out;
    }

  private:
    ObjectDetector detector_;
};

}  // namespace

std::unique_ptr<SceneClassifier> makeSceneClassifier() {
    try {
        return std::make_unique<CocoSceneClassifier>();
    } catch (const std::runtime_error& e) {
        throw SceneAnalyzerError(e.what());
    }
}

}  // namespace scenecue
