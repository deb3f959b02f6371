/*
 * Runs classification on its own thread while text recognition and face counting run in turn on
 * the caller's.
 */
#include "scene_platform.hpp"

#include <exception>
#include <future>

namespace scenecue {
namespace {

class ConcurrentSceneAnalyzer final : public SceneAnalyzer {
  public:
    SceneObservations perform(const cv::Mat& rgb) override {
        SceneObservations obs;
        auto labels = std::async(std::launch::async, [&rgb] { return makeSceneClassifier()->classify(rgb); });
        std::exception_ptr failure;
        try {
            obs.texts = makeTextRecognizer()->recognize(rgb);
            obs.faceCount = makeFaceDetector()->countFaces(rgb);
        } catch (...) {
            // Kept until the classifier's thread, which still reads rgb, has finished. A failed
            // text recognition also skips the face count.
            failure = std::current_exception();
        }
        obs.classifications = labels.get();  // the classifier's failure comes first
        if (failure) std::rethrow_exception(failure);
        return obs;
    }
};

}  // namespace

std::unique_ptr<SceneAnalyzer> makeSceneAnalyzer() { return std::make_unique<ConcurrentSceneAnalyzer>(); }

}  // namespace scenecue
