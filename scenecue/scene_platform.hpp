// The picture analyses behind `analyze`, each a small interface so a better
// model can replace one without touching the selection rules.
#pragma once

#include "scene_analysis.hpp"

#include <memory>

namespace scenecue {

// Scene and object labels with confidences and, where the model has them,
// precision-recall acceptance.
class SceneClassifier {
  public:
    virtual ~SceneClassifier() = default;
    virtual std::vector<Classification> classify(const cv::Mat& rgb) = 0;
};

// Text lines in reading order, each with its best candidate.
class TextRecognizer {
  public:
    virtual ~TextRecognizer() = default;
    virtual std::vector<TextObservation> recognize(const cv::Mat& rgb) = 0;
};

class FaceDetector {
  public:
    virtual ~FaceDetector() = default;
    virtual int countFaces(const cv::Mat& rgb) = 0;
};

// Each throws AnalysisFailure naming the model and why when it cannot load.
std::unique_ptr<SceneClassifier> makeSceneClassifier();
std::unique_ptr<TextRecognizer> makeTextRecognizer();
std::unique_ptr<FaceDetector> makeFaceDetector();

// Classification, then text, then faces, over the same picture.
class CombinedSceneAnalyzer final : public SceneAnalyzer {
  public:
    CombinedSceneAnalyzer(std::unique_ptr<SceneClassifier> c, std::unique_ptr<TextRecognizer> t,
                          std::unique_ptr<FaceDetector> f)
        : classifier_(std::move(c)), text_(std::move(t)), faces_(std::move(f)) {}
    SceneObservations perform(const cv::Mat& rgb) override {
        SceneObservations obs;
        obs.classifications = classifier_->classify(rgb);
        obs.texts = text_->recognize(rgb);
        obs.faceCount = faces_->countFaces(rgb);
        return obs;
    }

  private:
    std::unique_ptr<SceneClassifier> classifier_;
    std::unique_ptr<TextRecognizer> text_;
    std::unique_ptr<FaceDetector> faces_;
};

// The analyses of this machine, loaded from the model store.
std::unique_ptr<SceneAnalyzer> makeSceneAnalyzer();

}  // namespace scenecue
