#include "scene_platform.hpp"

namespace scenecue {

std::unique_ptr<SceneAnalyzer> makeSceneAnalyzer() {
    return std::make_unique<CombinedSceneAnalyzer>(makeSceneClassifier(), makeTextRecognizer(), makeFaceDetector());
}

}  // namespace scenecue
