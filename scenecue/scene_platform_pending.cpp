/*
 * Defines the three analysis factories so that each throws when called, with a message naming the
 * analysis that is not built.
 */
#include "scene_platform.hpp"

namespace scenecue {

std::unique_ptr<SceneClassifier> makeSceneClassifier() { throw AnalysisFailure("the object classifier is not built yet"); }
std::unique_ptr<TextRecognizer> makeTextRecognizer() { throw AnalysisFailure("the text recogniser is not built yet"); }
std::unique_ptr<FaceDetector> makeFaceDetector() { throw AnalysisFailure("the face detector is not built yet"); }

}  // namespace scenecue
