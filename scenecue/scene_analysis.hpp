// `analyze`: labels, text lines and the face count of a thumbnail, chosen from
// what the picture analyses report by fixed selection rules.
#pragma once

#include "records.hpp"

#include <opencv2/core.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace scenecue {

// The failure of `analyze`: what() is the complete message for standard
// error, final line feed included.
class AnalysisError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A SceneAnalyzer could not load or run one of its analyses; what() says why
// and becomes part of the AnalysisError's message.
class SceneAnalyzerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Classification {
    std::string identifier;
    float confidence = 0;
    // Present when the class has a precision-recall curve: whether this
    // observation reaches `minimumPrecision` at `recall` on it.
    std::function<bool(double minimumPrecision, double recall)> meetsPrecisionAtRecall;
};

struct RecognizedText {
    std::string string;
    float confidence = 0;  // 0 to 1
};

struct TextObservation {
    std::optional<RecognizedText> best;  // the top candidate, if any
};

struct SceneObservations {
    std::vector<Classification> classifications;
    std::vector<TextObservation> texts;
    int faceCount = 0;
};

// The three analyses over one decoded picture (RGB, CV_8UC3). Throws
// SceneAnalyzerError when a model cannot be loaded or run.
class SceneAnalyzer {
  public:
    virtual ~SceneAnalyzer() = default;
    virtual SceneObservations perform(const cv::Mat& rgb) = 0;
};

// The selection rules: accepted, de-duplicated labels (at most 28, then the
// face label), filtered and de-duplicated text lines (at most 24).
AIAnalyzeOutput selectAnalysis(const SceneObservations& observations);

// Decodes `path` once and runs `analyzer` on it. Throws AnalysisError.
AIAnalyzeOutput analyzeImage(const std::string& path, SceneAnalyzer& analyzer);

// With the real analyses of this machine (models from the model store).
AIAnalyzeOutput analyzeImage(const std::string& path);

}  // namespace scenecue
