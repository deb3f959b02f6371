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

// Each throws SceneAnalyzerError naming the model and why when it cannot load.
std::unique_ptr<SceneClassifier> makeSceneClassifier();
std::unique_ptr<TextRecognizer> makeTextRecognizer();
std::unique_ptr<FaceDetector> makeFaceDetector();

// The analyses of this machine, loaded from the model store when they are
// performed: the classifier on a second thread while text and faces run on
// the calling one (each loads its own model, and Tesseract's start and the
// models' set-up run on one core). A failure is reported as the sequence
// classification, text, faces would meet it first.
std::unique_ptr<SceneAnalyzer> makeSceneAnalyzer();

}  // namespace scenecue
